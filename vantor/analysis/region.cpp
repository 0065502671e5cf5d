#include "vantor/analysis/region.h"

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
  if (!(floored == floored)) return std::numeric_limits<int64_t>::min();
  if (floored >= 9.2e18f) return std::numeric_limits<int64_t>::max();
  if (floored <= -9.2e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(floored);
}

// Fibonacci hashing: the product's high bits pick the slot. (Its low bits
// depend only on the key's low bits, which for a flat patch of cells repeat
// and would pile the keys into long probe runs.)
uint64_t slotHash(uint64_t key, int shift) {
  return ((key ^ (key >> 31)) * 0x9E3779B97F4A7C15ull) >> shift;
}

}  // namespace

CellGrid::CellGrid(const std::vector<Point3D>& points, float radius)
    : points_(points), inv_(1.0f / radius), r2_(radius * radius) {
  // Float distances differ from exact ones by far less than 0.01 mm here.
  const double reach = double(radius) + 0.01;
  skip2_ = reach * reach;
  const size_t n = points.size();
  slotOf_.resize(n);
  reached_.assign(n, 0);
  // Distinct cells first, so the table is sized by cells, not points: a
  // small table stays in cache.
  std::vector<Cell> distinct;
  std::vector<int32_t> cellId(n);
  {
    std::vector<int32_t> tab(1024, -1);
    int tabShift = 64 - 10;
    auto place = [&](std::vector<int32_t>& t, int sh, const Cell& c) {
      const uint64_t m = t.size() - 1;
      uint64_t h = slotHash(cellHash(c), sh);
      while (t[h] >= 0) {
        const Cell& o = distinct[t[h]];
        if (o.x == c.x && o.y == c.y && o.z == c.z) return h;
        h = (h + 1) & m;
      }
      return h;
    };
    for (size_t idx = 0; idx < n; ++idx) {
      const Cell c = cellOf(points[idx]);
      uint64_t h = place(tab, tabShift, c);
      if (tab[h] < 0) {
        if (2 * (distinct.size() + 1) > tab.size()) {
          std::vector<int32_t> bigger(tab.size() * 2, -1);
          --tabShift;
          for (size_t id = 0; id < distinct.size(); ++id) {
            bigger[place(bigger, tabShift, distinct[id])] = static_cast<int32_t>(id);
          }
          tab.swap(bigger);
          h = place(tab, tabShift, c);
        }
        tab[h] = static_cast<int32_t>(distinct.size());
        distinct.push_back(c);
      }
      cellId[idx] = tab[h];
    }
  }
  size_t cap = 16;
  while (cap < 2 * distinct.size()) cap <<= 1;
  int bits = 0;
  while ((uint64_t{1} << bits) < cap) ++bits;
  shift_ = 64 - bits;
  const uint64_t mask = cap - 1;
  slots_.assign(cap, Slot{{0, 0, 0}, 0, 0, false});
  plans_.assign(cap, Plan{});
  std::vector<int32_t> slotOfId(distinct.size());
  for (size_t id = 0; id < distinct.size(); ++id) {
    const Cell& c = distinct[id];
    uint64_t s = slotHash(cellHash(c), shift_);
    while (slots_[s].used) s = (s + 1) & mask;
    slots_[s].used = true;
    slots_[s].cell = c;
    slotOfId[id] = static_cast<int32_t>(s);
  }
  constexpr int kCols = kSplit * kSplit;
  std::vector<uint32_t> count(cap, 0);
  std::vector<uint8_t> col(n);
  for (size_t idx = 0; idx < n; ++idx) {
    const int32_t s = slotOfId[cellId[idx]];
    slotOf_[idx] = s;
    col[idx] = static_cast<uint8_t>(columnOf(points[idx]));
    ++count[s];
  }
  // Counting sort by slot, then by column inside each slot; both keep point
  // order.
  std::vector<uint32_t> first(cap + 1, 0);
  for (size_t s = 0; s < cap; ++s) first[s + 1] = first[s] + count[s];
  std::vector<int32_t> bySlot(n);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (size_t idx = 0; idx < n; ++idx) bySlot[fill[slotOf_[idx]]++] = static_cast<int32_t>(idx);
  }
  count = {};
  entries_.resize(n);
  for (size_t s = 0; s < cap; ++s) {
    slots_[s].runBegin = slots_[s].runEnd = static_cast<uint32_t>(runs_.size());
    const uint32_t b = first[s], e = first[s + 1];
    if (b == e) continue;
    uint32_t colCount[kCols] = {};
    for (uint32_t i = b; i < e; ++i) ++colCount[col[bySlot[i]]];
    int runOf[kCols];
    uint32_t at = b;
    for (int c = 0; c < kCols; ++c) {
      runOf[c] = -1;
      if (colCount[c] == 0) continue;
      runOf[c] = static_cast<int>(runs_.size());
      runs_.push_back(Run{at, at, {1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}});
      at += colCount[c];
    }
    slots_[s].runEnd = static_cast<uint32_t>(runs_.size());
    for (uint32_t i = b; i < e; ++i) {
      const int32_t idx = bySlot[i];
      const Point3D& p = points[idx];
      Run& r = runs_[runOf[col[idx]]];
      entries_[r.end++] = {p.X, p.Y, p.Z, idx};
      const float v[3] = {p.X, p.Y, p.Z};
      for (int k = 0; k < 3; ++k) {
        // A NaN makes the box unusable for skipping, never too small.
        if (!(v[k] >= r.lo[k])) r.lo[k] = v[k] == v[k] ? v[k] : -INFINITY;
        if (!(v[k] <= r.hi[k])) r.hi[k] = v[k] == v[k] ? v[k] : INFINITY;
      }
    }
  }
}

