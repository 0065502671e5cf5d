// Region growing and the oriented bounding box.
#include "vantor/analysis/region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "tests/tools/truck_cloud.h"
#include "vantor/analysis/rng.h"

namespace vantor {
namespace {

// The growth exactly as described, without the unlinking shortcut: full
// cell lists, reached points skipped one by one.
std::vector<Point3D> literalGrow(const std::vector<Point3D>& pts, int seed, float radius) {
  const float inv = 1.0f / radius;
  auto cell = [&](const Point3D& p) {
    return std::array<int64_t, 3>{int64_t(std::floor(p.X * inv)), int64_t(std::floor(p.Y * inv)),
                                  int64_t(std::floor(p.Z * inv))};
  };
  auto key = [](int64_t x, int64_t y, int64_t z) {
    return (uint64_t(x) * 73856093ull) ^ (uint64_t(y) * 19349663ull) ^ (uint64_t(z) * 83492791ull);
  };
  std::map<uint64_t, std::vector<int>> lists;
  for (size_t i = 0; i < pts.size(); ++i) {
    auto c = cell(pts[i]);
    lists[key(c[0], c[1], c[2])].push_back(int(i));
  }
  std::vector<char> seen(pts.size(), 0);
  std::vector<int> q{seed};
  seen[seed] = 1;
  for (size_t h = 0; h < q.size(); ++h) {
    const Point3D p = pts[q[h]];
    auto c = cell(p);
    for (int i = -1; i <= 1; ++i)
      for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k) {
          auto it = lists.find(key(c[0] + i, c[1] + j, c[2] + k));
          if (it == lists.end()) continue;
          for (int idx : it->second) {
            if (seen[idx]) continue;
            const float dx = pts[idx].X - p.X, dy = pts[idx].Y - p.Y, dz = pts[idx].Z - p.Z;
            if (dx * dx + dy * dy + dz * dz <= radius * radius) {
              seen[idx] = 1;
              q.push_back(idx);
            }
          }
        }
  }
  std::vector<Point3D> out;
  for (int i : q) out.push_back(pts[i]);
  return out;
}

TEST(RegionGrowFast, KeepsTheBreadthFirstOrderOfTheLiteralAlgorithm) {
  testtools::TruckSpec spec;
  spec.points = 40000;
  spec.yawDeg = -12;
  auto pts = testtools::MakeTruckCloud(spec);
  for (int seed : {0, 17, 39999}) {
    EXPECT_EQ(regionGrowFast(pts, seed, 200), literalGrow(pts, seed, 200)) << seed;
  }
  // A small radius splits the sparse cloud into many regions.
  EXPECT_EQ(regionGrowFast(pts, 5, 30), literalGrow(pts, 5, 30));
}

TEST(RegionGrowFast, EveryThreadCountKeepsTheOrder) {
  // Layers wide enough to be shared out, a thin piece (the walls at a small
  // radius) and a chain of single points, one layer each.
  testtools::TruckSpec spec;
  spec.points = 60000;
  spec.yawDeg = 23;
  auto pts = testtools::MakeTruckCloud(spec);
  std::vector<Point3D> chain;
  for (int i = 0; i < 3000; ++i) chain.push_back({float(i) * 199.0f, float(i % 7), 0});
  struct Case {
    const std::vector<Point3D>* points;
    int seed;
    float radius;
  };
  for (const Case& c : {Case{&pts, 123, 200}, Case{&pts, 59999, 45}, Case{&chain, 1500, 200}}) {
    const auto want = literalGrow(*c.points, c.seed, c.radius);
    for (int threads : {1, 2, 3, 8}) {
      EXPECT_EQ(regionGrowQuiet(*c.points, c.seed, c.radius, threads).region, want)
          << threads << " threads, radius " << c.radius;
    }
  }
}

TEST(RegionGrowFast, WideLayersKeepTheOrderOnEveryThreadCount) {
  // A dense patch: layers of tens of thousands of points, put in order by
  // all threads; the plain growth over cell lists gives the order to keep.
  SplitMix64 rng(3);
  auto uniform = [&](float lo, float hi) {
    return lo + (hi - lo) * float(rng.Below(1u << 24)) / float(1u << 24);
  };
  std::vector<Point3D> pts;
  for (int i = 0; i < 150000; ++i) {
    pts.push_back({uniform(-1000, 1000), uniform(-5, 5), uniform(-1000, 1000)});
  }
  const int seed = 4321;
  std::vector<int> order;
  CellGrid(pts, 200).Grow(seed, order);
  std::vector<Point3D> want;
  for (int i : order) want.push_back(pts[i]);
  ASSERT_EQ(want.size(), pts.size());
  const int all = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {1, 2, 7, all}) {
    EXPECT_EQ(regionGrowQuiet(pts, seed, 200, threads).region, want) << threads << " threads";
  }
}

