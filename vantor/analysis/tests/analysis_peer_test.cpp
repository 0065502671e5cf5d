// The plane, region and rectangle against an outside implementation on the
// same points: Open3D's segment_plane and DBSCAN, and a numpy brute-force
// minimum-area rectangle (tests/tools/reference_geometry.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "libcommon/testing/test_support.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/analysis/analysis.h"
#include "vantor/analysis/region.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;

// Runs the reference script; skips the test when Python or its modules are
// missing.
nlohmann::json reference(const std::vector<std::string>& args, bool* skipped) {
  ChildProcess::Options o;
  o.args = {std::string(getenv("SOURCE_DIR") ? getenv("SOURCE_DIR") : ".") +
            "/tests/tools/reference_geometry.py"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  ChildProcess p("/usr/bin/python3", o);
  auto line = p.ReadLine(std::chrono::seconds(120));
  auto st = p.Wait(std::chrono::seconds(10));
  *skipped = !st || *st == 3 || !line;
  if (*skipped) return {};
  return nlohmann::json::parse(*line, nullptr, false);
}

std::vector<Point3D> deckBand(int points, float yaw) {
  testtools::TruckSpec s;
  s.points = points;
  s.yawDeg = yaw;
  std::vector<Point3D> band;
  for (const auto& p : testtools::MakeTruckCloud(s)) {
    if (IsPointInBox(p) && std::fabs(p.Y - s.FloorY()) < 250) band.push_back(p);
  }
  return band;
}

TEST(ReferenceGeometry, PlaneAgreesWithOpen3d) {
  TempDir d;
  const auto band = deckBand(150000, 6);
  ASSERT_TRUE(testtools::WriteBinaryPcd(d.File("band.pcd"), band));
  const int k = int(band.size()) / 100;
  RansacStats st;
  const Plane ours = fitPlaneRansacStats(band, k, 10, &st);
  bool skipped = false;
  auto ref = reference({"plane", d.File("band.pcd"), "10", std::to_string(k)}, &skipped);
  if (skipped) GTEST_SKIP() << "python3-open3d not installed";
  const auto& m = ref["plane"];
  const double dot =
      ours.A * m[0].get<double>() + ours.B * m[1].get<double>() + ours.C * m[2].get<double>();
  // Both find the floor: normals within 0.3 degrees (either sign), and
  // inlier counts within 3 % (Open3D refines its best model by least squares).
  EXPECT_GT(std::fabs(dot), std::cos(0.3 * M_PI / 180));
  const double offset = dot > 0 ? ours.D - m[3].get<double>() : ours.D + m[3].get<double>();
  EXPECT_LT(std::fabs(offset), 5);
  EXPECT_NEAR(st.bestInliers, ref["inliers"].get<double>(), 0.03 * st.bestInliers);
}

TEST(ReferenceGeometry, RegionAndRectangleAgree) {
  TempDir d;
  // The floor's refit set: the deck plus the wall bottoms within 15 mm.
  std::vector<Point3D> set;
  for (const auto& p : deckBand(40000, -8)) {
    if (std::fabs(p.Y + 200) < 15) set.push_back(p);
  }
  // A separate patch that must not join the region.
  for (int i = 0; i < 300; ++i)
    set.push_back({3500.0f + float(i % 20) * 10, -200, float(i / 20) * 10});
  ASSERT_TRUE(testtools::WriteBinaryPcd(d.File("set.pcd"), set));
  const int seed = centroidNearest(set);
  const auto region = regionGrowFast(set, seed, 200);

  bool skipped = false;
  auto ref = reference({"region", d.File("set.pcd"), std::to_string(seed), "200"}, &skipped);
  if (!skipped) {
    std::map<std::tuple<float, float, float>, int> index;
    for (size_t i = 0; i < set.size(); ++i) index[{set[i].X, set[i].Y, set[i].Z}] = int(i);
    std::vector<int> ours;
    for (const auto& p : region) ours.push_back(index[{p.X, p.Y, p.Z}]);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, ref["indices"].get<std::vector<int>>());
    EXPECT_LT(ours.back(), int(set.size()) - 300);  // the patch stays apart
  }

  // The rectangle, on at most 8000 points so both use every point.
  std::vector<Point3D> sample(region.begin(),
                              region.begin() + std::min<size_t>(8000, region.size()));
  ASSERT_TRUE(testtools::WriteBinaryPcd(d.File("region.pcd"), sample));
  const OrientedBox box = orientedBoundingBox(sample, Plane{0, 1, 0, 200});
  auto rect = reference({"rect", d.File("region.pcd")}, &skipped);
  if (skipped) GTEST_SKIP() << "python3 with numpy not installed";
  EXPECT_NEAR(2 * box.rect.HalfW, rect["length"].get<double>(), 0.5);
  EXPECT_NEAR(2 * box.rect.HalfH, rect["width"].get<double>(), 0.5);
  EXPECT_NEAR(box.yawDeg, rect["yaw"].get<double>(), 0.01);
  EXPECT_NEAR(box.rect.Center.X, rect["cx"].get<double>(), 0.5);
  EXPECT_NEAR(box.rect.Center.Z, rect["cz"].get<double>(), 0.5);
}

}  // namespace
}  // namespace vantor
