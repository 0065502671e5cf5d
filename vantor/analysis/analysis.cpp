#include "vantor/analysis/analysis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "libcommon/logger.h"
#include "vantor/analysis/parallel.h"
#include "vantor/analysis/region.h"
#include "vantor/analysis/rng.h"

namespace vantor {

// ---------------------------------------------------------------------------
// Height spectrum and level picking

std::vector<float> smoothFilter(const std::vector<float>& v) {
  // Each bin's sum is taken over the offsets in ascending order, as a loop
  // over the offsets inside a loop over the bins would; with the bins
  // innermost the additions of neighbouring bins are independent, and the
  // loop vectorises instead of waiting on one long chain of additions.
  const int n = static_cast<int>(v.size());
  std::vector<float> sum(v.size(), 0.0f);
  std::vector<int> wsum(v.size(), 0);
  for (int j = -50; j <= 50; ++j) {
    const int w = 51 - (j < 0 ? -j : j);
    const float fw = static_cast<float>(w);
    const int lo = std::max(0, -j), hi = std::min(n, n - j);
    for (int i = lo; i < hi; ++i) sum[i] += v[i + j] * fw;
    for (int i = lo; i < hi; ++i) wsum[i] += w;
  }
  std::vector<float> out(v.size(), 0.0f);
  for (int i = 0; i < n; ++i) {
    out[i] = wsum[i] > 0 ? sum[i] / static_cast<float>(wsum[i]) : 0.0f;
  }
  return out;
}

namespace {

struct peakInfo {
  int index;
  float value;
};

// The largest-valued peak within [lo, hi] (first on ties, value above 0).
int bestPeakIn(const std::vector<peakInfo>& peaks, int lo, int hi) {
  int best = -1;
  float bestValue = 0;
  for (const peakInfo& p : peaks) {
    if (p.index >= lo && p.index <= hi && p.value > bestValue) {
      best = p.index;
      bestValue = p.value;
    }
  }
  return best;
}

}  // namespace

LevelBins detectGroundAndFloor(const std::vector<float>& v) {
  const int n = static_cast<int>(v.size());
  float m = 0;
  int iMax = 0;
  for (int i = 0; i < n; ++i) {
    if (v[i] > m) {
      m = v[i];
      iMax = i;
    }
  }
  if (m < 5) return {1000, 2400, 3600, false};
  const float t = 0.05f * m;

  std::vector<peakInfo> peaks;
  for (int j = 40; j < n - 40; ++j) {
    if (!(v[j] >= t)) continue;
    bool peak = true;
    for (int l = -40; l <= 40 && peak; ++l) {
      if (l != 0 && !(v[j] >= v[j + l])) peak = false;
    }
    if (!peak) continue;
    if (!peaks.empty() && j - peaks.back().index <= 150) {
      if (v[j] > peaks.back().value) peaks.back() = {j, v[j]};
    } else {
      peaks.push_back({j, v[j]});
    }
  }
  if (peaks.empty()) return {std::max(iMax - 1400, 0), iMax, std::min(iMax + 1200, n - 1), true};

  int g = peaks.front().index;
  for (const peakInfo& p : peaks) {
    if (p.index <= 2800 && p.value >= 0.12f * m) {
      g = p.index;
      break;
    }
  }

  int d = bestPeakIn(peaks, g + 300, g + 2600);
  if (d < 0) {
    if (iMax < g + 300) {
      d = bestPeakIn(peaks, g + 251, n);
      if (d < 0) d = g + 1200;
    } else {
      d = iMax;
    }
  }

  int r = bestPeakIn(peaks, d + 400, d + 2800);
  if (r < 0) {
    const float floorValue = std::max(0.005f * m, 1.0f);
    for (int k = std::min(n - 1, d + 2800); k >= d + 400; --k) {
      if (v[k] >= floorValue) {
        r = k;
        break;
      }
    }
    if (r < 0) r = d + 1200;
  }
  return {g, d, r, true};
}

void AnalyzeHeightSpectrum(Scene& scene) {
  std::vector<float> hist(kSpectrumBins, 0.0f);
  {
    const std::vector<Point3D>& dots = scene.Dots;
    const int parts = SliceCount(AnalysisThreads(), dots.size());
    std::vector<uint32_t> counts(size_t(parts) * kSpectrumBins, 0);
    ParallelSlices(parts, dots.size(), [&](size_t b, size_t e, int t) {
      uint32_t* c = counts.data() + size_t(t) * kSpectrumBins;
      for (size_t i = b; i < e; ++i) {
        const Point3D& p = dots[i];
        if (!IsPointInBox(p)) continue;
        int bin = static_cast<int>(p.Y + static_cast<float>(kSpectrumOffset));
        bin = std::clamp(bin, 0, kSpectrumBins - 1);
        ++c[bin];
      }
    });
    for (int k = 0; k < kSpectrumBins; ++k) {
      uint32_t sum = 0;
      for (int t = 0; t < parts; ++t) sum += counts[size_t(t) * kSpectrumBins + k];
      hist[k] = static_cast<float>(sum);
    }
  }
  std::vector<float> smooth = smoothFilter(hist);
  float m = 0;
  for (float x : smooth) m = std::max(m, x);
  if (m > 0) {
    for (float& x : smooth) x = x * 12500.0f / m;
  }
  const LevelBins lv = detectGroundAndFloor(smooth);
  scene.Ground = lv.ground - kSpectrumOffset;
  scene.Deck = lv.deck - kSpectrumOffset;
  scene.RailTop = lv.railTop - kSpectrumOffset;
  scene.HeightSpectrum.clear();
  for (int k = 0; k < kSpectrumBins; ++k) {
    if (smooth[k] > 0) {
      scene.HeightSpectrum.push_back({0.0f, static_cast<float>(k - kSpectrumOffset), smooth[k]});
    }
  }
}

// ---------------------------------------------------------------------------
// RANSAC plane fit
//
// The result is defined by the sequential algorithm: candidates in draw order,
// a candidate replacing the best only with strictly more inliers, so the
// winner is the candidate with the most inliers, the first of equal ones.
//
// Counting every point for every candidate costs n x iterations, and the
// iterations grow with n. Most of that is avoidable without changing a single
// count: the points are laid out in tiles of the XZ plane, and inside a tile
// in bins of height. Over a tile's box a plane's value varies by little, so a
// candidate's inliers there lie in a narrow run of height bins; bins wholly
// inside the slab (with a margin that covers float rounding) are counted
// whole, bins wholly outside are skipped, and only the bins at the slab's two
// edges are tested point by point with the same float expression as ever.
//
// Worker threads take batches of candidates from a shared counter. A
// candidate is dropped as soon as an upper bound on its inliers cannot reach
// the best exact count known (or only tie it from a later index): such a
// candidate can never be the winner, whatever the other threads find later.
// First the bound from the tiles alone, then, while the edge bins are tested,
// that bound less the outliers found. Every candidate not dropped is counted
// exactly, so the plane does not depend on the thread count or on timing.

namespace {

std::atomic<int> gThreads{0};

struct Candidate {
  float a, b, c, d;
};

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// Inliers of one plane among n points of a block (n a multiple of 8 or not).
// One body, compiled for the baseline and for AVX2; the variant is chosen at
// run time on first use (not by an ifunc resolver, which would run before a
// sanitizer's runtime is up).
#define VANTOR_COUNT_INLIERS_BODY                                          \
  const v8f va = {c.a, c.a, c.a, c.a, c.a, c.a, c.a, c.a};                 \
  const v8f vb = {c.b, c.b, c.b, c.b, c.b, c.b, c.b, c.b};                 \
  const v8f vc = {c.c, c.c, c.c, c.c, c.c, c.c, c.c, c.c};                 \
  const v8f vd = {c.d, c.d, c.d, c.d, c.d, c.d, c.d, c.d};                 \
  const v8f vt = {t, t, t, t, t, t, t, t};                                 \
  const v8i absMask = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,     \
                       0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};    \
  v8i acc = {0, 0, 0, 0, 0, 0, 0, 0};                                      \
  int i = 0;                                                               \
  for (; i + 8 <= n; i += 8) {                                             \
    v8f px, py, pz;                                                        \
    __builtin_memcpy(&px, x + i, sizeof px);                               \
    __builtin_memcpy(&py, y + i, sizeof py);                               \
    __builtin_memcpy(&pz, z + i, sizeof pz);                               \
    const v8f e = va * px + vb * py + vc * pz + vd;                        \
    const v8f ae = (v8f)((v8i)e & absMask);                                \
    acc -= (v8i)(ae < vt); /* true lanes are -1 */                         \
  }                                                                        \
  int count = 0;                                                           \
  for (int k = 0; k < 8; ++k) count += acc[k];                             \
  for (; i < n; ++i) {                                                     \
    const float e = c.a * x[i] + c.b * y[i] + c.c * z[i] + c.d;            \
    count += std::fabs(e) < t ? 1 : 0;                                     \
  }                                                                        \
  return count;

using CountFn = int (*)(const float*, const float*, const float*, int, Candidate, float);

int countInliersBase(const float* __restrict x, const float* __restrict y,
                     const float* __restrict z, int n, Candidate c, float t) {
  VANTOR_COUNT_INLIERS_BODY
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) int countInliersAvx2(const float* __restrict x,
                                                     const float* __restrict y,
                                                     const float* __restrict z, int n,
                                                     Candidate c, float t) {
  VANTOR_COUNT_INLIERS_BODY
}
#endif
#undef VANTOR_COUNT_INLIERS_BODY

CountFn pickCountInliers() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return countInliersAvx2;
#endif
  return countInliersBase;
}

