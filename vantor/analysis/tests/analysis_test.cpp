// Height spectrum, level picking and the RANSAC plane fit.
#include "vantor/analysis/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libcommon/logger.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/analysis/rng.h"
#include "vantor/analysis/truck_bed.h"

namespace vantor {
namespace {

TEST(SmoothFilter, TriangularWeightsCutAtTheEdges) {
  std::vector<float> v(300, 0.0f);
  v[100] = 51.0f;
  auto s = smoothFilter(v);
  // At the centre only the full window of 101 weights (sum 2601) applies.
  EXPECT_FLOAT_EQ(s[100], 51.0f * 51.0f / 2601.0f);
  EXPECT_FLOAT_EQ(s[150], 51.0f * 1.0f / 2601.0f);
  EXPECT_EQ(s[151], 0.0f);
  // At index 0 the window holds offsets 0..50 only: weights 51..1, sum 1326.
  std::vector<float> ones(200, 1.0f);
  EXPECT_FLOAT_EQ(smoothFilter(ones)[0], 1.0f);
}

TEST(SmoothFilter, SameBitsAsTheSumBinByBin) {
  // The plain form: for each bin, the weighted sum over its window in order.
  auto plain = [](const std::vector<float>& v) {
    const int n = static_cast<int>(v.size());
    std::vector<float> out(v.size(), 0.0f);
    for (int i = 0; i < n; ++i) {
      float sum = 0;
      int wsum = 0;
      for (int j = -50; j <= 50; ++j) {
        if (i + j < 0 || i + j >= n) continue;
        const int w = 51 - std::abs(j);
        sum += v[i + j] * static_cast<float>(w);
        wsum += w;
      }
      out[i] = wsum > 0 ? sum / static_cast<float>(wsum) : 0.0f;
    }
    return out;
  };
  SplitMix64 rng(7);
  // Shorter than one window, about one window, and the spectrum's size.
  for (int bins : {0, 1, 37, 101, 150, kSpectrumBins}) {
    const size_t n = static_cast<size_t>(bins);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(rng.Below(100000)) * 0.37f;
    const std::vector<float> got = smoothFilter(v), want = plain(v);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << n << " " << i;
    }
  }
}

TEST(DetectGroundAndFloor, FallbacksAndPeakMerging) {
  std::vector<float> v(kSpectrumBins, 0.0f);
  LevelBins empty = detectGroundAndFloor(v);
  EXPECT_EQ(empty.ground, 1000);
  EXPECT_EQ(empty.deck, 2400);
  EXPECT_EQ(empty.railTop, 3600);
  EXPECT_FALSE(empty.ok);

  struct Case {
    int second;  // bin of the higher peak, the lower one sits at 1000
    int ground;
  };
  // 150 bins apart merge into the higher one; 151 apart stay two peaks.
  for (Case c : {Case{1150, 1150}, Case{1151, 1000}}) {
    std::vector<float> w(kSpectrumBins, 0.0f);
    w[1000] = 100;
    w[c.second] = 200;
    LevelBins lv = detectGroundAndFloor(w);
    EXPECT_EQ(lv.ground, c.ground) << c.second;
    EXPECT_EQ(lv.deck, c.ground + 1200) << c.second;
    EXPECT_TRUE(lv.ok);
  }

  // A peak in the first 40 bins is never listed: the maximum decides.
  std::vector<float> edge(kSpectrumBins, 0.0f);
  edge[20] = 100;
  LevelBins lv = detectGroundAndFloor(edge);
  EXPECT_EQ(lv.ground, 0);
  EXPECT_EQ(lv.deck, 20);
  EXPECT_EQ(lv.railTop, 1220);
}

TEST(AnalyzeHeightSpectrum, EmptyAndSingleFloor) {
  Scene empty = NewScene();
  AnalyzeHeightSpectrum(empty);
  EXPECT_TRUE(empty.HeightSpectrum.empty());
  EXPECT_EQ(empty.Ground, -2000);
  EXPECT_EQ(empty.Deck, -600);
  EXPECT_EQ(empty.RailTop, 600);

  Scene floor = NewScene();
  floor.Dots = testtools::MakePlane(20000, -1500, 3);
  AnalyzeHeightSpectrum(floor);
  EXPECT_EQ(floor.Ground, -1500);
  EXPECT_EQ(floor.Deck, -300);
  EXPECT_EQ(floor.RailTop, 900);
  // 101 non-empty bins, normalised to 12500 at the peak, in ascending order.
  ASSERT_EQ(floor.HeightSpectrum.size(), 101u);
  EXPECT_EQ(floor.HeightSpectrum.front().Y, -1550.0f);
  EXPECT_NEAR(floor.HeightSpectrum[50].Z, 12500.0f, 0.01f);
}

// The plain sequential algorithm: the scoring machinery (threads, batches,
// early abandonment) must give exactly its plane.
Plane referenceRansac(const std::vector<Point3D>& p, int k, float d, int* inliers) {
  const int n = static_cast<int>(p.size());
  SplitMix64 rng(0);
  int best = -1;
  Plane bestPlane{0, 0, 0, 0};
  for (int it = 0; it < k; ++it) {
    const int i1 = int(rng.Below(n)), i2 = int(rng.Below(n)), i3 = int(rng.Below(n));
    if (i1 == i2 || i1 == i3 || i2 == i3) continue;
    const float ux = p[i2].X - p[i1].X, uy = p[i2].Y - p[i1].Y, uz = p[i2].Z - p[i1].Z;
    const float wx = p[i3].X - p[i1].X, wy = p[i3].Y - p[i1].Y, wz = p[i3].Z - p[i1].Z;
    const double nx = double(uy) * wz - double(uz) * wy;
    const double ny = double(uz) * wx - double(ux) * wz;
    const double nz = double(ux) * wy - double(uy) * wx;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len >= 1e-6)) continue;
    const double a = nx / len, b = ny / len, c = nz / len;
    const Plane pl{float(a), float(b), float(c), float(-(a * p[i1].X + b * p[i1].Y + c * p[i1].Z))};
    int count = 0;
    for (const Point3D& q : p) count += std::fabs(pl.A * q.X + pl.B * q.Y + pl.C * q.Z + pl.D) < d;
    if (count > best) {
      best = count;
      bestPlane = pl;
    }
  }
  *inliers = best;
  return bestPlane;
}

