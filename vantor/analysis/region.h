// region.h: connected regions of a point list and the oriented rectangle
// around a region seen from above (the XZ plane, Y is up). Pure functions.
//
// CellGrid is the spatial hash both region growing and the marker clustering
// use: cells of the linking radius; cells whose keys (the three floored cell
// coordinates times 73856093, 19349663 and 83492791 combined by XOR) are
// equal behave as one list of points in point order. A reached point leaves
// its cell at once, so a growth never looks at a reached point again, and
// parts of a cell beyond the radius are skipped unread.
#pragma once

#include <cstdint>
#include <vector>

#include "vantor/analysis/held_log.h"
#include "vantor/scene/geom.h"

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
  // cell is read as runs of memory.
  struct Entry {
    float x, y, z;
    int32_t idx;
  };
  // A cell's points split by position into 4 x 4 columns (X, Z), each a run
  // of entries in point order with the bounding box of the points it started
  // with: a run whose box lies beyond the radius is skipped unread.
  struct Run {
    uint32_t begin, end;
    float lo[3], hi[3];
  };
  static constexpr int kSplit = 4;
  Cell cellOf(const Point3D& p) const;
  int columnOf(const Point3D& p) const;
  // The table is keyed by the exact cell, so that cells whose keys collide
  // far apart cost nothing; Grow() merges colliding neighbour cells the way
  // a shared list would.
  static uint64_t cellHash(const Cell& c);
  int64_t find(const Cell& c) const;  // slot index or -1
  // Takes the points of `slot` within the radius of p into taken_ (unsorted
  // across calls; the caller sorts).
  void takeFrom(int64_t slot, const Point3D& p);

  const std::vector<Point3D>& points_;
  float inv_;
  float r2_;
  double skip2_;  // squared box distance beyond which no point can be taken
  std::vector<int32_t> slotOf_;
  std::vector<uint8_t> reached_;
  std::vector<Entry> entries_;  // grouped by run
  std::vector<Run> runs_;       // grouped by slot, non-empty runs first
  // Open-addressing table: cell -> its runs [runBegin, runEnd).
  // One cache line per lookup: the cell, whether the slot is used and the
  // slot's live runs [runBegin, runEnd).
  struct Slot {
    Cell cell;
    uint32_t runBegin, runEnd;
    bool used;
  };
  std::vector<Slot> slots_;
  // Per cell, made on first use: the 27 neighbour slots (-1: no points) and,
  // for each, the first neighbour with the same key.
  struct Plan {
    bool ready = false;
    bool anyShared = false;
    int8_t groupOf[27];
    int32_t slots[27];
  };
  std::vector<Plan> plans_;
  const Plan& planOf(int32_t slot);
  // A point taken by the current visit, with what its own turn in the queue
  // needs, so the queue never goes back to the scattered input.
  struct Taken {
    int32_t idx;
    int32_t slot;
    float x, y, z;
  };
  std::vector<Taken> taken_;
  std::vector<Taken> queue_;
  int shift_ = 60;
};

// The points connected to points[seed] through steps of at most `radius`,
// in the order they were reached, the seed first. An empty list, a seed out
// of range or a radius not above 0 give the input unchanged.
std::vector<Point3D> regionGrowFast(const std::vector<Point3D>& points, int seed, float radius);

// regionGrowFast in two steps, so the growth can run beside other work and
// its log line still comes where the sequence puts it.
struct RegionGrowth {
  std::vector<Point3D> region;
  bool grown = false;  // false: the input came back unchanged, nothing to log
};
// `threads`: worker threads of the growth (the result is the same for any).
RegionGrowth regionGrowQuiet(const std::vector<Point3D>& points, int seed, float radius,
                             int threads = 1);
void logRegionGrowth(const RegionGrowth& g, size_t inputPoints);
void logRegionGrowth(const RegionGrowth& g, size_t inputPoints, HeldLog& log);

struct OrientedBox {
  Rect3D rect;
  float yawDeg = 0;
};

// The smallest rectangle about the vertical axis around the points' XZ
// footprint whose both sides exceed 200 mm; the long side is DirU. The
// centre's Y is the plane's height there (mean Y when the plane is vertical).
OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane);
// The same, its log line held in `log`.
OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane,
                                HeldLog& log);

// The rectangle returned when there is no footprint (not valid).
Rect3D DefaultRect();

}  // namespace vantor