constexpr int kBatch = 64;                     // candidates per batch
constexpr int kLeadBatch = 8;                  // the first batches: an exact count arrives soon
constexpr int64_t kParallelWork = 200'000;     // tile-candidate pairs before threads pay off
constexpr int kBins = 32;                      // height bins per tile
constexpr int kTilePoints = 768;               // points per tile, about
constexpr double kMaxCoord = 1e6;              // larger (or non-finite) points are always tested

// The best exact count known and its candidate, as one word so that "more
// inliers, then the earlier index" is a plain maximum: count + 1 in the high
// half (0: nothing counted yet), the inverted index in the low half.
uint64_t bestKey(int count, int index) {
  return (uint64_t(uint32_t(count) + 1) << 32) | uint64_t(UINT32_MAX - uint32_t(index));
}
int keyCount(uint64_t key) {
  return int(key >> 32) - 1;
}
int keyIndex(uint64_t key) {
  return int(UINT32_MAX - uint32_t(key & 0xffffffffu));
}

// Whether a candidate with at most `upper` inliers can still win against the
// best known (snapshot `snap`).
bool canWin(uint64_t snap, int64_t upper, int index) {
  if (snap == 0) return true;
  const int64_t bound = keyCount(snap);
  return upper > bound || (upper == bound && index < keyIndex(snap));
}

// One worker's tally, alone on its cache line.
struct alignas(64) WorkerTally {
  int64_t tests = 0;
  int64_t tiles = 0;
};

