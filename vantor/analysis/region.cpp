#include "vantor/analysis/region.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "libcommon/logger.h"
#include "vantor/analysis/parallel.h"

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

// The cell key of the growth rule: two's-complement products that wrap.
uint64_t cellKey(int64_t x, int64_t y, int64_t z) {
  return (static_cast<uint64_t>(x) * 73856093ull) ^ (static_cast<uint64_t>(y) * 19349663ull) ^
         (static_cast<uint64_t>(z) * 83492791ull);
}

// The table hash of an exact cell (not the growth rule's key).
uint64_t cellHash(int64_t x, int64_t y, int64_t z) {
  uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
  h ^= static_cast<uint64_t>(z) * 0x165667B19E3779F9ull + (h >> 31);
  return h;
}

struct GrowCell {
  int64_t x, y, z;
  bool operator==(const GrowCell& o) const { return x == o.x && y == o.y && z == o.z; }
};

// Distinct cells numbered in order of insertion: an open-addressing table
// sized by cells, not points, so that it stays in cache.
class CellTable {
 public:
  int32_t insert(const GrowCell& c) {
    uint64_t h = place(tab_, shift_, c);
    if (tab_[h] >= 0) return tab_[h];
    if (2 * (cells_.size() + 1) > tab_.size()) {
      std::vector<int32_t> bigger(tab_.size() * 2, -1);
      --shift_;
      for (size_t id = 0; id < cells_.size(); ++id) {
        bigger[place(bigger, shift_, cells_[id])] = static_cast<int32_t>(id);
      }
      tab_.swap(bigger);
      h = place(tab_, shift_, c);
    }
    tab_[h] = static_cast<int32_t>(cells_.size());
    cells_.push_back(c);
    return tab_[h];
  }
  int32_t find(const GrowCell& c) const { return tab_[place(tab_, shift_, c)]; }
  const std::vector<GrowCell>& cells() const { return cells_; }

 private:
  // The slot holding c, or the empty slot where it would go.
  uint64_t place(const std::vector<int32_t>& t, int sh, const GrowCell& c) const {
    const uint64_t m = t.size() - 1;
    uint64_t h = slotHash(cellHash(c.x, c.y, c.z), sh);
    while (t[h] >= 0 && !(cells_[t[h]] == c)) h = (h + 1) & m;
    return h;
  }

  std::vector<int32_t> tab_ = std::vector<int32_t>(1024, -1);
  int shift_ = 64 - 10;
  std::vector<GrowCell> cells_;
};

// The 27 cells around `c`, i, j, k = -1..1 with k innermost (coordinates
// wrapping as the growth rule's two's-complement sums do), and for each the
// first of them with the same rule key: cells whose keys collide share one
// list under the rule, so the growth reads them as one.
struct Neighbours {
  GrowCell cell[27];
  int8_t groupOf[27];
  bool anyShared = false;
};

Neighbours neighboursOf(const GrowCell& c) {
  Neighbours nb;
  uint64_t key[27];
  int m = 0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      for (int k = -1; k <= 1; ++k) {
        nb.cell[m] = GrowCell{static_cast<int64_t>(static_cast<uint64_t>(c.x) + i),
                              static_cast<int64_t>(static_cast<uint64_t>(c.y) + j),
                              static_cast<int64_t>(static_cast<uint64_t>(c.z) + k)};
        key[m] = cellKey(nb.cell[m].x, nb.cell[m].y, nb.cell[m].z);
        ++m;
      }
    }
  }
  for (int x = 0; x < 27; ++x) {
    nb.groupOf[x] = static_cast<int8_t>(x);
    for (int y = 0; y < x; ++y) {
      if (key[y] == key[x]) {
        nb.groupOf[x] = static_cast<int8_t>(y);
        nb.anyShared = true;
        break;
      }
    }
  }
  return nb;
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
  CellTable table;
  std::vector<int32_t> cellId(n);
  for (size_t idx = 0; idx < n; ++idx) {
    const Cell c = cellOf(points[idx]);
    cellId[idx] = table.insert(GrowCell{c.x, c.y, c.z});
  }
  const std::vector<GrowCell>& distinct = table.cells();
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
    const Cell c{distinct[id].x, distinct[id].y, distinct[id].z};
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

