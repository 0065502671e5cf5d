#include "vantor/analysis/analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "libcommon/logger.h"
#include "vantor/analysis/region.h"
#include "vantor/analysis/rng.h"

namespace vantor {

// ---------------------------------------------------------------------------
// Height spectrum and level picking

std::vector<float> smoothFilter(const std::vector<float>& v) {
  const int n = static_cast<int>(v.size());
  std::vector<float> out(v.size(), 0.0f);
  for (int i = 0; i < n; ++i) {
    float sum = 0;
    int wsum = 0;
    for (int j = -50; j <= 50; ++j) {
      const int k = i + j;
      if (k < 0 || k >= n) continue;
      const int w = 51 - (j < 0 ? -j : j);
      sum += v[k] * static_cast<float>(w);
      wsum += w;
    }
    out[i] = wsum > 0 ? sum / static_cast<float>(wsum) : 0.0f;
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
    std::vector<uint32_t> counts(kSpectrumBins, 0);
    for (const Point3D& p : scene.Dots) {
      if (!IsPointInBox(p)) continue;
      int bin = static_cast<int>(p.Y + static_cast<float>(kSpectrumOffset));
      bin = std::clamp(bin, 0, kSpectrumBins - 1);
      ++counts[bin];
    }
    for (int k = 0; k < kSpectrumBins; ++k) hist[k] = static_cast<float>(counts[k]);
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
// Worker threads take batches of candidates from a shared counter and score
// each batch over point blocks that stay in cache. A candidate is dropped as
// soon as its inliers so far plus the points still unseen cannot reach the
// best exact count known (or only tie it from a later index): such a
// candidate can never be the winner, whatever the other threads find later.
// Every candidate not dropped is counted exactly, so the plane does not depend
// on the thread count or on timing. Inlier counts are exact integers and each
// point's test is the same float expression whatever the thread or vector
// width.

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

constexpr int kBlock = 2048;                   // points per block: three floats each, fits in L1/L2
constexpr int kBatch = 64;                     // candidates scored together over each block
constexpr int kLeadBatch = 8;                  // the first batches: an exact count arrives soon
constexpr int64_t kParallelWork = 20'000'000;  // plane-point tests before threads pay off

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

// One worker's tally, alone on its cache line.
struct alignas(64) WorkerTally {
  int64_t tests = 0;
};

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

Plane fitPlaneRansacStats(const std::vector<Point3D>& p, int iterations, float threshold,
                          RansacStats* stats) {
  RansacStats local;
  RansacStats& st = stats ? *stats : local;
  st = RansacStats{};
  const int n = static_cast<int>(p.size());
  if (n < 100) {
    common::Logf("[vantor] fitPlaneRansac: too little data (%d)", n);
    return Plane{0, 0, 1, 0};
  }

  const std::vector<Candidate> cands = drawCandidates(p, iterations);
  st.candidates = static_cast<int>(cands.size());

  uint64_t winner = 0;
  if (!cands.empty()) {
    static const CountFn countInliers = pickCountInliers();
    std::vector<float> xs(n), ys(n), zs(n);
    for (int i = 0; i < n; ++i) {
      xs[i] = p[i].X;
      ys[i] = p[i].Y;
      zs[i] = p[i].Z;
    }
    const int nc = static_cast<int>(cands.size());
    const int64_t work = int64_t(n) * nc;
    int threads = work < kParallelWork ? 1 : AnalysisThreads();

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
      int64_t tests = 0;
      int live[kBatch];
      int inliers[kBatch];
      int outliers[kBatch];
      for (;;) {
        const int b = nextBatch.fetch_add(1, std::memory_order_relaxed);
        if (b >= batches) break;
        const int first = batchLo[b];
        int len = batchLo[b + 1] - first;
        for (int j = 0; j < len; ++j) {
          live[j] = j;
          inliers[j] = outliers[j] = 0;
        }
        for (int b0 = 0; b0 < n && len > 0; b0 += kBlock) {
          const int m = std::min(kBlock, n - b0);
          // One read of the shared best per block; it only grows, so an
          // older value drops less, never wrongly.
          const uint64_t snap = best.load(std::memory_order_relaxed);
          const int bound = keyCount(snap), boundIdx = keyIndex(snap);
          int kept = 0;
          for (int q = 0; q < len; ++q) {
            const int j = live[q];
            const int upper = n - outliers[j];
            if (snap != 0 && (upper < bound || (upper == bound && first + j > boundIdx))) continue;
            const int c = countInliers(xs.data() + b0, ys.data() + b0, zs.data() + b0, m,
                                       cands[first + j], threshold);
            tests += m;
            inliers[j] += c;
            outliers[j] += m - c;
            live[kept++] = j;
          }
          len = kept;
        }
        // The survivors were counted over every point: publish the best.
        for (int q = 0; q < len; ++q) {
          const int j = live[q];
          const uint64_t key = bestKey(inliers[j], first + j);
          uint64_t cur = best.load(std::memory_order_relaxed);
          while (key > cur && !best.compare_exchange_weak(cur, key, std::memory_order_relaxed)) {
          }
        }
      }
      tally[t].tests = tests;
    };
    if (threads == 1) {
      worker(0);
    } else {
      std::vector<std::jthread> pool;
      pool.reserve(threads - 1);
      for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
      worker(0);
    }  // the pool joins here
    for (const WorkerTally& x : tally) st.pointTests += x.tests;
    winner = best.load();
  }
  const int bestCount = winner == 0 ? -1 : keyCount(winner);
  st.bestInliers = bestCount;
  common::Logf("[vantor] RANSAC: points=%d iterations=%d inliers=%d", n, iterations, bestCount);
  if (winner == 0) return Plane{0, 0, 0, 0};
  const Candidate& c = cands[keyIndex(winner)];
  return Plane{c.a, c.b, c.c, c.d};
}

Plane fitPlaneRansac(const std::vector<Point3D>& points, int iterations, float threshold) {
  return fitPlaneRansacStats(points, iterations, threshold, nullptr);
}

// ---------------------------------------------------------------------------
// Level planes

int centroidNearest(const std::vector<Point3D>& points) {
  // The mean is summed in double: float running sums drift on large clouds.
  double sx = 0, sy = 0, sz = 0;
  for (const Point3D& p : points) {
    sx += p.X;
    sy += p.Y;
    sz += p.Z;
  }
  const double cnt = static_cast<double>(points.size());
  const float mx = float(sx / cnt), my = float(sy / cnt), mz = float(sz / cnt);
  float bestD = 1e30f;
  int best = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const float dx = points[i].X - mx, dy = points[i].Y - my, dz = points[i].Z - mz;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (d2 < bestD) {
      bestD = d2;
      best = static_cast<int>(i);
    }
  }
  return best;
}

LevelFit fitLevelPlane(const Scene& scene, int level, float band, float refit) {
  const float lv = static_cast<float>(level);
  std::vector<Point3D> bandSet;
  for (const Point3D& p : scene.Dots) {
    if (IsPointInBox(p) && std::fabs(p.Y - lv) < band) bandSet.push_back(p);
  }
  const int bandCount = static_cast<int>(bandSet.size());
  const Plane first = fitPlaneRansac(bandSet, bandCount / 100, 10.0f);
  bandSet = {};

  std::vector<Point3D> refitSet;
  for (const Point3D& p : scene.Dots) {
    if (PlaneDistance(first, p) < refit) refitSet.push_back(p);
  }
  const int refitCount = static_cast<int>(refitSet.size());
  LevelFit fit;
  if (refitSet.empty()) {
    fit.plane = fitPlaneRansac(refitSet, refitCount / 100, 10.0f);
    fit.rect = Rect3D{};
    return fit;
  }
  // The growth needs only the refit set, not the second plane: it runs on a
  // thread of its own while the second fit scores, and logs after it.
  RegionGrowth grown;
  {
    std::jthread grow([&] { grown = regionGrowQuiet(refitSet, centroidNearest(refitSet), 200.0f); });
    fit.plane = fitPlaneRansac(refitSet, refitCount / 100, 10.0f);
  }
  logRegionGrowth(grown, refitSet.size());
  fit.region = std::move(grown.region);
  fit.ok = true;
  fit.rect = orientedBoundingBox(fit.region, fit.plane).rect;
  return fit;
}

void fitGroundPlane(Scene& scene) {
  LevelFit fit = fitLevelPlane(scene, scene.Ground, 300.0f, 10.0f);
  scene.PlaneGround = fit.plane;
  scene.DotsGround = std::move(fit.region);
  common::Logf("[vantor] Ground plane = %.4f %.4f %.4f %.1f", scene.PlaneGround.A,
               scene.PlaneGround.B, scene.PlaneGround.C, scene.PlaneGround.D);
  if (fit.ok) scene.RectGround = fit.rect;
}

float fitDeckPlane(Scene& scene) {
  LevelFit fit = fitLevelPlane(scene, scene.Deck, 250.0f, 15.0f);
  scene.PlaneDeck = fit.plane;
  scene.DotsDeck = std::move(fit.region);
  common::Logf("[vantor] Deck plane = %.4f %.4f %.4f %.1f", scene.PlaneDeck.A, scene.PlaneDeck.B,
               scene.PlaneDeck.C, scene.PlaneDeck.D);
  if (!fit.ok) {
    common::Logf("[vantor] Deck plane: no valid deck points");
    return 0;
  }
  const OrientedBox box = orientedBoundingBox(scene.DotsDeck, scene.PlaneDeck);
  scene.RectDeck = box.rect;
  return box.yawDeg;
}

}  // namespace vantor
