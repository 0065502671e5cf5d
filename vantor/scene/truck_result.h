// truck_result.h: the truck-bed measurement in scene coordinates (mm, single
// precision). One lives in Scene::Truck; the analysis fills it, the document
// formats it for the hub and the snapshots serve it.
#pragma once

#include <array>
#include <string>

#include "vantor/scene/geom.h"

namespace vantor {

struct TruckResult {
  bool Valid = false;
  float GroundY = 0;
  float FloorY = 0;
  float RailTopY = 0;
  float Depth = 0;        // RailTopY - FloorY
  float FenceHeight = 0;  // same value as Depth
  float HeightAboveGround = 0;
  float RailTopAboveGround = 0;
  float Length = 0;  // 2 x deck HalfW
  float Width = 0;   // 2 x deck HalfH
  float YawDeg = 0;
  Point3D Center;
  Point3D TopCenter;
  std::array<Point3D, 4> CornersBottom{};
  std::array<Point3D, 4> CornersTop{};
  Plane FloorPlane;
  Plane GroundPlane;
  std::string HeadDir;  // "negative", "positive", "unknown" or empty
  float NegEndHeight = 0;
  float PosEndHeight = 0;
  int NegCabPoints = 0;
  int PosCabPoints = 0;

  // All zero except the two plane normals' B = 1.
  static TruckResult Empty() {
    TruckResult t;
    t.FloorPlane.B = 1;
    t.GroundPlane.B = 1;
    return t;
  }
};

}  // namespace vantor

namespace vantor {

// Outcome of lowering a measured truck onto the ground.
struct TruckDrop {
  bool ok = false;
  std::string message;
  float drop = 0;
};

}  // namespace vantor