// The points by tile and height bin, in the arrays the counting reads.
struct FitLayout {
  struct Tile {
    double xlo, xhi, zlo, zhi;  // the box of the tile's points
    double ylo, yhi, invw;      // bin of height y: floor((y - ylo) * invw)
    uint32_t bins;              // offset of the tile's kBins + 1 bin starts in `starts`
  };
  // Filled by the sort before any read: left uninitialised, so that their
  // pages are first touched by the threads that fill them.
  std::unique_ptr<float[]> xs, ys, zs;
  std::vector<Tile> tiles;       // grouped by super-tile
  std::vector<uint32_t> starts;  // point index where each bin begins
  // Super-tiles: blocks of neighbouring tiles, each with height bins of its
  // own (`bins` offsets into superCounts, whose bins count from 0), so that
  // a candidate's bound costs about one super-tile per block, and tiles are
  // looked at only where a super-tile may hold inliers.
  std::vector<Tile> supers;
  std::vector<uint32_t> superCounts;
  std::vector<uint32_t> superTiles;  // super s holds tiles [superTiles[s], superTiles[s + 1])
  uint32_t looseBegin = 0, looseEnd = 0;
  double maxX = 0, maxY = 0, maxZ = 0;  // largest magnitudes among the tiled points
};

bool tileable(const Point3D& p) {
  return std::fabs(p.X) <= kMaxCoord && std::fabs(p.Y) <= kMaxCoord &&
         std::fabs(p.Z) <= kMaxCoord;  // false for NaN
}

// The grid over the tiled points' footprint: about tiled / kTilePoints cells.
struct FitGrid {
  int gx = 1, gz = 1;
  double xmin = 0, zmin = 0, sx = 0, sz = 0;
  size_t cells() const { return size_t(gx) * size_t(gz); }
};

FitGrid footprintGrid(const std::vector<Point3D>& p, int parts) {
  const size_t n = p.size();
  struct Extent {
    double xmin = INFINITY, xmax = -INFINITY, zmin = INFINITY, zmax = -INFINITY;
    size_t tiled = 0;
  };
  std::vector<Extent> ext(parts);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    Extent x;
    for (size_t i = b; i < e; ++i) {
      const Point3D& q = p[i];
      if (!tileable(q)) continue;
      ++x.tiled;
      x.xmin = std::min(x.xmin, double(q.X));
      x.xmax = std::max(x.xmax, double(q.X));
      x.zmin = std::min(x.zmin, double(q.Z));
      x.zmax = std::max(x.zmax, double(q.Z));
    }
    ext[t] = x;
  });
  Extent all;
  for (const Extent& x : ext) {
    all.tiled += x.tiled;
    all.xmin = std::min(all.xmin, x.xmin);
    all.xmax = std::max(all.xmax, x.xmax);
    all.zmin = std::min(all.zmin, x.zmin);
    all.zmax = std::max(all.zmax, x.zmax);
  }
  const size_t tiled = all.tiled;
  FitGrid g;
  g.xmin = all.xmin;
  g.zmin = all.zmin;
  const double want = std::max(1.0, double(tiled) / kTilePoints);
  const double ex = tiled ? all.xmax - g.xmin : 0, ez = tiled ? all.zmax - g.zmin : 0;
  if (ex > 0 && ez > 0) {
    const double side = std::sqrt(ex * ez / want);
    g.gx = int(std::clamp(std::ceil(ex / side), 1.0, want));
    g.gz = int(std::clamp(std::ceil(ez / side), 1.0, want));
  } else if (ex > 0) {
    g.gx = int(want);
  } else if (ez > 0) {
    g.gz = int(want);
  }
  g.sx = ex > 0 ? g.gx / ex : 0;
  g.sz = ez > 0 ? g.gz / ez : 0;
  return g;
}

// Each point's cell (UINT32_MAX for a loose point) and each cell's height
// range and bin scale (per slice, then merged).
struct CellHeights {
  std::unique_ptr<uint32_t[]> cellOf;  // every entry written by the pass
  std::vector<float> ylo, yhi;
  std::vector<double> invw;
};

CellHeights cellHeights(const std::vector<Point3D>& p, const FitGrid& g, int parts) {
  const size_t n = p.size();
  const size_t cells = g.cells();
  CellHeights h;
  h.cellOf = std::make_unique_for_overwrite<uint32_t[]>(n);
  h.ylo.assign(size_t(parts) * cells, INFINITY);
  h.yhi.assign(size_t(parts) * cells, -INFINITY);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    float* lo = h.ylo.data() + size_t(t) * cells;
    float* hi = h.yhi.data() + size_t(t) * cells;
    for (size_t i = b; i < e; ++i) {
      const Point3D& q = p[i];
      if (!tileable(q)) {
        h.cellOf[i] = UINT32_MAX;
        continue;
      }
      const int ix = std::min(g.gx - 1, int((double(q.X) - g.xmin) * g.sx));
      const int iz = std::min(g.gz - 1, int((double(q.Z) - g.zmin) * g.sz));
      const uint32_t c = uint32_t(ix) * uint32_t(g.gz) + uint32_t(iz);
      h.cellOf[i] = c;
      lo[c] = std::min(lo[c], q.Y);
      hi[c] = std::max(hi[c], q.Y);
    }
  });
  for (int t = 1; t < parts; ++t) {
    for (size_t c = 0; c < cells; ++c) {
      h.ylo[c] = std::min(h.ylo[c], h.ylo[size_t(t) * cells + c]);
      h.yhi[c] = std::max(h.yhi[c], h.yhi[size_t(t) * cells + c]);
    }
  }
  h.invw.assign(cells, 1.0);
  for (size_t c = 0; c < cells; ++c) {
    if (h.yhi[c] > h.ylo[c]) h.invw[c] = (kBins - 0.5) / (double(h.yhi[c]) - double(h.ylo[c]));
  }
  return h;
}