uint64_t CellGrid::cellHash(const Cell& c) {
  return vantor::cellHash(c.x, c.y, c.z);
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
  const Neighbours nb = neighboursOf(GrowCell{c.x, c.y, c.z});
  for (int m = 0; m < 27; ++m) {
    plan.slots[m] = static_cast<int32_t>(find(Cell{nb.cell[m].x, nb.cell[m].y, nb.cell[m].z}));
    plan.groupOf[m] = nb.groupOf[m];
  }
  plan.anyShared = nb.anyShared;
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

// ---------------------------------------------------------------------------
// Breadth-first growth by layers on several threads
//
// The sequential growth appends, when it takes queued point P, the points
// within the radius of P not reached before, group by group of P's 27 cells,
// each group in point order. A point Q is therefore appended by the first
// queued point within its reach (its parent), and the queue is sorted by
// (queue position of the parent, group of Q's cell seen from the parent's,
// point index). Layer by layer (the points one step further than the last
// layer), every unreached point near the last layer finds its parent on its
// own: the first point of that layer, in queue order, within its reach. The
// new layer is then put in that order. So the queue, and with it the region,
// is exactly the sequential one, whatever the thread count.
//
// Both sides are kept in columns of a cell (4 x 4 in X and Z) with boxes, so
// that a point compares itself only with the layer's points of columns that
// can reach it.

namespace {

class LayeredGrowth {
 public:
  LayeredGrowth(const std::vector<Point3D>& points, float radius, int threads);
  void Grow(int seed, std::vector<int>& out);

 private:
  static constexpr int kCols = 16;  // columns of a cell at most
  struct Entry {
    float x, y, z;
    int32_t idx;
  };
  struct Box {
    float lo[3], hi[3];
    void clear() {
      lo[0] = lo[1] = lo[2] = INFINITY;
      hi[0] = hi[1] = hi[2] = -INFINITY;
    }
    void add(float x, float y, float z) {
      const float v[3] = {x, y, z};
      for (int k = 0; k < 3; ++k) {
        // A NaN makes the box unusable for skipping, never too small.
        if (!(v[k] >= lo[k])) lo[k] = v[k] == v[k] ? v[k] : -INFINITY;
        if (!(v[k] <= hi[k])) hi[k] = v[k] == v[k] ? v[k] : INFINITY;
      }
    }
    // Reached points are finite (the seed aside, which then reaches
    // nothing): plain bounds do.
    void addReached(float x, float y, float z) {
      lo[0] = std::min(lo[0], x);
      lo[1] = std::min(lo[1], y);
      lo[2] = std::min(lo[2], z);
      hi[0] = std::max(hi[0], x);
      hi[1] = std::max(hi[1], y);
      hi[2] = std::max(hi[2], z);
    }
    void join(const Box& o) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], o.lo[k]);
        hi[k] = std::max(hi[k], o.hi[k]);
      }
    }
  };
  // Unreached points of one column of a cell: [begin, live).
  struct Run {
    uint32_t begin, live;
    Box box;
  };
  // A point of the last layer: where it stands in the queue.
  struct Front {
    float x, y, z;
    int32_t pos;
    int32_t cell;
    int32_t col;
  };
  // A point that found its parent in the last layer.
  struct Hit {
    int32_t parent;  // queue position of the parent
    int32_t group;   // group of the point's cell seen from the parent's cell
    int32_t idx;
    int32_t cell;
    int32_t col;
    float x, y, z;
  };
  // One column of the last layer that may reach a run.
  struct Source {
    int32_t first;  // queue position of its first point
    int32_t key;    // cell * kCols + column
    int32_t a;      // the cell's place among the scanned cell's 27
  };
  static float boxGap2(const Box& b, float x, float y, float z);
  static float boxGap2(const Box& b, const Box& c);
  int columnOf(float x, float z) const;
  void scanCell(int32_t cell, std::vector<Hit>& hits, std::vector<Source>& near,
                std::vector<Source>& act);
  // One thread's share of a layer's scan.
  struct alignas(64) Scratch {
    std::vector<Hit> hits;
    std::vector<Source> near, act;
  };
  void prepareLayer();
  // The same grouping for a wide layer, shared with the pool.
  void prepareLayerShared();
  void collectCandidates();
  void boxFrontCell(size_t d);
  void takeSeed(int seed);
  static void sortChildren(Hit* from, Hit* to);
  // The scan's hits become the next layer, in queue order, appended to out:
  // on the caller alone, or shared with the pool.
  void nextLayerAlone(const std::vector<Scratch>& scratch, std::vector<int>& out);
  void nextLayerShared(const std::vector<Scratch>& scratch, std::vector<int>& out);

  const std::vector<Point3D>& points_;
  float inv_;
  float r2_;
  double skip2_;
  int threads_;
  // Columns per side of a cell: dense cells are split finer, sparse ones
  // would only pay for the columns' boxes.
  int split_ = 4;
  // Arrays every entry of which is written before it is read: left
  // uninitialised, so that their pages are first touched where they are
  // filled (on the threads that fill them) and not zeroed before.
  std::unique_ptr<Entry[]> entries_;  // by cell, then column, point order inside
  std::vector<Run> runs_;       // by cell
  std::vector<uint32_t> runBegin_;  // cell -> its runs [runBegin_[c], runBegin_[c + 1])
  std::unique_ptr<int32_t[]> cellOfPoint_;
  std::unique_ptr<uint8_t[]> colOfPoint_;
  std::vector<int32_t> nb_;     // cell * 27 + a -> neighbour cell or -1
  std::vector<int8_t> group_;   // cell * 27 + a -> the group's first a
  std::vector<uint32_t> liveCount_;  // cell -> unreached points
  // Per layer: the last layer by column.
  std::vector<Front> front_;        // the last layer in queue order
  std::vector<Front> frontByKey_;   // the same grouped by column, queue order inside
  std::unique_ptr<uint32_t[]> fBegin_, fEnd_;  // by key, set when a layer first touches the key
  std::unique_ptr<Box[]> fBox_;                // by key, the same
  std::vector<int32_t> fStamp_;          // by cell: layer that last touched it
  std::vector<uint16_t> fMask_;          // by cell: its columns holding layer points
  std::vector<Box> fCellBox_;            // by cell
  std::vector<int32_t> cStamp_;
  std::vector<int32_t> touchedCells_, touchedKeys_, candidates_;
  // A wide layer's grouping: touched cell -> its number in the layer, and
  // per slice and (number, column) the counts, then the places.
  std::unique_ptr<int32_t[]> denseOf_;  // set for the layer's cells before use
  std::vector<uint32_t> layerCount_, layerStart_;
  // The next layer being put in order.
  std::vector<Hit> merged_;
  std::vector<uint32_t> bucket_;     // by parent
  std::vector<uint32_t> counts_;     // by list, then parent
  std::vector<uint32_t> parentStart_;  // where each parent's children begin
  std::vector<Front> next_;
  int32_t layer_ = 0;
};

