// truck_cloud.h: synthetic point clouds with known truth for the analysis
// tests and benchmarks: a ground plane, a truck bed (floor, side rails, end
// walls, a cab at one end) at a given size, height, yaw and position, a
// round marker on the ground or the bed, and Gaussian noise. Scene
// coordinates in mm, Y up; the bed's long axis is turned yawDeg from +Z
// toward +X. The same spec always gives the same points. Test code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor/scene/geom.h"

namespace testtools {

struct TruckSpec {
  int points = 200000;  // total, shared among the surfaces by their area
  uint64_t seed = 1;
  float noise = 5;  // standard deviation per coordinate, mm

  bool ground = true;
  float groundY = -1500;
  float groundMinX = -3900, groundMaxX = 3900;
  float groundMinZ = -12400, groundMaxZ = 12400;

  bool truck = true;
  float length = 12000;      // inner bed length, mm
  float width = 2400;        // inner bed width, mm
  float floorHeight = 1300;  // floor above ground
  float fenceHeight = 1500;  // rail top above floor
  float yawDeg = 0;
  float centerX = 0, centerZ = 0;
  float wall = 60;  // wall thickness
  bool cab = true;
  bool cabAtPlusZ = true;                    // cab beyond the +Z end of the bed
  float cabLength = 2200, cabHeight = 1900;  // cab roof above the floor
  float headboardExtra = 300;                // the head-end wall stands this much above the rails

  bool marker = false;
  bool markerOnBed = false;  // else on the ground
  float markerX = 0, markerZ = 0;
  float markerDiameter = 800;  // outer diameter
  float markerHeight = 220;
  float markerRim = 60;  // width of the top ring

  // The expected levels.
  float FloorY() const { return groundY + floorHeight; }
  float RailTopY() const { return FloorY() + fenceHeight; }
};

std::vector<vantor::Point3D> MakeTruckCloud(const TruckSpec& spec);

// Degenerate clouds.
std::vector<vantor::Point3D> MakePlane(int n, float y, uint64_t seed);
std::vector<vantor::Point3D> MakeLine(int n, uint64_t seed);
std::vector<vantor::Point3D> MakeGarbage(int n, uint64_t seed);

// Binary PCD 0.7 (x y z float), written without the project's own writer.
bool WriteBinaryPcd(const std::string& path, const std::vector<vantor::Point3D>& pts);

}  // namespace testtools