// Counting sort of the points by (cell, bin), loose points last, into L's
// coordinate arrays: per-slice counts, so every slice writes its own places.
void sortIntoBins(const std::vector<Point3D>& p, const CellHeights& h, size_t cells, int parts,
                  FitLayout& L) {
  const size_t n = p.size();
  const size_t keys = cells * kBins;
  const auto key = std::make_unique_for_overwrite<uint32_t[]>(n);  // every entry written below
  std::vector<uint32_t> count(size_t(parts) * (keys + 1), 0);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    uint32_t* cnt = count.data() + size_t(t) * (keys + 1);
    for (size_t i = b; i < e; ++i) {
      const uint32_t c = h.cellOf[i];
      uint32_t k = uint32_t(keys);
      if (c != UINT32_MAX) {
        const int bin = int((double(p[i].Y) - double(h.ylo[c])) * h.invw[c]);
        k = c * kBins + uint32_t(std::clamp(bin, 0, kBins - 1));
      }
      key[i] = k;
      ++cnt[k];
    }
  });
  L.starts.resize(keys + 1);
  SlicePrefix(parts, count, parts, keys + 1, L.starts);
  L.xs = std::make_unique_for_overwrite<float[]>(n);
  L.ys = std::make_unique_for_overwrite<float[]>(n);
  L.zs = std::make_unique_for_overwrite<float[]>(n);
  ParallelSlices(parts, n, [&](size_t b, size_t e, int t) {
    uint32_t* fill = count.data() + size_t(t) * (keys + 1);
    for (size_t i = b; i < e; ++i) {
      const uint32_t to = fill[key[i]]++;
      L.xs[to] = p[i].X;
      L.ys[to] = p[i].Y;
      L.zs[to] = p[i].Z;
    }
  });
  L.looseBegin = L.starts[keys];
  L.looseEnd = uint32_t(n);
}

// Tiles per side of a super-tile: about the fourth root of the tile count,
// so that there are about as many super-tiles as the square root of the
// tiles, and the few super-tiles a candidate's slab crosses hold far fewer
// tiles than there are.
int superSide(size_t tiles) {
  return std::max(1, int(std::lround(std::pow(double(tiles), 0.25))));
}

// The non-empty tiles, block by block of the grid, and each block's box
// and height range as a super-tile (its counts are filled in later).
void groupTiles(const std::vector<FitLayout::Tile>& boxes, const FitGrid& grid, FitLayout& L) {
  const int side = superSide(grid.cells());
  L.superTiles.assign(1, 0);
  for (int bx = 0; bx < grid.gx; bx += side) {
    for (int bz = 0; bz < grid.gz; bz += side) {
      FitLayout::Tile sup{INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY, 1.0,
                          uint32_t(L.supers.size()) * (kBins + 1)};
      for (int ix = bx; ix < std::min(grid.gx, bx + side); ++ix) {
        for (int iz = bz; iz < std::min(grid.gz, bz + side); ++iz) {
          const FitLayout::Tile& t = boxes[size_t(ix) * size_t(grid.gz) + size_t(iz)];
          if (!(t.xlo <= t.xhi)) continue;
          L.tiles.push_back(t);
          sup.xlo = std::min(sup.xlo, t.xlo);
          sup.xhi = std::max(sup.xhi, t.xhi);
          sup.zlo = std::min(sup.zlo, t.zlo);
          sup.zhi = std::max(sup.zhi, t.zhi);
          sup.ylo = std::min(sup.ylo, t.ylo);
          sup.yhi = std::max(sup.yhi, t.yhi);
        }
      }
      if (L.tiles.size() == L.superTiles.back()) continue;
      if (sup.yhi > sup.ylo) sup.invw = (kBins - 0.5) / (sup.yhi - sup.ylo);
      L.supers.push_back(sup);
      L.superTiles.push_back(uint32_t(L.tiles.size()));
    }
  }
}

// Each super-tile's points by its own height bins, counted from 0, in the
// same mapping the tiles' bins use.
void countSupers(int threads, FitLayout& L) {
  L.superCounts.assign(L.supers.size() * (kBins + 1), 0);
  ParallelSlices(threads, L.supers.size(), [&](size_t b, size_t e, int) {
    for (size_t s = b; s < e; ++s) {
      const FitLayout::Tile& sup = L.supers[s];
      uint32_t* c = L.superCounts.data() + sup.bins;
      for (uint32_t k = L.superTiles[s]; k < L.superTiles[s + 1]; ++k) {
        const uint32_t* st = L.starts.data() + L.tiles[k].bins;
        for (uint32_t i = st[0]; i < st[kBins]; ++i) {
          const int bin = int((double(L.ys[i]) - sup.ylo) * sup.invw);
          ++c[std::clamp(bin, 0, kBins - 1) + 1];
        }
      }
      for (int k = 0; k < kBins; ++k) c[k + 1] += c[k];
    }
  }, 4);
}