float LayeredGrowth::boxGap2(const Box& b, float x, float y, float z) {
  const float ox = std::max({b.lo[0] - x, 0.0f, x - b.hi[0]});
  const float oy = std::max({b.lo[1] - y, 0.0f, y - b.hi[1]});
  const float oz = std::max({b.lo[2] - z, 0.0f, z - b.hi[2]});
  return ox * ox + oy * oy + oz * oz;
}

float LayeredGrowth::boxGap2(const Box& b, const Box& c) {
  float g = 0;
  for (int k = 0; k < 3; ++k) {
    const float o = std::max({b.lo[k] - c.hi[k], 0.0f, c.lo[k] - b.hi[k]});
    g += o * o;
  }
  return g;
}

int LayeredGrowth::columnOf(float x, float z) const {
  const int split = split_;
  auto part = [split](float scaled) {
    const float f = scaled - std::floor(scaled);
    if (!(f >= 0)) return 0;
    return std::min(split - 1, static_cast<int>(f * static_cast<float>(split)));
  };
  return part(x * inv_) * split + part(z * inv_);
}

LayeredGrowth::LayeredGrowth(const std::vector<Point3D>& points, float radius, int threads)
    : points_(points), inv_(1.0f / radius), r2_(radius * radius), threads_(std::max(threads, 1)) {
  const double reach = double(radius) + 0.01;
  skip2_ = reach * reach;
  const size_t n = points.size();
  // A pass over this many points pays for a thread.
  constexpr size_t kSlicePoints = 32768;
  const int parts = SliceCount(threads_, n, kSlicePoints);
  // Each slice numbers its own cells; one table then numbers them all.
  cellOfPoint_ = std::make_unique_for_overwrite<int32_t[]>(n);
  colOfPoint_ = std::make_unique_for_overwrite<uint8_t[]>(n);
  std::vector<CellTable> local(parts);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    CellTable& tab = local[t];
    for (size_t i = b; i < e; ++i) {
      const Point3D& p = points[i];
      const GrowCell c{toCell(std::floor(p.X * inv_)), toCell(std::floor(p.Y * inv_)),
                       toCell(std::floor(p.Z * inv_))};
      cellOfPoint_[i] = tab.insert(c);
    }
  }, kSlicePoints);
  CellTable table;
  std::vector<std::vector<int32_t>> global(parts);
  for (int t = 0; t < parts; ++t) {
    for (const GrowCell& c : local[t].cells()) global[t].push_back(table.insert(c));
  }
  const std::vector<GrowCell>& cells = table.cells();
  const size_t nc = cells.size();
  const size_t keys = nc * kCols;
  const size_t perCell = nc ? n / nc : 0;
  split_ = perCell >= 128 ? 4 : perCell >= 32 ? 2 : 1;
  // Counting sort by (cell, column) with per-slice counts.
  std::vector<uint32_t> count(size_t(parts) * keys, 0);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    uint32_t* cnt = count.data() + size_t(t) * keys;
    const int32_t* g = global[t].data();
    for (size_t i = b; i < e; ++i) {
      cellOfPoint_[i] = g[cellOfPoint_[i]];
      colOfPoint_[i] = static_cast<uint8_t>(columnOf(points[i].X, points[i].Z));
      ++cnt[size_t(cellOfPoint_[i]) * kCols + colOfPoint_[i]];
    }
  }, kSlicePoints);
  std::vector<uint32_t> start(keys + 1);
  start[keys] = SlicePrefix(threads_, count, parts, keys, start);
  entries_.reset(new Entry[n]);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    uint32_t* fill = count.data() + size_t(t) * keys;
    for (size_t i = b; i < e; ++i) {
      const Point3D& p = points[i];
      entries_[fill[size_t(cellOfPoint_[i]) * kCols + colOfPoint_[i]]++] = {
          p.X, p.Y, p.Z, static_cast<int32_t>(i)};
    }
  }, kSlicePoints);
  // The runs: the non-empty columns of each cell, with their boxes.
  runBegin_.assign(nc + 1, 0);
  for (size_t c = 0; c < nc; ++c) {
    uint32_t m = 0;
    for (int col = 0; col < kCols; ++col) m += start[c * kCols + col] != start[c * kCols + col + 1];
    runBegin_[c + 1] = runBegin_[c] + m;
  }
  runs_.resize(runBegin_[nc]);
  liveCount_.assign(nc, 0);
  nb_.resize(nc * 27);
  group_.resize(nc * 27);
  // A cell costs about what a few hundred points do.
  ParallelSlices(threads_, nc, [&](size_t cb, size_t ce, int) {
    for (size_t c = cb; c < ce; ++c) {
      uint32_t r = runBegin_[c];
      for (int col = 0; col < kCols; ++col) {
        const uint32_t b = start[c * kCols + col], e = start[c * kCols + col + 1];
        if (b == e) continue;
        Run run{b, e, {}};
        run.box.clear();
        for (uint32_t i = b; i < e; ++i) run.box.add(entries_[i].x, entries_[i].y, entries_[i].z);
        runs_[r++] = run;
      }
      liveCount_[c] = start[(c + 1) * kCols] - start[c * kCols];
      const Neighbours nb = neighboursOf(cells[c]);
      for (int m = 0; m < 27; ++m) {
        nb_[c * 27 + m] = table.find(nb.cell[m]);
        group_[c * 27 + m] = nb.groupOf[m];
      }
    }
  }, 256);
  fBegin_.reset(new uint32_t[keys]);
  fEnd_.reset(new uint32_t[keys]);
  fBox_.reset(new Box[keys]);
  denseOf_ = std::make_unique_for_overwrite<int32_t[]>(nc);
  fStamp_.assign(nc, -1);
  fMask_.assign(nc, 0);
  fCellBox_.resize(nc);
  cStamp_.assign(nc, -1);
}

