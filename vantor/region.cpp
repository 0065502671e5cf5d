/*
 * Collects the points that can be reached from a seed in hops no longer than a radius, and fits a
 * rectangle of least area around points seen in the X-Z plane. regionGrowFast builds a CellGrid,
 * which sorts the points into cubic cells one radius wide, held as a hash table over one flat
 * entry array, and Grow then walks it breadth first. Growing uses the grid up, since reached
 * points leave their cell's run. orientedBoundingBox works apart from the grid: it samples the
 * points, takes their convex hull and tries each hull edge as a direction.
 */
#include "vantor/region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libcommon/logger.h"

namespace vantor {

namespace {

// A floored cell coordinate as a 64-bit integer. Values a float cannot
// represent as int64 (NaN, huge) are pinned, so a stray point can never make
// the conversion undefined; such points never pass the distance test anyway.
int64_t toCell(float floored) {
  // Only NaN differs from itself. The limits below also catch the infinities, and 9.2e18 lies just
  // under 2^63, where the cast would stop being defined.
  if (!(floored == floored)) return std::numeric_limits<int64_t>::min();
  if (floored >= 9.2e18f) return std::numeric_limits<int64_t>::max();
  if (floored <= -9.2e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(floored);
}

// Fibonacci hashing: the product's high bits pick the slot. (Its low bits
// depend only on the key's low bits, which for a flat patch of cells repeat
// and would pile the keys into long probe runs.)
uint64_t slotHash(uint64_t key, int shift) {
  // The xor folds high key bits into the low ones before the product. The shift leaves exactly the
  // bits of a slot number: with 16 slots it is 60, giving 0 to 15.
  return ((key ^ (key >> 31)) * 0x9E3779B97F4A7C15ull) >> shift;
}

}  // namespace

// Hashes each point's cell to a slot, counts the points per slot, then lays them out so that each
// slot owns one contiguous run of entries_. The radius must be above zero, as its inverse scales
// the coordinates.
CellGrid::CellGrid(const std::vector<Point3D>& points, float radius)
    : points_(points), inv_(1.0f / radius), r2_(radius * radius) {
  const size_t n = points.size();
  cells_.resize(n);
  slotOf_.resize(n);
  reached_.assign(n, 0);
  // The table size is a power of two, so "& mask" can replace a modulo, and at least twice the
  // point count, so a free slot always ends a probe. 100 points give 256 slots, 8 bits and a shift
  // of 56.
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  int bits = 0;
  while ((uint64_t{1} << bits) < cap) ++bits;
  shift_ = 64 - bits;
  const uint64_t mask = cap - 1;
  slotKey_.assign(cap, 0);
  slotUsed_.assign(cap, 0);
  std::vector<uint32_t> count(cap, 0);
  for (size_t idx = 0; idx < n; ++idx) {
    const Cell c = cellOf(points[idx]);
    cells_[idx] = c;
    const uint64_t key = keyOf(c.x, c.y, c.z);
    uint64_t s = slotHash(key, shift_);
    while (slotUsed_[s] && slotKey_[s] != key) s = (s + 1) & mask;
    if (!slotUsed_[s]) {
      slotUsed_[s] = 1;
      slotKey_[s] = key;
    }
    slotOf_[idx] = static_cast<int32_t>(s);
    ++count[s];
  }
  // Counting sort by slot keeps point order inside each slot.
  slotBegin_.assign(cap, 0);
  // slotEnd_ starts at the beginning of the run and serves as the write position below; once all
  // points are placed it marks the true end. Counts of 2, 0 and 3 give runs starting at 0, 2 and
  // 2.
  slotEnd_.assign(cap, 0);
  uint32_t at = 0;
  for (size_t s = 0; s < cap; ++s) {
    slotBegin_[s] = slotEnd_[s] = at;
    at += count[s];
  }
  entries_.resize(n);
  for (size_t idx = 0; idx < n; ++idx) {
    const Point3D& p = points[idx];
    entries_[slotEnd_[slotOf_[idx]]++] = {p.X, p.Y, p.Z, static_cast<int32_t>(idx)};
  }
}

// Floor rather than truncation, which would merge the cells on both sides of zero. With cells one
// radius wide, points within the radius lie at most one cell apart on each axis.
CellGrid::Cell CellGrid::cellOf(const Point3D& p) const {
  return {toCell(std::floor(p.X * inv_)), toCell(std::floor(p.Y * inv_)),
          toCell(std::floor(p.Z * inv_))};
}

// Different cells may get the same key and then share a run. That costs time only, because Grow
// tests the real distance.
uint64_t CellGrid::keyOf(int64_t x, int64_t y, int64_t z) {
  // Two's-complement products that wrap.
  return (static_cast<uint64_t>(x) * 73856093ull) ^ (static_cast<uint64_t>(y) * 19349663ull) ^
         (static_cast<uint64_t>(z) * 83492791ull);
}

// Returns the slot, or -1 at the first free one. Slots stay marked as used even when Grow empties
// their run, which keeps the probe chains whole.
int64_t CellGrid::find(uint64_t key) const {
  const uint64_t mask = slotKey_.size() - 1;
  uint64_t s = slotHash(key, shift_);
  while (slotUsed_[s]) {
    if (slotKey_[s] == key) return static_cast<int64_t>(s);
    s = (s + 1) & mask;
  }
  return -1;
}

// Appends the seed and all points connected to it to out, which is both result and work queue. The
// seed must be a valid index that was not reached before, or it would be listed twice.
void CellGrid::Grow(int seed, std::vector<int>& out) {
  // Take the seed out of its cell's run first, so the runs hold only
  // unreached points and the loop below needs no reached test.
  {
    const int32_t s = slotOf_[seed];
    uint32_t w = slotBegin_[s];
    for (uint32_t r = slotBegin_[s]; r < slotEnd_[s]; ++r) {
      if (entries_[r].idx != seed) entries_[w++] = entries_[r];
    }
    slotEnd_[s] = w;
  }
  const size_t start = out.size();
  reached_[seed] = 1;
  out.push_back(seed);
  // The size is read anew each round because the loop body appends. Starting at the old size
  // leaves earlier contents of out alone.
  for (size_t q = start; q < out.size(); ++q) {
    const int pi = out[q];
    const Point3D p = points_[pi];
    const Cell c = cells_[pi];
    for (int i = -1; i <= 1; ++i) {
      for (int j = -1; j <= 1; ++j) {
        for (int k = -1; k <= 1; ++k) {
          // The sum is formed unsigned so that it wraps; a coordinate pinned to an int64 limit
          // would otherwise overflow.
          const uint64_t key = keyOf(static_cast<int64_t>(static_cast<uint64_t>(c.x) + i),
                                     static_cast<int64_t>(static_cast<uint64_t>(c.y) + j),
                                     static_cast<int64_t>(static_cast<uint64_t>(c.z) + k));
          const int64_t slot = find(key);
          if (slot < 0) continue;
          // Order-keeping compaction: taken points leave the run.
          Entry* e = entries_.data();
          // w trails r, so entries that stay are moved forward without being overwritten. If two
          // neighbour cells share a key, the second visit finds the run already shortened and
          // takes no point twice.
          uint32_t w = slotBegin_[slot];
          const uint32_t end = slotEnd_[slot];
          for (uint32_t r = w; r < end; ++r) {
            const Entry o = e[r];
            const float dx = o.x - p.X, dy = o.y - p.Y, dz = o.z - p.Z;
            // Squared lengths avoid a root, and a distance of exactly the radius counts as
            // connected. With a NaN the comparison is false and the point stays out.
            if (dx * dx + dy * dy + dz * dz <= r2_) {
              reached_[o.idx] = 1;
              out.push_back(o.idx);
            } else {
              e[w++] = o;
            }
          }
          slotEnd_[slot] = w;
        }
      }
    }
  }
}

// Returns the region with the seed first, in the order reached. Empty input, a seed out of range
// or a radius that is not positive, NaN included, gives all points back unchanged.
std::vector<Point3D> regionGrowFast(const std::vector<Point3D>& points, int seed, float radius) {
  if (points.empty() || seed < 0 || static_cast<size_t>(seed) >= points.size() || !(radius > 0)) {
    return points;
  }
  CellGrid grid(points, radius);
  std::vector<int> order;
  order.reserve(points.size());
  grid.Grow(seed, order);
  std::vector<Point3D> region;
  region.reserve(order.size());
  for (int i : order) region.push_back(points[i]);
  common::Logf("[vantor] Region growing: kept %d of %d points", static_cast<int>(region.size()),
               static_cast<int>(points.size()));
  return region;
}

Rect3D DefaultRect() {
  return Rect3D::Cleared();
}

namespace {

struct pt2 {
  float x, z;
};

// Twice the signed area of the triangle o, a, b: positive for a left turn with x to the right and
// z up, zero on a straight line. (0,0), (1,0), (0,1) gives 1.
float cross(const pt2& o, const pt2& a, const pt2& b) {
  return (a.x - o.x) * (b.z - o.z) - (a.z - o.z) * (b.x - o.x);
}

}  // namespace

// Too few points or a degenerate hull give the cleared rectangle. A hull for which no direction
// qualifies gives one of zero size instead, with default directions.
OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane) {
  OrientedBox box;
  box.rect = DefaultRect();
  const size_t n = points.size();
  if (n < 4) return box;

  // Limits the hull work on large clouds: 20000 points give a stride of 5 and 4000 samples. The
  // box then encloses the samples, and a skipped point may lie slightly outside.
  const size_t stride = n <= 8000 ? 1 : n / 4000;
  std::vector<pt2> samples;
  samples.reserve(n / stride + 1);
  for (size_t i = 0; i < n; i += stride) samples.push_back({points[i].X, points[i].Z});
  std::stable_sort(samples.begin(), samples.end(), [](const pt2& a, const pt2& b) {
    if (std::fabs(a.x - b.x) > 0.001f) return a.x < b.x;
    return a.z < b.z;
  });
  std::vector<pt2> kept;
  kept.reserve(samples.size());
  for (const pt2& s : samples) {
    if (!kept.empty() && std::fabs(s.x - kept.back().x) < 0.001f &&
        std::fabs(s.z - kept.back().z) < 0.001f) {
      continue;
    }
    kept.push_back(s);
  }
  if (kept.size() < 3) return box;

  // Monotone chain; collinear points drop out.
  std::vector<pt2> hull;
  hull.reserve(2 * kept.size());
  for (const pt2& p : kept) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  // Protects the lower chain: the backward pass may only pop points that it added itself.
  const size_t lower = hull.size() + 1;
  for (size_t i = kept.size() - 1; i-- > 0;) {
    const pt2& p = kept[i];
    while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), p) <= 0) {
      hull.pop_back();
    }
    hull.push_back(p);
  }
  // The backward pass ends on the starting point, which is already the first hull entry.
  hull.pop_back();
  if (hull.size() < 3) return box;

  const size_t h = hull.size();
  float bestArea = 1e30f;
  bool found = false;
  pt2 bestU{0, 0}, bestN{0, 0};
  float bAMin = 0, bAMax = 0, bBMin = 0, bBMax = 0;
  // A rectangle of least area around a convex polygon has a side along one of its edges, so trying
  // the edges is enough.
  for (size_t i = 0; i < h; ++i) {
    const pt2& p0 = hull[i];
    const pt2& p1 = hull[(i + 1) % h];
    const float dx = p1.x - p0.x, dz = p1.z - p0.z;
    const float len = std::sqrt(dx * dx + dz * dz);
    if (len < 0.0001f) continue;
    const pt2 u{dx / len, dz / len};
    const pt2 nrm{-u.z, u.x};
    float aMin = 1e30f, aMax = -1e30f, bMin = 1e30f, bMax = -1e30f;
    for (const pt2& p : hull) {
      const float a = u.x * p.x + u.z * p.z;
      const float b = nrm.x * p.x + nrm.z * p.z;
      aMin = std::min(aMin, a);
      aMax = std::max(aMax, a);
      bMin = std::min(bMin, b);
      bMax = std::max(bMax, b);
    }
    const float area = (aMax - aMin) * (bMax - bMin);
    // Both sides must exceed 200 mm, so a thin strip cannot win by its tiny area.
    if (area < bestArea && aMax - aMin > 200.0f && bMax - bMin > 200.0f) {
      bestArea = area;
      found = true;
      bestU = u;
      bestN = nrm;
      bAMin = aMin;
      bAMax = aMax;
      bBMin = bMin;
      bBMax = bMax;
    }
  }

  float length = 0, width = 0;
  Point3D dirU{0, 0, 1}, dirV{1, 0, 0};
  float cx = 0, cz = 0;
  if (found) {
    const float extU = bAMax - bAMin, extN = bBMax - bBMin;
    // The longer side becomes DirU, and with it the length and the yaw.
    if (extN > extU) {
      dirU = {bestN.x, 0, bestN.z};
      length = extN;
      width = extU;
    } else {
      dirU = {bestU.x, 0, bestU.z};
      length = extU;
      width = extN;
    }
    dirV = {-dirU.Z, 0, dirU.X};
    const float am = (bAMin + bAMax) / 2, bm = (bBMin + bBMax) / 2;
    // The middle is known along the edge and its normal; this turns it back into X and Z.
    cx = am * bestU.x + bm * bestN.x;
    cz = am * bestU.z + bm * bestN.z;
  }
  float cy;
  if (std::fabs(plane.B) > 0.0001f) {
    // Solves the plane equation for Y at the centre: a plane of 0, 1, 0, -1000 gives 1000. A
    // nearly vertical plane has no usable solution, so the mean height is taken instead.
    cy = -(plane.D + (plane.A * cx + plane.C * cz)) / plane.B;
  } else {
    // Summed in double: a float running sum drifts on large regions.
    double sum = 0;
    for (const Point3D& p : points) sum += p.Y;
    cy = static_cast<float>(sum / static_cast<double>(n));
  }
  float yaw = 0;
  if (found) {
    // Measured from the Z axis towards X. A side has no front or back, so the angle is folded into
    // -90 to 90: 135 becomes -45.
    yaw = std::atan2(dirU.X, dirU.Z) * 180.0f / 3.1415927f;
    if (yaw > 90.0f) yaw -= 180.0f;
    if (yaw < -90.0f) yaw += 180.0f;
  }
  common::Logf("[vantor] OBB: Length=%.1f mm, Width=%.1f mm, Yaw=%.2f deg", length, width, yaw);
  box.rect.Center = {cx, cy, cz};
  box.rect.DirU = dirU;
  box.rect.DirV = dirV;
  box.rect.HalfW = length / 2;
  box.rect.HalfH = width / 2;
  box.yawDeg = yaw;
  return box;
}

}  // namespace vantor