TEST(FitPlaneRansac, MatchesThePlainLoopForEveryThreadCount) {
  testtools::TruckSpec spec;
  spec.points = 200000;
  spec.yawDeg = 7;
  auto pts = testtools::MakeTruckCloud(spec);
  std::vector<Point3D> band;
  for (const auto& q : pts) {
    if (std::fabs(q.Y - spec.FloorY()) < 600) band.push_back(q);
  }
  const int k = 6000;  // enough work for the threaded path
  int refInliers = 0;
  const Plane ref = referenceRansac(band, k, 10.0f, &refInliers);
  for (int threads : {1, 2, 3, 8, 13}) {
    SetAnalysisThreads(threads);
    RansacStats st;
    const Plane got = fitPlaneRansacStats(band, k, 10.0f, &st);
    EXPECT_EQ(got, ref) << threads << " threads";
    EXPECT_EQ(st.bestInliers, refInliers) << threads << " threads";
    EXPECT_EQ(st.threads, threads);  // the threaded path really ran
    // Dropping candidates early saves tests but never more than all of them.
    EXPECT_LE(st.pointTests, int64_t(band.size()) * st.candidates);
  }
  SetAnalysisThreads(0);
  // Fitting a floor that dominates the band: the normal is vertical.
  EXPECT_GT(std::fabs(ref.B), 0.999f);
}