// The tiles' boxes in cell order (empty cells left out), and the largest
// coordinate magnitudes among the tiled points.
void boxTiles(const CellHeights& h, const FitGrid& grid, int threads, FitLayout& L) {
  const size_t cells = grid.cells();
  const size_t keys = cells * kBins;
  std::vector<FitLayout::Tile> boxes(cells);
  const int tileParts = SliceCount(threads, cells, 64);
  std::vector<double> maxAbs(size_t(tileParts) * 3, 0.0);
  ParallelSlices(tileParts, cells, [&](size_t b, size_t e, int t) {
    double mx = 0, my = 0, mz = 0;
    for (size_t c = b; c < e; ++c) {
      const uint32_t lo = L.starts[c * kBins];
      const uint32_t hi = c + 1 < cells ? L.starts[(c + 1) * kBins] : L.starts[keys];
      FitLayout::Tile tl{INFINITY, -INFINITY, INFINITY, -INFINITY, h.ylo[c], h.yhi[c], h.invw[c],
                         uint32_t(c * kBins)};
      for (uint32_t i = lo; i < hi; ++i) {
        tl.xlo = std::min(tl.xlo, double(L.xs[i]));
        tl.xhi = std::max(tl.xhi, double(L.xs[i]));
        tl.zlo = std::min(tl.zlo, double(L.zs[i]));
        tl.zhi = std::max(tl.zhi, double(L.zs[i]));
        my = std::max(my, double(std::fabs(L.ys[i])));
      }
      if (lo < hi) {
        mx = std::max({mx, std::fabs(tl.xlo), std::fabs(tl.xhi)});
        mz = std::max({mz, std::fabs(tl.zlo), std::fabs(tl.zhi)});
      }
      boxes[c] = tl;
    }
    maxAbs[size_t(t) * 3] = mx;
    maxAbs[size_t(t) * 3 + 1] = my;
    maxAbs[size_t(t) * 3 + 2] = mz;
  }, 64);
  for (int t = 0; t < tileParts; ++t) {
    L.maxX = std::max(L.maxX, maxAbs[size_t(t) * 3]);
    L.maxY = std::max(L.maxY, maxAbs[size_t(t) * 3 + 1]);
    L.maxZ = std::max(L.maxZ, maxAbs[size_t(t) * 3 + 2]);
  }
  groupTiles(boxes, grid, L);
}

FitLayout layOut(const std::vector<Point3D>& p, int threads) {
  FitLayout L;
  const int parts = SliceCount(threads, p.size());
  const FitGrid grid = footprintGrid(p, parts);
  const CellHeights heights = cellHeights(p, grid, parts);
  sortIntoBins(p, heights, grid.cells(), parts, L);
  boxTiles(heights, grid, threads, L);
  countSupers(threads, L);
  return L;
}

// A candidate's slab |e| < t against the tiles: for each tile, the height
// bins that may hold inliers and those whose points all are inliers.
class SlabBounds {
 public:
  SlabBounds(const FitLayout& L, Candidate c, float threshold)
      : a_(c.a), b_(c.b), c_(c.c), d_(c.d) {
    // The float expression differs from the exact value by less than a few
    // units of rounding of its largest terms; the margin covers it many times
    // over, and the conversions below in double.
    const double scale = std::fabs(a_) * L.maxX + std::fabs(b_) * L.maxY +
                         std::fabs(c_) * L.maxZ + std::fabs(d_);
    const double margin = scale * 0x1p-20 + 1e-6;
    outer_ = double(threshold) + margin;
    inner_ = double(threshold) - margin;
    byHeight_ = std::fabs(b_) >= 1e-3;
    ib_ = byHeight_ ? 1.0 / b_ : 0.0;
  }

  // Bins [p0, p1] may hold inliers (none when p0 > p1); every point of bins
  // [s0, s1] is one (none when s0 > s1), and [s0, s1] lies inside [p0, p1].
  struct Range {
    int p0, p1, s0, s1;
  };
  // The count of points in bins that may hold inliers: the first pass's
  // bound, without the certain bins.
  uint32_t possible(const FitLayout::Tile& t, const uint32_t* starts) const {
    const double ax0 = a_ * t.xlo, ax1 = a_ * t.xhi, cz0 = c_ * t.zlo, cz1 = c_ * t.zhi;
    const double lo = d_ + std::min(ax0, ax1) + std::min(cz0, cz1);
    const double hi = d_ + std::max(ax0, ax1) + std::max(cz0, cz1);
    const uint32_t* s = starts + t.bins;
    if (!byHeight_) {
      const double y0 = b_ * t.ylo, y1 = b_ * t.yhi;
      const bool any = lo + std::min(y0, y1) < outer_ && hi + std::max(y0, y1) > -outer_;
      return any ? s[kBins] - s[0] : 0;
    }
    double pa = (-outer_ - hi) * ib_, pb = (outer_ - lo) * ib_;
    if (ib_ < 0) std::swap(pa, pb);
    const int p0 = std::max(binOf(t, pa), 0), p1 = std::min(binOf(t, pb), kBins - 1);
    return p0 <= p1 ? s[p1 + 1] - s[p0] : 0;
  }