CellGrid::Cell CellGrid::cellOf(const Point3D& p) const {
  return {toCell(std::floor(p.X * inv_)), toCell(std::floor(p.Y * inv_)),
          toCell(std::floor(p.Z * inv_))};
}

int CellGrid::columnOf(const Point3D& p) const {
  auto part = [](float scaled) {
    const float f = scaled - std::floor(scaled);
    if (!(f >= 0)) return 0;
    return std::min(kSplit - 1, static_cast<int>(f * kSplit));
  };
  return part(p.X * inv_) * kSplit + part(p.Z * inv_);
}

uint64_t CellGrid::keyOf(int64_t x, int64_t y, int64_t z) {
  // Two's-complement products that wrap.
  return (static_cast<uint64_t>(x) * 73856093ull) ^ (static_cast<uint64_t>(y) * 19349663ull) ^
         (static_cast<uint64_t>(z) * 83492791ull);
}

uint64_t CellGrid::cellHash(const Cell& c) {
  uint64_t h = static_cast<uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
  h ^= static_cast<uint64_t>(c.z) * 0x165667B19E3779F9ull + (h >> 31);
  return h;
}

int64_t CellGrid::find(const Cell& c) const {
  const uint64_t mask = slots_.size() - 1;
  uint64_t s = slotHash(cellHash(c), shift_);
  while (slots_[s].used) {
    const Cell& o = slots_[s].cell;
    if (o.x == c.x && o.y == c.y && o.z == c.z) return static_cast<int64_t>(s);
    s = (s + 1) & mask;
  }
  return -1;
}

