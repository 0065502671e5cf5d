// marker_result.h: the ground-marker result in scene coordinates, with its
// position in crane axes. One lives in Scene::Marker.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vantor/scene/geom.h"

namespace vantor {

struct MarkerResult {
  bool Valid = false;
  std::string SurfaceType;  // "ground" or "truck_bed"
  Point3D Center;           // (CenterX, GroundY, CenterZ)
  float CenterX = 0;
  float CenterZ = 0;
  float GroundY = 0;
  float SurfaceY = 0;
  float Radius = 0;
  int PointCount = 0;
  float RMSE = 0;
  Point3D CranePos;                      // Center in crane axes, mm
  std::array<int32_t, 3> CranePosRaw{};  // CranePos in 0.1 mm
  std::string Report;
};

}  // namespace vantor