  Range of(const FitLayout::Tile& t) const {
    const double ax0 = a_ * t.xlo, ax1 = a_ * t.xhi, cz0 = c_ * t.zlo, cz1 = c_ * t.zhi;
    const double lo = d_ + std::min(ax0, ax1) + std::min(cz0, cz1);
    const double hi = d_ + std::max(ax0, ax1) + std::max(cz0, cz1);
    if (!byHeight_) {
      // Nearly vertical: the height tells little; the whole box decides.
      const double y0 = b_ * t.ylo, y1 = b_ * t.yhi;
      const double elo = lo + std::min(y0, y1), ehi = hi + std::max(y0, y1);
      const bool any = elo < outer_ && ehi > -outer_;
      const bool all = elo > -inner_ && ehi < inner_;
      return {0, any ? kBins - 1 : -1, 0, all ? kBins - 1 : -1};
    }
    // Possible: b*y in (-outer - hi, outer - lo); certain: b*y in
    // (-inner - lo, inner - hi).
    double pa = (-outer_ - hi) * ib_, pb = (outer_ - lo) * ib_;
    double sa = (-inner_ - lo) * ib_, sb = (inner_ - hi) * ib_;
    if (ib_ < 0) {
      std::swap(pa, pb);
      std::swap(sa, sb);
    }
    Range r;
    r.p0 = std::max(binOf(t, pa), 0);
    r.p1 = std::min(binOf(t, pb), kBins - 1);
    if (inner_ - hi > -inner_ - lo) {
      r.s0 = std::max(binOf(t, sa) + 1, r.p0);
      r.s1 = std::min(binOf(t, sb) - 1, r.p1);
    } else {
      r.s0 = 0;
      r.s1 = -1;
    }
    return r;
  }

 private:
  // The bin a height falls in, the same monotone mapping the layout used,
  // clamped to [-1, kBins].
  static int binOf(const FitLayout::Tile& t, double y) {
    const double v = (y - t.ylo) * t.invw;
    return int(std::floor(std::clamp(v, -1.0, double(kBins))));
  }

  double a_, b_, c_, d_;
  double outer_, inner_, ib_;
  bool byHeight_;
};

// A candidate's bound from the tiles, or -1 when it cannot win. Each
// super-tile's own bound first; then, while the total could still win, the
// tiles of those that may hold inliers, each super-tile counting the fewer
// of the two. The bound returned is the tiles' own (with 0 for super-tiles
// that hold no inlier): the one the edge tests below refine. `bound` keeps,
// per super-tile, its tiles' bound (0: no inlier there).
int64_t tileBound(const FitLayout& L, const SlabBounds& slab, int index,
                  const std::atomic<uint64_t>& best, std::vector<uint32_t>& bound,
                  WorkerTally& tally) {
  const size_t ns = L.supers.size();
  const uint32_t* st = L.starts.data();
  bound.resize(ns);
  const int64_t loose = L.looseEnd - L.looseBegin;
  int64_t upper = loose, tiles = loose;
  for (size_t s = 0; s < ns; ++s) {
    bound[s] = slab.possible(L.supers[s], L.superCounts.data());
    upper += bound[s];
  }
  tally.tiles += int64_t(ns);
  uint64_t snap = best.load(std::memory_order_relaxed);
  for (size_t s = 0; s < ns; ++s) {
    if (!canWin(snap, upper, index)) return -1;
    if (bound[s] == 0) continue;
    uint32_t fine = 0;
    for (uint32_t k = L.superTiles[s]; k < L.superTiles[s + 1]; ++k) {
      fine += slab.possible(L.tiles[k], st);
    }
    tally.tiles += L.superTiles[s + 1] - L.superTiles[s];
    if (fine < bound[s]) upper -= bound[s] - fine;
    bound[s] = fine;
    tiles += fine;
    if ((s & 7) == 7) snap = best.load(std::memory_order_relaxed);
  }
  snap = best.load(std::memory_order_relaxed);
  return canWin(snap, upper, index) ? tiles : -1;
}

// Scores candidate `index` against the best known; returns its exact inlier
// count, or -1 when it was dropped (it cannot win).
int scoreCandidate(const FitLayout& L, Candidate c, int index, float threshold,
                   const std::atomic<uint64_t>& best, CountFn countInliers,
                   std::vector<uint32_t>& bound, WorkerTally& tally) {
  const SlabBounds slab(L, c, threshold);
  int64_t upper = tileBound(L, slab, index, best, bound, tally);
  if (upper < 0) return -1;
  const uint32_t* st = L.starts.data();
  uint64_t snap = best.load(std::memory_order_relaxed);
  // The edge bins, point by point; a super-tile whose bound is 0 holds no
  // inlier.
  int64_t count = 0;
  auto test = [&](uint32_t b, uint32_t e) {
    if (b >= e) return;
    const int m = int(e - b);
    const int in = countInliers(L.xs.get() + b, L.ys.get() + b, L.zs.get() + b, m, c, threshold);
    tally.tests += m;
    count += in;
    upper -= m - in;
  };
  test(L.looseBegin, L.looseEnd);
  for (size_t sup = 0; sup < L.supers.size(); ++sup) {
    if (bound[sup] == 0) continue;
    for (uint32_t k = L.superTiles[sup]; k < L.superTiles[sup + 1]; ++k) {
      const FitLayout::Tile& t = L.tiles[k];
      const SlabBounds::Range r = slab.of(t);
      if (r.p0 > r.p1) continue;
      const uint32_t* s = st + t.bins;
      if (r.s0 <= r.s1) {
        count += s[r.s1 + 1] - s[r.s0];
        test(s[r.p0], s[r.s0]);
        test(s[r.s1 + 1], s[r.p1 + 1]);
      } else {
        test(s[r.p0], s[r.p1 + 1]);
      }
    }
    tally.tiles += L.superTiles[sup + 1] - L.superTiles[sup];
    snap = best.load(std::memory_order_relaxed);
    if (!canWin(snap, upper, index)) return -1;
  }
  return int(count);
}

}  // namespace

void SetAnalysisThreads(int n) {
  gThreads.store(n < 0 ? 0 : n);
}

int AnalysisThreads() {
  int n = gThreads.load();
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 256);
}