TEST(RegionGrowFast, EdgeCases) {
  const std::vector<Point3D> two{{0, 0, 0}, {200, 0, 0}};
  EXPECT_EQ(regionGrowFast(two, 0, 200).size(), 2u);  // exactly the radius: connected
  const std::vector<Point3D> apart{{0, 0, 0}, {200.01f, 0, 0}};
  EXPECT_EQ(regionGrowFast(apart, 0, 200).size(), 1u);
  // Bad arguments give the input unchanged.
  EXPECT_EQ(regionGrowFast(apart, 2, 200), apart);
  EXPECT_EQ(regionGrowFast(apart, -1, 200), apart);
  EXPECT_EQ(regionGrowFast(apart, 0, 0), apart);
  EXPECT_TRUE(regionGrowFast({}, 0, 200).empty());
  // Non-finite coordinates never join a region and never crash.
  std::vector<Point3D> odd{{0, 0, 0}, {NAN, 0, 0}, {INFINITY, 0, 0}, {1e30f, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(regionGrowFast(odd, 0, 5).size(), 2u);
}

std::vector<Point3D> filledRect(float length, float width, float yawDeg, float cx, float cz, int n,
                                uint64_t seed) {
  SplitMix64 r(seed);
  auto u = [&] { return double(r.Next() >> 11) / 9007199254740992.0; };
  const double yaw = yawDeg * M_PI / 180;
  std::vector<Point3D> pts;
  for (int i = 0; i < n; ++i) {
    const double a = (u() - 0.5) * length, b = (u() - 0.5) * width;
    pts.push_back({float(cx + a * std::sin(yaw) - b * std::cos(yaw)), 100.0f,
                   float(cz + a * std::cos(yaw) + b * std::sin(yaw))});
  }
  return pts;
}

TEST(OrientedBoundingBox, RectanglesTurnedEitherWay) {
  for (float yaw : {10.0f, -10.0f, 0.0f, 45.0f, 89.0f}) {
    auto pts = filledRect(12000, 2500, yaw, 300, -700, 7000, 9);
    OrientedBox box = orientedBoundingBox(pts, Plane{0, 1, 0, -100});
    // Random fill: the extreme samples lie within a few mm of the edges.
    EXPECT_NEAR(2 * box.rect.HalfW, 12000, 25) << yaw;
    EXPECT_NEAR(2 * box.rect.HalfH, 2500, 25) << yaw;
    EXPECT_NEAR(box.yawDeg, yaw, 0.2) << yaw;
    EXPECT_NEAR(box.rect.Center.X, 300, 15) << yaw;
    EXPECT_NEAR(box.rect.Center.Z, -700, 15) << yaw;
    EXPECT_FLOAT_EQ(box.rect.Center.Y, 100);
    EXPECT_TRUE(box.rect.IsValid());
    EXPECT_FLOAT_EQ(box.rect.DirV.X, -box.rect.DirU.Z);
    EXPECT_FLOAT_EQ(box.rect.DirV.Z, box.rect.DirU.X);
  }
}

TEST(OrientedBoundingBox, HandCheckedAndDegenerate) {
  // The corners of a 1000 x 400 rectangle along X with one point inside.
  std::vector<Point3D> corners{{0, 5, 0}, {1000, 5, 0}, {1000, 5, 400}, {0, 5, 400}, {500, 5, 200}};
  OrientedBox b = orientedBoundingBox(corners, Plane{0, 0, 1, 0});  // B = 0: mean Y
  EXPECT_FLOAT_EQ(b.rect.HalfW, 500);
  EXPECT_FLOAT_EQ(b.rect.HalfH, 200);
  EXPECT_FLOAT_EQ(b.rect.Center.X, 500);
  EXPECT_FLOAT_EQ(b.rect.Center.Z, 200);
  EXPECT_FLOAT_EQ(b.rect.Center.Y, 5);
  EXPECT_FLOAT_EQ(std::fabs(b.rect.DirU.X), 1);
  EXPECT_FLOAT_EQ(std::fabs(b.yawDeg), 90);

  // Too small a footprint: the zero-size rectangle, not valid.
  std::vector<Point3D> small{{0, 0, 0}, {150, 0, 0}, {150, 0, 150}, {0, 0, 150}};
  OrientedBox z = orientedBoundingBox(small, Plane{0, 1, 0, 0});
  EXPECT_FALSE(z.rect.IsValid());
  EXPECT_EQ(z.rect.HalfW, 0);
  EXPECT_EQ(z.rect.DirU, (Point3D{0, 0, 1}));
  EXPECT_EQ(z.yawDeg, 0);

  // Fewer than 4 points, or all on one line: the default rectangle.
  EXPECT_EQ(orientedBoundingBox({{0, 0, 0}, {1000, 0, 0}, {0, 0, 1000}}, Plane{}).rect.DirV,
            (Point3D{0, 1, 0}));
  std::vector<Point3D> line;
  for (int i = 0; i < 50; ++i) line.push_back({float(i * 100), 0, float(i * 50)});
  EXPECT_EQ(orientedBoundingBox(line, Plane{}).rect.DirV, (Point3D{0, 1, 0}));
}

}  // namespace
}  // namespace vantor