// The unreached points of `cell` that the last layer reaches, each with its
// parent; they leave the cell's runs.
void LayeredGrowth::scanCell(int32_t cell, std::vector<Hit>& hits, std::vector<Source>& near,
                             std::vector<Source>& act) {
  const uint32_t rb = runBegin_[cell], re = runBegin_[cell + 1];
  if (liveCount_[cell] == 0) return;
  // The layer's columns that may reach some run of this cell.
  Box cb;
  cb.clear();
  for (uint32_t r = rb; r < re; ++r) {
    if (runs_[r].begin == runs_[r].live) continue;
    const Box& b = runs_[r].box;
    cb.add(b.lo[0], b.lo[1], b.lo[2]);
    cb.add(b.hi[0], b.hi[1], b.hi[2]);
  }
  near.clear();
  for (int a = 0; a < 27; ++a) {
    const int32_t c2 = nb_[cell * 27 + a];
    if (c2 < 0 || fStamp_[c2] != layer_) continue;
    const float g = boxGap2(fCellBox_[c2], cb);
    if (double(g) > skip2_) continue;
    for (uint32_t mask = fMask_[c2]; mask != 0; mask &= mask - 1) {
      const int32_t key = c2 * kCols + __builtin_ctz(mask);
      if (double(boxGap2(fBox_[key], cb)) > skip2_) continue;
      near.push_back({frontByKey_[fBegin_[key]].pos, key, a});
    }
  }
  if (near.empty()) return;
  // Earliest first: a point stops at the first source that cannot beat its
  // parent so far.
  std::sort(near.begin(), near.end(),
            [](const Source& x, const Source& y) { return x.first < y.first; });
  const float r2 = r2_;
  Entry* const ents = entries_.get();
  const Front* const fr = frontByKey_.data();
  uint32_t taken = 0;
  for (uint32_t r = rb; r < re; ++r) {
    Run& run = runs_[r];
    if (run.begin == run.live) continue;
    act.clear();
    for (const Source& s : near) {
      if (double(boxGap2(fBox_[s.key], run.box)) <= skip2_) act.push_back(s);
    }
    if (act.empty()) continue;
    uint32_t w = run.begin;
    for (uint32_t i = run.begin; i < run.live; ++i) {
      const Entry q = ents[i];
      int32_t best = INT32_MAX;
      int bestA = -1;
      for (const Source& s : act) {
        if (s.first >= best) break;
        if (double(boxGap2(fBox_[s.key], q.x, q.y, q.z)) > skip2_) continue;
        for (uint32_t f = fBegin_[s.key], fe = fEnd_[s.key]; f < fe; ++f) {
          const Front& p = fr[f];
          if (p.pos >= best) break;
          const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
          if (dx * dx + dy * dy + dz * dz <= r2) {
            best = p.pos;
            bestA = s.a;
            break;
          }
        }
      }
      if (bestA < 0) {
        ents[w++] = q;
        continue;
      }
      // Seen from the parent's cell, this cell is at the opposite offset.
      const int32_t pc = nb_[cell * 27 + bestA];
      hits.push_back({best, group_[pc * 27 + (26 - bestA)], q.idx, cell,
                      static_cast<int32_t>(colOfPoint_[q.idx]), q.x, q.y, q.z});
      ++taken;
    }
    run.live = w;
  }
  liveCount_[cell] -= taken;
}