namespace {

// The candidate planes in draw order, from a generator seeded 0 on every
// call. The normal is formed in double from the float differences, then stored.
std::vector<Candidate> drawCandidates(const std::vector<Point3D>& p, int iterations) {
  const int n = static_cast<int>(p.size());
  SplitMix64 rng(0);
  std::vector<Candidate> cands;
  const int k = std::max(iterations, 0);
  cands.reserve(static_cast<size_t>(k));
  for (int it = 0; it < k; ++it) {
    const int i1 = static_cast<int>(rng.Below(static_cast<uint64_t>(n)));
    const int i2 = static_cast<int>(rng.Below(static_cast<uint64_t>(n)));
    const int i3 = static_cast<int>(rng.Below(static_cast<uint64_t>(n)));
    if (i1 == i2 || i1 == i3 || i2 == i3) continue;
    const float ux = p[i2].X - p[i1].X, uy = p[i2].Y - p[i1].Y, uz = p[i2].Z - p[i1].Z;
    const float wx = p[i3].X - p[i1].X, wy = p[i3].Y - p[i1].Y, wz = p[i3].Z - p[i1].Z;
    const double nx = double(uy) * wz - double(uz) * wy;
    const double ny = double(uz) * wx - double(ux) * wz;
    const double nz = double(ux) * wy - double(uy) * wx;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len >= 1e-6)) continue;
    const double a = nx / len, b = ny / len, c = nz / len;
    const double d = -(a * p[i1].X + b * p[i1].Y + c * p[i1].Z);
    cands.push_back({float(a), float(b), float(c), float(d)});
  }
  return cands;
}

}  // namespace

namespace {

Plane fitPlane(const std::vector<Point3D>& p, int iterations, float threshold, RansacStats* stats,
               HeldLog& log) {
  RansacStats local;
  RansacStats& st = stats ? *stats : local;
  st = RansacStats{};
  const int n = static_cast<int>(p.size());
  if (n < 100) {
    log.Printf("[vantor] fitPlaneRansac: too little data (%d)", n);
    return Plane{0, 0, 1, 0};
  }

  const std::vector<Candidate> cands = drawCandidates(p, iterations);
  st.candidates = static_cast<int>(cands.size());

  uint64_t winner = 0;
  if (!cands.empty()) {
    static const CountFn countInliers = pickCountInliers();
    // About the tile bounds the candidates need: worth threads only when
    // they take more than a few milliseconds.
    const int64_t work = int64_t(n / kTilePoints + 1) * int64_t(cands.size());
    int threads = work < kParallelWork ? 1 : AnalysisThreads();
    const FitLayout layout = layOut(p, threads);
    const int nc = static_cast<int>(cands.size());

    // Batches: a few small ones first, so the first exact counts (and with
    // them the dropping) come early on every thread, then full ones.
    std::vector<int> batchLo;
    for (int at = 0; at < nc;) {
      batchLo.push_back(at);
      const int lead = int(batchLo.size()) <= 2 * threads ? kLeadBatch : kBatch;
      at += std::min(lead, nc - at);
    }
    batchLo.push_back(nc);
    const int batches = int(batchLo.size()) - 1;
    threads = std::min(threads, batches);
    st.threads = threads;

    std::atomic<uint64_t> best{0};
    std::atomic<int> nextBatch{0};
    std::vector<WorkerTally> tally(threads);

    auto worker = [&](int t) {
      WorkerTally mine;
      std::vector<uint32_t> bound;
      for (;;) {
        const int b = nextBatch.fetch_add(1, std::memory_order_relaxed);
        if (b >= batches) break;
        for (int j = batchLo[b]; j < batchLo[b + 1]; ++j) {
          const int count =
              scoreCandidate(layout, cands[j], j, threshold, best, countInliers, bound, mine);
          if (count < 0) continue;
          const uint64_t key = bestKey(count, j);
          uint64_t cur = best.load(std::memory_order_relaxed);
          while (key > cur && !best.compare_exchange_weak(cur, key, std::memory_order_relaxed)) {
          }
        }
      }
      tally[t] = mine;
    };
    // Each item is one worker's loop over the batches: whoever runs it takes
    // batches until none is left.
    RunShared(threads, size_t(threads), 1, [&](size_t t, int) { worker(int(t)); });
    for (const WorkerTally& x : tally) {
      st.pointTests += x.tests;
      st.tileBounds += x.tiles;
    }
    winner = best.load();
  }
  const int bestCount = winner == 0 ? -1 : keyCount(winner);
  st.bestInliers = bestCount;
  log.Printf("[vantor] RANSAC: points=%d iterations=%d inliers=%d", n, iterations, bestCount);
  if (winner == 0) return Plane{0, 0, 0, 0};
  const Candidate& c = cands[keyIndex(winner)];
  return Plane{c.a, c.b, c.c, c.d};
}

}  // namespace

Plane fitPlaneRansacStats(const std::vector<Point3D>& points, int iterations, float threshold,
                          RansacStats* stats) {
  HeldLog log;
  const Plane plane = fitPlane(points, iterations, threshold, stats, log);
  log.Flush();
  return plane;
}

Plane fitPlaneRansac(const std::vector<Point3D>& points, int iterations, float threshold) {
  return fitPlaneRansacStats(points, iterations, threshold, nullptr);
}

// ---------------------------------------------------------------------------
// Level planes

namespace {
constexpr size_t kParallelGrowth = 20'000;  // refit points before the growth takes threads
}  // namespace