TEST(FitPlaneRansac, WideCloudsKeepThePlainLoopsWinner) {
  // Many tiles and super-tiles: a flat floor and a tilted roof crossing it
  // over 12 m, either one the larger, with points scattered through the box;
  // slabs of most candidates cross a few super-tiles only.
  SplitMix64 rng(7);
  auto uniform = [&](float lo, float hi) {
    return lo + (hi - lo) * float(rng.Below(1u << 24)) / float(1u << 24);
  };
  auto cloud = [&](int floorPoints, int roofPoints) {
    std::vector<Point3D> pts;
    for (int i = 0; i < floorPoints; ++i) {
      pts.push_back({uniform(0, 12000), uniform(-3, 3), uniform(0, 12000)});
    }
    for (int i = 0; i < roofPoints; ++i) {
      const float x = uniform(2000, 10000);
      pts.push_back({x, 0.25f * x - 1500.0f + uniform(-3, 3), uniform(1000, 11000)});
    }
    for (int i = 0; i < 15000; ++i) {
      pts.push_back({uniform(0, 12000), uniform(-500, 3000), uniform(0, 12000)});
    }
    return pts;
  };
  for (const auto& [floorPoints, roofPoints] : {std::pair{60000, 30000}, {25000, 70000}}) {
    const auto pts = cloud(floorPoints, roofPoints);
    int refInliers = 0;
    const Plane ref = referenceRansac(pts, 1500, 10.0f, &refInliers);
    for (int threads : {1, 2, 7, 0}) {
      SetAnalysisThreads(threads);
      RansacStats st;
      EXPECT_EQ(fitPlaneRansacStats(pts, 1500, 10.0f, &st), ref)
          << floorPoints << " floor points, " << threads << " threads";
      EXPECT_EQ(st.bestInliers, refInliers);
    }
    SetAnalysisThreads(0);
    // The larger surface wins.
    EXPECT_EQ(std::fabs(ref.B) > 0.99f, floorPoints > roofPoints) << floorPoints;
  }
}

TEST(FitPlaneRansac, DegenerateInputs) {
  EXPECT_EQ(fitPlaneRansac({}, 10, 10), (Plane{0, 0, 1, 0}));
  EXPECT_EQ(fitPlaneRansac(std::vector<Point3D>(99), 10, 10), (Plane{0, 0, 1, 0}));
  // Points on one line never give a candidate.
  RansacStats st;
  EXPECT_EQ(fitPlaneRansacStats(testtools::MakeLine(500, 2), 50, 10, &st), (Plane{0, 0, 0, 0}));
  EXPECT_EQ(st.bestInliers, -1);
  EXPECT_EQ(st.candidates, 0);
  // Zero iterations score nothing either.
  EXPECT_EQ(fitPlaneRansac(testtools::MakePlane(500, 0, 1), 0, 10), (Plane{0, 0, 0, 0}));
}

TEST(FitPlaneRansac, FarFromTheOriginFitsAsWell) {
  // A tilted plane 10 km away: the fit still finds it.
  std::vector<Point3D> pts;
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) {
      const float x = 1e4f + 20.0f * i, z = 1e4f + 20.0f * j;
      pts.push_back({x, 0.1f * x + 500.0f, z});
    }
  }
  RansacStats st;
  const Plane p = fitPlaneRansacStats(pts, 100, 1.0f, &st);
  EXPECT_EQ(st.bestInliers, 10000);
  EXPECT_NEAR(std::fabs(p.A / p.B), 0.1f, 1e-4f);
}

TEST(FitLevelPlane, EmptySceneFallsBackAndKeepsRectangles) {
  Scene s = NewScene();
  s.RectDeck.HalfW = 7;  // a rectangle from an earlier analysis
  AnalyzeHeightSpectrum(s);
  fitGroundPlane(s);
  EXPECT_EQ(fitDeckPlane(s), 0.0f);
  EXPECT_EQ(s.PlaneGround, (Plane{0, 0, 1, 0}));
  EXPECT_EQ(s.PlaneDeck, (Plane{0, 0, 1, 0}));
  EXPECT_TRUE(s.DotsGround.empty());
  EXPECT_TRUE(s.DotsDeck.empty());
  EXPECT_EQ(s.RectDeck.HalfW, 7.0f);
}