// Groups the last layer by column and lists the cells it may reach.
void LayeredGrowth::prepareLayer() {
  touchedCells_.clear();
  touchedKeys_.clear();
  for (const Front& f : front_) {
    if (fStamp_[f.cell] != layer_) {
      fStamp_[f.cell] = layer_;
      fMask_[f.cell] = 0;
      fCellBox_[f.cell].clear();
      touchedCells_.push_back(f.cell);
    }
    const int32_t key = f.cell * kCols + f.col;
    if (!(fMask_[f.cell] & (1u << f.col))) {
      fMask_[f.cell] = static_cast<uint16_t>(fMask_[f.cell] | (1u << f.col));
      fEnd_[key] = 0;
      fBox_[key].clear();
      touchedKeys_.push_back(key);
    }
    ++fEnd_[key];
  }
  uint32_t at = 0;
  for (int32_t key : touchedKeys_) {
    fBegin_[key] = at;
    at += fEnd_[key];
    fEnd_[key] = fBegin_[key];
  }
  frontByKey_.resize(front_.size());
  for (const Front& f : front_) {
    const int32_t key = f.cell * kCols + f.col;
    frontByKey_[fEnd_[key]++] = f;
    fBox_[key].addReached(f.x, f.y, f.z);
  }
  for (int32_t key : touchedKeys_) fCellBox_[key / kCols].join(fBox_[key]);
  collectCandidates();
}

