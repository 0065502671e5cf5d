// region.h: connected regions of a point list and the oriented rectangle
// around a region seen from above (the XZ plane, Y is up). Pure functions.
//
// CellGrid is the spatial hash both region growing and the marker clustering
// use: cells of the linking radius, keyed by the three floored cell
// coordinates times 73856093, 19349663 and 83492791 combined by XOR. Each
// cell keeps the not yet reached points in point order, and a reached point
// is unlinked at once, so a growth never looks at a reached point again.
#pragma once

#include <cstdint>
#include <vector>

#include "vantor/geom.h"

namespace vantor {

class CellGrid {
 public:
  // The points must outlive the grid. radius > 0.
  CellGrid(const std::vector<Point3D>& points, float radius);

  bool Reached(int i) const { return reached_[i] != 0; }
  // Grows from `seed` (which must not be reached yet) in breadth-first order:
  // for each queued point the 27 cells around its cell, i, j, k = -1..1 with
  // k innermost, each cell's points in point order, taking every point within
  // the radius (inclusive). Appends the reached indices, the seed first.
  void Grow(int seed, std::vector<int>& out);

 private:
  struct Cell {
    int64_t x, y, z;
  };
  // One not yet reached point, kept with its cell's other points so that a
  // cell is read as one run of memory.
  struct Entry {
    float x, y, z;
    int32_t idx;
  };
  Cell cellOf(const Point3D& p) const;
  static uint64_t keyOf(int64_t x, int64_t y, int64_t z);
  int64_t find(uint64_t key) const;  // slot index or -1

  const std::vector<Point3D>& points_;
  float inv_;
  float r2_;
  std::vector<Cell> cells_;      // cell of each point
  std::vector<int32_t> slotOf_;  // slot of each point
  std::vector<uint8_t> reached_;
  std::vector<Entry> entries_;  // grouped by slot, point order inside
  // Open-addressing table: key -> run [begin, end) of unreached entries.
  std::vector<uint64_t> slotKey_;
  std::vector<uint32_t> slotBegin_, slotEnd_;
  std::vector<uint8_t> slotUsed_;
  int shift_ = 60;
};

// The points connected to points[seed] through steps of at most `radius`,
// in the order they were reached, the seed first. An empty list, a seed out
// of range or a radius not above 0 give the input unchanged.
std::vector<Point3D> regionGrowFast(const std::vector<Point3D>& points, int seed, float radius);

struct OrientedBox {
  Rect3D rect;
  float yawDeg = 0;
};

// The smallest rectangle about the vertical axis around the points' XZ
// footprint whose both sides exceed 200 mm; the long side is DirU. The
// centre's Y is the plane's height there (mean Y when the plane is vertical).
OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane);

// The rectangle returned when there is no footprint (not valid).
Rect3D DefaultRect();

}  // namespace vantor