void CellGrid::takeFrom(int64_t slot, const Point3D& at) {
  // Locals, so the stores into the runs cannot force reloads.
  const float px = at.X, py = at.Y, pz = at.Z, r2 = r2_;
  const double skip2 = skip2_;
  Entry* const e = entries_.data();
  Run* const runs = runs_.data();
  uint32_t live = slots_[slot].runBegin;
  const uint32_t endRun = slots_[slot].runEnd;
  int sources = 0;
  for (uint32_t ri = slots_[slot].runBegin; ri < endRun; ++ri) {
    Run r = runs[ri];
    const float ox = std::max({r.lo[0] - px, 0.0f, px - r.hi[0]});
    const float oy = std::max({r.lo[1] - py, 0.0f, py - r.hi[1]});
    const float oz = std::max({r.lo[2] - pz, 0.0f, pz - r.hi[2]});
    if (double(ox) * ox + double(oy) * oy + double(oz) * oz > skip2) {
      if (live != ri) runs[live] = r;
      ++live;
      continue;
    }
    // Order-keeping compaction: taken points leave the run.
    // Branch-free: whether a point is taken is close to random at the edge
    // of the ball.
    const size_t before = taken_.size();
    taken_.resize(before + (r.end - r.begin));
    Taken* tk = taken_.data() + before;
    const int32_t slot32 = static_cast<int32_t>(slot);
    size_t t = 0;
    uint32_t w = r.begin;
    for (uint32_t i = r.begin; i < r.end; ++i) {
      const Entry o = e[i];
      const float dx = o.x - px, dy = o.y - py, dz = o.z - pz;
      const bool take = dx * dx + dy * dy + dz * dz <= r2;
      tk[t] = {o.idx, slot32, o.x, o.y, o.z};
      e[w] = o;
      t += take;
      w += !take;
    }
    taken_.resize(before + t);
    r.end = w;
    if (t > 0) ++sources;
    if (r.end > r.begin) {  // emptied runs drop out
      runs[live] = r;
      ++live;
    }
  }
  slots_[slot].runEnd = live;
  (void)sources;
}

const CellGrid::Plan& CellGrid::planOf(int32_t slot) {
  Plan& plan = plans_[slot];
  if (plan.ready) return plan;
  plan.ready = true;
  const Cell c = slots_[slot].cell;
  uint64_t keys[27];
  int m = 0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      for (int k = -1; k <= 1; ++k) {
        const Cell n{static_cast<int64_t>(static_cast<uint64_t>(c.x) + i),
                     static_cast<int64_t>(static_cast<uint64_t>(c.y) + j),
                     static_cast<int64_t>(static_cast<uint64_t>(c.z) + k)};
        keys[m] = keyOf(n.x, n.y, n.z);
        plan.slots[m] = static_cast<int32_t>(find(n));
        ++m;
      }
    }
  }
  plan.anyShared = false;
  for (int x = 0; x < 27; ++x) {
    plan.groupOf[x] = static_cast<int8_t>(x);
    for (int y = 0; y < x; ++y) {
      if (keys[y] == keys[x]) {
        plan.groupOf[x] = static_cast<int8_t>(y);
        plan.anyShared = true;
        break;
      }
    }
  }
  return plan;
}