// The cells next to the layer's touched cells that still hold unvisited
// points, each once.
void LayeredGrowth::collectCandidates() {
  candidates_.clear();
  for (int32_t c : touchedCells_) {
    for (int a = 0; a < 27; ++a) {
      const int32_t c2 = nb_[c * 27 + a];
      if (c2 < 0 || cStamp_[c2] == layer_ || liveCount_[c2] == 0) continue;
      cStamp_[c2] = layer_;
      candidates_.push_back(c2);
    }
  }
}

namespace {
// Front points per slice of a wide layer's passes.
constexpr size_t kFrontSlice = 4096;
}  // namespace

// A wide layer's grouping, shared with the pool: the cells it touches get a
// number of this layer's, so that each slice of the layer counts its points
// per (cell, column) in a small array of its own; the slices' counts then
// place every slice's points after those of the slices before it, which
// keeps queue order inside each column, as prepareLayer does.
void LayeredGrowth::prepareLayerShared() {
  const int32_t layer = layer_;
  touchedCells_ = ParallelCollect<int32_t>(threads_, front_.size(), [&](size_t b, size_t e,
                                                                        std::vector<int32_t>& out) {
    for (size_t i = b; i < e; ++i) {
      const int32_t c = front_[i].cell;
      std::atomic_ref<int32_t> stamp(fStamp_[c]);
      if (stamp.load(std::memory_order_relaxed) == layer) continue;
      if (stamp.exchange(layer, std::memory_order_relaxed) != layer) out.push_back(c);
    }
  }, kFrontSlice);
  const size_t nt = touchedCells_.size(), nf = front_.size();
  for (size_t d = 0; d < nt; ++d) denseOf_[touchedCells_[d]] = static_cast<int32_t>(d);
  const size_t keys = nt * kCols;
  const int slices = SliceCount(threads_, nf, kFrontSlice);
  layerCount_.assign(size_t(slices) * keys, 0);
  auto denseKey = [&](const Front& f) { return size_t(denseOf_[f.cell]) * kCols + size_t(f.col); };
  ParallelSlices(slices, nf, [&](size_t b, size_t e, int t) {
    uint32_t* c = layerCount_.data() + size_t(t) * keys;
    for (size_t i = b; i < e; ++i) ++c[denseKey(front_[i])];
  }, kFrontSlice);
  layerStart_.resize(keys + 1);
  layerStart_[keys] = SlicePrefix(threads_, layerCount_, slices, keys, layerStart_);
  frontByKey_.resize(nf);
  ParallelSlices(slices, nf, [&](size_t b, size_t e, int t) {
    uint32_t* fill = layerCount_.data() + size_t(t) * keys;
    for (size_t i = b; i < e; ++i) frontByKey_[fill[denseKey(front_[i])]++] = front_[i];
  }, kFrontSlice);
  // Cells hold hundreds of the layer's points each: a few per slice.
  ParallelSlices(threads_, nt, [&](size_t b, size_t e, int) {
    for (size_t d = b; d < e; ++d) boxFrontCell(d);
  }, 4);
  collectCandidates();
}

// Touched cell number d of the layer: its columns' ranges in frontByKey_,
// their boxes, its mask and its box.
void LayeredGrowth::boxFrontCell(size_t d) {
  const int32_t c = touchedCells_[d];
  Box cellBox;
  cellBox.clear();
  uint16_t mask = 0;
  for (int col = 0; col < kCols; ++col) {
    const uint32_t b = layerStart_[d * kCols + col], e = layerStart_[d * kCols + col + 1];
    if (b == e) continue;
    const int32_t key = c * kCols + col;
    fBegin_[key] = b;
    fEnd_[key] = e;
    mask = static_cast<uint16_t>(mask | (1u << col));
    Box& kb = fBox_[key];
    kb.clear();
    for (uint32_t i = b; i < e; ++i) {
      const Front& f = frontByKey_[i];
      kb.addReached(f.x, f.y, f.z);
    }
    cellBox.join(kb);
  }
  fMask_[c] = mask;
  fCellBox_[c] = cellBox;
}