int centroidNearest(const std::vector<Point3D>& points) {
  // The mean is summed in double (float running sums drift on large clouds),
  // block by block and the blocks in order: the same sum for any thread count.
  constexpr size_t kBlock = 65536;
  const size_t n = points.size();
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::array<double, 3>> sums(blocks);
  ParallelSlices(AnalysisThreads(), blocks, [&](size_t b, size_t e, int) {
    for (size_t k = b; k < e; ++k) {
      double sx = 0, sy = 0, sz = 0;
      for (size_t i = k * kBlock, end = std::min(n, i + kBlock); i < end; ++i) {
        sx += points[i].X;
        sy += points[i].Y;
        sz += points[i].Z;
      }
      sums[k] = {sx, sy, sz};
    }
  }, 1);
  double sx = 0, sy = 0, sz = 0;
  for (const auto& s : sums) {
    sx += s[0];
    sy += s[1];
    sz += s[2];
  }
  const double cnt = static_cast<double>(n);
  const float mx = float(sx / cnt), my = float(sy / cnt), mz = float(sz / cnt);
  // The nearest point, the first of equally near ones.
  struct Nearest {
    float d2 = 1e30f;
    int index = 0;
  };
  const std::vector<Nearest> part =
      ParallelParts<Nearest>(AnalysisThreads(), n, [&](size_t b, size_t e, Nearest& best) {
        best.index = int(b);
        for (size_t i = b; i < e; ++i) {
          const float dx = points[i].X - mx, dy = points[i].Y - my, dz = points[i].Z - mz;
          const float d2 = dx * dx + dy * dy + dz * dz;
          if (d2 < best.d2) {
            best.d2 = d2;
            best.index = static_cast<int>(i);
          }
        }
      });
  Nearest best;
  for (const Nearest& p : part) {
    if (p.d2 < best.d2) best = p;
  }
  return best.index;
}

LevelFit fitLevelPlane(const Scene& scene, int level, float band, float refit, HeldLog& log) {
  const float lv = static_cast<float>(level);
  const std::vector<Point3D>& dots = scene.Dots;
  const int threads = AnalysisThreads();
  std::vector<Point3D> bandSet = ParallelSelect(threads, dots, [&](const Point3D& p) {
    return IsPointInBox(p) && std::fabs(p.Y - lv) < band;
  });
  const int bandCount = static_cast<int>(bandSet.size());
  const Plane first = fitPlane(bandSet, bandCount / 100, 10.0f, nullptr, log);
  bandSet = {};

  std::vector<Point3D> refitSet = ParallelSelect(
      threads, dots, [&](const Point3D& p) { return PlaneDistance(first, p) < refit; });
  const int refitCount = static_cast<int>(refitSet.size());
  LevelFit fit;
  if (refitSet.empty()) {
    fit.plane = fitPlane(refitSet, refitCount / 100, 10.0f, nullptr, log);
    fit.rect = Rect3D{};
    return fit;
  }
  // The growth needs only the refit set, not the second plane: it runs
  // beside the second fit, both on the same pool, and logs after it.
  RegionGrowth grown;
  // A small set grows faster than threads can be handed its layers.
  const int growThreads = refitSet.size() >= kParallelGrowth ? threads : 1;
  RunBoth(
      threads, [&] { fit.plane = fitPlane(refitSet, refitCount / 100, 10.0f, nullptr, log); },
      [&] { grown = regionGrowQuiet(refitSet, centroidNearest(refitSet), 200.0f, growThreads); });
  logRegionGrowth(grown, refitSet.size(), log);
  fit.region = std::move(grown.region);
  fit.ok = true;
  fit.rect = orientedBoundingBox(fit.region, fit.plane, log).rect;
  return fit;
}

namespace {

void fitGround(Scene& scene, HeldLog& log) {
  LevelFit fit = fitLevelPlane(scene, scene.Ground, 300.0f, 10.0f, log);
  scene.PlaneGround = fit.plane;
  scene.DotsGround = std::move(fit.region);
  log.Printf("[vantor] Ground plane = %.4f %.4f %.4f %.1f", scene.PlaneGround.A,
             scene.PlaneGround.B, scene.PlaneGround.C, scene.PlaneGround.D);
  if (fit.ok) scene.RectGround = fit.rect;
}

float fitDeck(Scene& scene, HeldLog& log) {
  LevelFit fit = fitLevelPlane(scene, scene.Deck, 250.0f, 15.0f, log);
  scene.PlaneDeck = fit.plane;
  scene.DotsDeck = std::move(fit.region);
  log.Printf("[vantor] Deck plane = %.4f %.4f %.4f %.1f", scene.PlaneDeck.A, scene.PlaneDeck.B,
             scene.PlaneDeck.C, scene.PlaneDeck.D);
  if (!fit.ok) {
    log.Printf("[vantor] Deck plane: no valid deck points");
    return 0;
  }
  const OrientedBox box = orientedBoundingBox(scene.DotsDeck, scene.PlaneDeck, log);
  scene.RectDeck = box.rect;
  return box.yawDeg;
}

}  // namespace

void fitGroundPlane(Scene& scene) {
  HeldLog log;
  fitGround(scene, log);
  log.Flush();
}

float fitDeckPlane(Scene& scene) {
  HeldLog log;
  const float yaw = fitDeck(scene, log);
  log.Flush();
  return yaw;
}

float fitGroundAndDeckPlanes(Scene& scene) {
  // The two fits read the cloud and write fields of their own. On a small
  // cloud neither keeps every thread busy, so they share the pool.
  HeldLog groundLog, deckLog;
  float yaw = 0;
  RunBoth(
      AnalysisThreads(), [&] { fitGround(scene, groundLog); },
      [&] { yaw = fitDeck(scene, deckLog); });
  groundLog.Flush();
  deckLog.Flush();
  return yaw;
}

}  // namespace vantor