void CellGrid::Grow(int seed, std::vector<int>& out) {
  // Take the seed out of its run first, so the runs hold only unreached
  // points and the loops below need no reached test.
  {
    const int32_t s = slotOf_[seed];
    for (uint32_t ri = slots_[s].runBegin; ri < slots_[s].runEnd; ++ri) {
      Run& r = runs_[ri];
      uint32_t w = r.begin;
      for (uint32_t i = r.begin; i < r.end; ++i) {
        if (entries_[i].idx != seed) entries_[w++] = entries_[i];
      }
      r.end = w;
    }
  }
  reached_[seed] = 1;
  out.push_back(seed);
  queue_.clear();
  queue_.push_back({seed, slotOf_[seed], points_[seed].X, points_[seed].Y, points_[seed].Z});
  for (size_t q = 0; q < queue_.size(); ++q) {
    const Point3D p{queue_[q].x, queue_[q].y, queue_[q].z};
    const Plan& plan = planOf(queue_[q].slot);
    const int32_t* slots = plan.slots;
    const int8_t* groupOf = plan.groupOf;
    const bool anyShared = plan.anyShared;
    for (int a = 0; a < 27; ++a) {
      if (!anyShared) {
        const int32_t slot = slots[a];
        if (slot < 0 || slots_[slot].runBegin == slots_[slot].runEnd) continue;
        taken_.clear();
        takeFrom(slot, p);
      } else {
        // Neighbour cells whose keys are equal share one list: its first
        // visit takes from all of them, a second visit takes nothing more.
        // (Cells farther away lie beyond the radius and give nothing.)
        if (groupOf[a] != a) continue;
        taken_.clear();
        for (int b = a; b < 27; ++b) {
          const int32_t slot = slots[b];
          if (groupOf[b] == a && slot >= 0 && slots_[slot].runBegin != slots_[slot].runEnd) {
            takeFrom(slot, p);
          }
        }
      }
      // A list yields its points in point order, whichever run held them.
      if (taken_.size() > 1) {
        std::sort(taken_.begin(), taken_.end(),
                  [](const Taken& x, const Taken& y) { return x.idx < y.idx; });
      }
      for (const Taken& t : taken_) {
        reached_[t.idx] = 1;
        out.push_back(t.idx);
        queue_.push_back(t);
      }
    }
  }
}

RegionGrowth regionGrowQuiet(const std::vector<Point3D>& points, int seed, float radius) {
  RegionGrowth g;
  if (points.empty() || seed < 0 || static_cast<size_t>(seed) >= points.size() || !(radius > 0)) {
    g.region = points;
    return g;
  }
  CellGrid grid(points, radius);
  std::vector<int> order;
  order.reserve(points.size());
  grid.Grow(seed, order);
  g.region.reserve(order.size());
  for (int i : order) g.region.push_back(points[i]);
  g.grown = true;
  return g;
}

void logRegionGrowth(const RegionGrowth& g, size_t inputPoints) {
  if (!g.grown) return;
  common::Logf("[vantor] Region growing: kept %d of %d points", static_cast<int>(g.region.size()),
               static_cast<int>(inputPoints));
}

std::vector<Point3D> regionGrowFast(const std::vector<Point3D>& points, int seed, float radius) {
  RegionGrowth g = regionGrowQuiet(points, seed, radius);
  logRegionGrowth(g, points.size());
  return std::move(g.region);
}

Rect3D DefaultRect() {
  return Rect3D::Cleared();
}

namespace {

struct pt2 {
  float x, z;
};

float cross(const pt2& o, const pt2& a, const pt2& b) {
  return (a.x - o.x) * (b.z - o.z) - (a.z - o.z) * (b.x - o.x);
}

}  // namespace

OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane) {
  OrientedBox box;
  box.rect = DefaultRect();
  const size_t n = points.size();
  if (n < 4) return box;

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
  const size_t lower = hull.size() + 1;
  for (size_t i = kept.size() - 1; i-- > 0;) {
    const pt2& p = kept[i];
    while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), p) <= 0) {
      hull.pop_back();
    }
    hull.push_back(p);
  }
  hull.pop_back();
  if (hull.size() < 3) return box;

  const size_t h = hull.size();
  float bestArea = 1e30f;
  bool found = false;
  pt2 bestU{0, 0}, bestN{0, 0};
  float bAMin = 0, bAMax = 0, bBMin = 0, bBMax = 0;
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
    cx = am * bestU.x + bm * bestN.x;
    cz = am * bestU.z + bm * bestN.z;
  }
  float cy;
  if (std::fabs(plane.B) > 0.0001f) {
    cy = -(plane.D + (plane.A * cx + plane.C * cz)) / plane.B;
  } else {
    // Summed in double: a float running sum drifts on large regions.
    double sum = 0;
    for (const Point3D& p : points) sum += p.Y;
    cy = static_cast<float>(sum / static_cast<double>(n));
  }
  float yaw = 0;
  if (found) {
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