// The seed leaves its cell's runs: it is reached.
void LayeredGrowth::takeSeed(int seed) {
  const int32_t c = cellOfPoint_[seed];
  for (uint32_t r = runBegin_[c]; r < runBegin_[c + 1]; ++r) {
    Run& run = runs_[r];
    uint32_t w = run.begin;
    for (uint32_t i = run.begin; i < run.live; ++i) {
      if (entries_[i].idx != seed) entries_[w++] = entries_[i];
    }
    run.live = w;
  }
  --liveCount_[c];
}

// A parent's children by group of their cell, then by point index.
void LayeredGrowth::sortChildren(Hit* from, Hit* to) {
  if (to - from < 2) return;
  auto before = [](const Hit& x, const Hit& y) {
    return x.group != y.group ? x.group < y.group : x.idx < y.idx;
  };
  if (to - from > 24) {
    std::sort(from, to, before);
    return;
  }
  for (Hit* i = from + 1; i < to; ++i) {
    const Hit h = *i;
    Hit* j = i;
    for (; j > from && before(h, j[-1]); --j) *j = j[-1];
    *j = h;
  }
}

// A counting sort by parent (the last layer's positions), then each
// parent's children in order.
void LayeredGrowth::nextLayerAlone(const std::vector<Scratch>& scratch, std::vector<int>& out) {
  const size_t nf = front_.size();
  const int32_t base = front_.front().pos;
  bucket_.assign(nf + 1, 0);
  size_t total = 0;
  for (const Scratch& sc : scratch) {
    total += sc.hits.size();
    for (const Hit& x : sc.hits) ++bucket_[x.parent - base + 1];
  }
  for (size_t k = 0; k < nf; ++k) bucket_[k + 1] += bucket_[k];
  merged_.resize(total);
  for (const Scratch& sc : scratch) {
    for (const Hit& x : sc.hits) merged_[bucket_[x.parent - base]++] = x;
  }
  // bucket_[k] now ends parent k's children.
  uint32_t from = 0;
  for (size_t k = 0; k < nf; ++k) {
    sortChildren(merged_.data() + from, merged_.data() + bucket_[k]);
    from = bucket_[k];
  }
  front_.clear();
  for (const Hit& x : merged_) {
    front_.push_back({x.x, x.y, x.z, static_cast<int32_t>(out.size()), x.cell, x.col});
    out.push_back(x.idx);
  }
}

// The same order in four shared steps over the threads' hit lists and over
// chunks of parents: count per list and parent; where each list's children
// of each parent go (parents in order, lists in order inside); scatter; per
// chunk, sort each parent's children and write the chunk's part of the new
// layer.
void LayeredGrowth::nextLayerShared(const std::vector<Scratch>& scratch, std::vector<int>& out) {
  const uint32_t lists = static_cast<uint32_t>(scratch.size());
  const size_t nf = front_.size();
  const int32_t base = front_.front().pos;
  const size_t span = std::max<size_t>(256, nf / (4 * size_t(lists)) + 1);
  const uint32_t chunks = static_cast<uint32_t>((nf + span - 1) / span);
  counts_.resize(size_t(lists) * nf);
  auto count = [&](size_t l, int) {
    uint32_t* c = counts_.data() + size_t(l) * nf;
    std::fill(c, c + nf, 0u);
    for (const Hit& x : scratch[l].hits) ++c[x.parent - base];
  };
  RunShared(threads_, lists, 1, count);
  parentStart_.resize(nf + 1);
  parentStart_[nf] = SlicePrefix(threads_, counts_, int(lists), nf, parentStart_, 256);
  const size_t total = parentStart_[nf];
  merged_.resize(total);
  auto scatter = [&](size_t l, int) {
    uint32_t* c = counts_.data() + size_t(l) * nf;
    for (const Hit& x : scratch[l].hits) merged_[c[x.parent - base]++] = x;
  };
  RunShared(threads_, lists, 1, scatter);
  const size_t outBase = out.size();
  out.resize(outBase + total);
  next_.resize(total);
  // The last list's places now end each parent's children.
  const uint32_t* ends = counts_.data() + size_t(lists - 1) * nf;
  auto finish = [&](size_t ch, int) {
    const size_t k0 = ch * span, k1 = std::min(nf, k0 + span);
    uint32_t from = parentStart_[k0];
    for (size_t k = k0; k < k1; ++k) {
      sortChildren(merged_.data() + from, merged_.data() + ends[k]);
      from = ends[k];
    }
    for (size_t i = parentStart_[k0]; i < parentStart_[k1]; ++i) {
      const Hit& x = merged_[i];
      next_[i] = {x.x, x.y, x.z, static_cast<int32_t>(outBase + i), x.cell, x.col};
      out[outBase + i] = x.idx;
    }
  };
  RunShared(threads_, chunks, 1, finish);
  front_.swap(next_);
}