// The lines `f` logs, without their time stamps.
template <typename F>
std::vector<std::string> loggedBy(F&& f) {
  std::vector<std::string> lines;
  std::mutex mu;
  const size_t stamp = common::Logger::Get().Stamp().size();
  common::Logger::Get().SetSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line.substr(std::min(stamp, line.size())));
  });
  f();
  common::Logger::Get().SetSink(nullptr);
  return lines;
}

// The level fits of two scenes are the same to the bit.
void expectSameLevels(const Scene& a, const Scene& b, int threads) {
  EXPECT_EQ(a.PlaneGround, b.PlaneGround) << threads;
  EXPECT_EQ(a.PlaneDeck, b.PlaneDeck) << threads;
  EXPECT_EQ(a.DotsGround, b.DotsGround) << threads;
  EXPECT_EQ(a.DotsDeck, b.DotsDeck) << threads;
  EXPECT_EQ(a.RectGround.Vertices(), b.RectGround.Vertices()) << threads;
  EXPECT_EQ(a.RectDeck.Vertices(), b.RectDeck.Vertices()) << threads;
}

std::vector<std::string> analysisLog(Scene& s) {
  return loggedBy([&] { EXPECT_TRUE(AnalyzeTruckBed(s)); });
}

TEST(Analysis, GroundAndDeckSideBySideAsOneAfterTheOther) {
  testtools::TruckSpec spec;
  spec.points = 200000;
  spec.yawDeg = 4;
  Scene one = NewScene();
  one.Dots = testtools::MakeTruckCloud(spec);
  AnalyzeHeightSpectrum(one);
  for (int threads : {1, 0}) {
    SetAnalysisThreads(threads);
    Scene both = one;
    float yawOne = 0, yawBoth = 0;
    const auto sequential = loggedBy([&] {
      fitGroundPlane(one);
      yawOne = fitDeckPlane(one);
    });
    EXPECT_EQ(loggedBy([&] { yawBoth = fitGroundAndDeckPlanes(both); }), sequential) << threads;
    EXPECT_EQ(yawBoth, yawOne) << threads;
    expectSameLevels(both, one, threads);
  }
  SetAnalysisThreads(0);
}

TEST(Analysis, SameCloudTwiceIsBitIdentical) {
  // Large enough that every stage splits: the cloud passes, the plane fits'
  // candidates, the growth's layers. On one thread the ground and deck fits
  // run one after the other; on more they run side by side, and must still
  // log the same lines in the same order.
  testtools::TruckSpec spec;
  spec.points = 300000;
  spec.yawDeg = -3;
  auto pts = testtools::MakeTruckCloud(spec);
  Scene a = NewScene();
  a.Dots = pts;
  SetAnalysisThreads(1);
  const std::vector<std::string> log = analysisLog(a);
  ASSERT_FALSE(a.DotsDeck.empty());
  for (int threads : {0, 4, 7}) {
    Scene b = NewScene();
    b.Dots = pts;
    SetAnalysisThreads(threads);
    EXPECT_EQ(analysisLog(b), log) << threads;
    expectSameLevels(a, b, threads);
    EXPECT_EQ(a.ProcessResult, b.ProcessResult) << threads;
  }
  SetAnalysisThreads(0);
}

TEST(RotateScene, AxesAndRefusals) {
  Scene s = NewScene();
  EXPECT_TRUE(RotateScene(s, 'q', 10));  // an empty cloud: success whatever the axis
  s.Dots = {{1000, 0, 0}};
  s.DotsChanged();
  EXPECT_FALSE(RotateScene(s, 'q', 90));
  EXPECT_FALSE(RotateScene(s, 'y', NAN));
  EXPECT_EQ(s.Dots[0], (Point3D{1000, 0, 0}));
  ASSERT_TRUE(RotateScene(s, 'Y', 90));
  EXPECT_NEAR(s.Dots[0].Z, -1000, 1e-3);
  EXPECT_FALSE(s.HeightSpectrum.empty());
}

}  // namespace
}  // namespace vantor