void LayeredGrowth::Grow(int seed, std::vector<int>& out) {
  takeSeed(seed);
  out.push_back(seed);
  const Point3D& s = points_[seed];
  front_.assign(1, Front{s.X, s.Y, s.Z, 0, cellOfPoint_[seed], colOfPoint_[seed]});
  std::vector<Scratch> scratch(static_cast<size_t>(threads_));
  auto scan = [&](size_t k, int t) {
    Scratch& sc = scratch[t];
    scanCell(candidates_[k], sc.hits, sc.near, sc.act);
  };
  // A thin layer is cheaper to work alone than to hand out; putting a
  // layer in order costs less per point than scanning for it.
  constexpr size_t kShared = 256;
  constexpr size_t kShareOrder = 8192;
  // A wide layer is grouped by the pool too.
  constexpr size_t kSharePrepare = 4096;
  while (!front_.empty()) {
    if (threads_ > 1 && front_.size() >= kSharePrepare) {
      prepareLayerShared();
    } else {
      prepareLayer();
    }
    for (Scratch& sc : scratch) sc.hits.clear();
    const bool shared = threads_ > 1 && front_.size() >= kShared;
    if (shared) {
      RunShared(threads_, candidates_.size(), 2, scan);
    } else {
      for (size_t k = 0; k < candidates_.size(); ++k) scan(k, 0);
    }
    ++layer_;
    size_t hits = 0;
    for (const Scratch& sc : scratch) hits += sc.hits.size();
    if (shared && hits + front_.size() >= kShareOrder) {
      nextLayerShared(scratch, out);
    } else {
      nextLayerAlone(scratch, out);
    }
  }
}

}  // namespace

RegionGrowth regionGrowQuiet(const std::vector<Point3D>& points, int seed, float radius,
                             int threads) {
  RegionGrowth g;
  if (points.empty() || seed < 0 || static_cast<size_t>(seed) >= points.size() || !(radius > 0)) {
    g.region = points;
    return g;
  }
  std::vector<int> order;
  order.reserve(points.size());
  {
    LayeredGrowth grid(points, radius, threads);
    grid.Grow(seed, order);
  }
  g.region.resize(order.size());
  ParallelSlices(threads, order.size(), [&](size_t b, size_t e, int) {
    for (size_t i = b; i < e; ++i) g.region[i] = points[order[i]];
  });
  g.grown = true;
  return g;
}

void logRegionGrowth(const RegionGrowth& g, size_t inputPoints, HeldLog& log) {
  if (!g.grown) return;
  log.Printf("[vantor] Region growing: kept %d of %d points", static_cast<int>(g.region.size()),
             static_cast<int>(inputPoints));
}

void logRegionGrowth(const RegionGrowth& g, size_t inputPoints) {
  HeldLog log;
  logRegionGrowth(g, inputPoints, log);
  log.Flush();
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
  HeldLog log;
  const OrientedBox box = orientedBoundingBox(points, plane, log);
  log.Flush();
  return box;
}

OrientedBox orientedBoundingBox(const std::vector<Point3D>& points, const Plane& plane,
                                HeldLog& log) {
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
  log.Printf("[vantor] OBB: Length=%.1f mm, Width=%.1f mm, Yaw=%.2f deg", length, width, yaw);
  box.rect.Center = {cx, cy, cz};
  box.rect.DirU = dirU;
  box.rect.DirV = dirV;
  box.rect.HalfW = length / 2;
  box.rect.HalfH = width / 2;
  box.yawDeg = yaw;
  return box;
}

}  // namespace vantor
