// Ground marker detection: circle fit, cluster tests and synthetic scans.
#include "vantor/analysis/marker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/tools/truck_cloud.h"

namespace vantor {
namespace {

// Spaces n points at equal angles on a circle in the XZ plane, all at height y. A non-zero wobble
// moves odd points out and even points in by that amount, so with an even n the mean radius stays
// r.
std::vector<Point3D> ring(int n, float cx, float cz, float r, float y, float wobble = 0) {
  std::vector<Point3D> pts;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * M_PI * i / n;
    const float rr = r + (i % 2 ? wobble : -wobble);
    pts.push_back({float(cx + rr * std::cos(t)), y, float(cz + rr * std::sin(t))});
  }
  return pts;
}

TEST(FitCircleKasa, RingsAndFailures) {
  CircleFit f = fitCircleKasa(ring(200, 1000, -2000, 412.5f, 0));
  ASSERT_TRUE(f.ok);
  EXPECT_NEAR(f.cx, 1000, 1e-2);
  EXPECT_NEAR(f.cz, -2000, 1e-2);
  EXPECT_NEAR(f.radius, 412.5, 1e-2);
  EXPECT_NEAR(f.rmse, 0, 1e-2);
  // Two points do not determine a circle, so the fit must report failure instead of a radius.
  EXPECT_FALSE(fitCircleKasa({{0, 0, 0}, {1, 0, 1}}).ok);
  // Collinear points: the determinant vanishes.
  EXPECT_FALSE(fitCircleKasa({{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}).ok);
  // Far from the origin the centred sums keep their precision.
  CircleFit far = fitCircleKasa(ring(400, 3.0e5f, 3.0e5f, 400, 0));
  // At 3.0e5 neighbouring floats are 1/32 apart, so the ring's coordinates are already rounded
  // before the fit; hence a tolerance of 0.5 here instead of 0.01.
  ASSERT_TRUE(far.ok);
  EXPECT_NEAR(far.radius, 400, 0.5);
}

TEST(ClusterCandidatePoints, OrderAndRadius) {
  // The two pairs are interleaved on purpose: 0 and 100 belong together, as do 1000 and 1100,
  // while the gap of 900 between them exceeds the radius of 160. Clusters are expected in the
  // order of their first point, and the lone point at 5000 still counts as the third.
  std::vector<Point3D> pts{{0, 0, 0}, {1000, 0, 0}, {100, 0, 0}, {1100, 0, 0}, {5000, 0, 0}};
  auto c = clusterCandidatePoints(pts, 160);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::vector<Point3D>{{0, 0, 0}, {100, 0, 0}}));
  EXPECT_EQ(c[1], (std::vector<Point3D>{{1000, 0, 0}, {1100, 0, 0}}));
  EXPECT_EQ(clusterCandidatePoints(pts, 0).size(), 3u);  // 0 means 160
  EXPECT_TRUE(clusterCandidatePoints({}, 160).empty());
}

// Works on its own copy and scales about X = 0, so a ring centred there keeps its centre.
std::vector<Point3D> stretched(std::vector<Point3D> pts, float fx) {
  for (auto& p : pts) p.X *= fx;
  return pts;
}

// A scene holding only a flat ground and the given extra points.
Scene groundWith(const std::vector<Point3D>& extra) {
  Scene sc = NewScene();
  // The ground lies at Y = -1500; extra points need heights chosen relative to that.
  sc.Dots = testtools::MakePlane(30000, -1500, 11);
  sc.Dots.insert(sc.Dots.end(), extra.begin(), extra.end());
  return sc;
}

TEST(AnalyzeGroundMarker, ScoresAndClusterTests) {
  // A ring of 200 points, diameter 825, RMSE 0, lying 100 mm above the ground.
  Scene sc = groundWith(ring(200, 500, 2000, 412.5f, -1400));
  ASSERT_TRUE(AnalyzeGroundMarker(sc)) << sc.ProcessResult;
  EXPECT_EQ(sc.Marker.PointCount, 200);
  EXPECT_EQ(sc.Marker.SurfaceType, "ground");
  EXPECT_NEAR(sc.Marker.CenterX, 500, 0.1);
  EXPECT_NEAR(sc.Marker.CenterZ, 2000, 0.1);
  EXPECT_NEAR(sc.Marker.GroundY, -1500, 1);
  // The crane's axes are turned against the scene's: a centre near X 500, Z 2000 becomes about
  // (2000, -500).
  EXPECT_EQ(sc.Marker.CranePos.X, sc.Marker.CenterZ);
  EXPECT_EQ(sc.Marker.CranePos.Y, -sc.Marker.CenterX);
  // The raw value is in tenths, rounded to the nearest integer: 2000.04 gives 20000.
  EXPECT_EQ(sc.Marker.CranePosRaw[0], int32_t(std::lround(10 * sc.Marker.CranePos.X)));
  EXPECT_EQ(sc.ProcessResult, sc.Marker.Report);
  EXPECT_EQ(sc.Marker.Report, formatMarkerReport(sc.Marker));

  struct Reject {
    const char* name;
    std::vector<Point3D> pts;
  };
  std::vector<Point3D> arc;  // two quadrants only
  for (int i = 0; i <= 100; ++i) {
    // The angle runs from 0.01 to about 3.09, just short of pi, so Z stays positive and no point
    // slips into the other two quadrants.
    const double t = M_PI * i / 100 * 0.98 + 0.01;
    arc.push_back({float(400 * std::cos(t)), -1400, float(400 * std::sin(t))});
  }
  // Each shape spoils one property of a good ring: the radius of 100 gives a diameter of 200,
  // below the 350 minimum, and the stretched ring measures 2000 by 800.
  const Reject rejects[] = {
      {"14 points", ring(14, 0, 0, 400, -1400)},
      {"too small", ring(60, 0, 0, 100, -1400)},
      {"half circle", arc},
      {"elongated", stretched(ring(200, 0, 0, 400, -1400), 2.5f)},
  };
  for (const Reject& r : rejects) {
    Scene s = groundWith(r.pts);
    EXPECT_FALSE(AnalyzeGroundMarker(s)) << r.name;
    // Every rejection ends in this same message, so the case name is what tells failures apart.
    EXPECT_EQ(s.ProcessResult,
              "[Marker Failed] No cluster matched circular marker criteria (diameter 350~1300mm "
              "on ground or truck bed)")
        << r.name;
    EXPECT_FALSE(s.Marker.Valid);
  }
}

TEST(AnalyzeGroundMarker, FewPointsAndOffsetStripping) {
  Scene few = NewScene();
  // One point below the minimum of 30.
  few.Dots = testtools::MakeGarbage(29, 1);
  EXPECT_FALSE(AnalyzeGroundMarker(few));
  EXPECT_EQ(few.ProcessResult, "[Marker Failed] Insufficient point cloud (<30 points)");

  Scene sc = groundWith(ring(200, 500, 2000, 412.5f, -1400));
  // Shifts the cloud and records the same shift in PointOffset. The analysis has to take it out
  // and reset it; otherwise the ground would come out at -1400.
  for (auto& p : sc.Dots) p.Y += 100;
  sc.PointOffset = {0, 100, 0};
  ASSERT_TRUE(AnalyzeGroundMarker(sc));
  EXPECT_EQ(sc.PointOffset, (Point3D{0, 0, 0}));
  EXPECT_NEAR(sc.Marker.GroundY, -1500, 1);
}

// Tolerances: the tyre's points lie between the inner rim (340 mm) and the
// outer wall (400 mm), so the fitted diameter sits 0-60 mm inside the outer
// diameter; the centre is within 20 mm with 5 mm noise.
TEST(AnalyzeGroundMarker, SyntheticTyreOnGroundAndOnBed) {
  for (bool onBed : {false, true}) {
    testtools::TruckSpec s;
    s.points = 150000;
    s.yawDeg = 3;
    s.marker = true;
    s.markerOnBed = onBed;
    s.markerX = onBed ? 200 : 2400;
    s.markerZ = onBed ? -1000 : 9000;
    Scene sc = NewScene();
    sc.Dots = testtools::MakeTruckCloud(s);
    ASSERT_TRUE(AnalyzeGroundMarker(sc)) << onBed << "\n" << sc.ProcessResult;
    const MarkerResult& m = sc.Marker;
    EXPECT_EQ(m.SurfaceType, onBed ? "truck_bed" : "ground");
    EXPECT_NEAR(m.CenterX, s.markerX, 20);
    EXPECT_NEAR(m.CenterZ, s.markerZ, 20);
    // Centres the check on the middle of the 0-60 mm range and leaves 10 mm beyond either end: a
    // diameter of 800 accepts fits from 730 to 810.
    EXPECT_NEAR(2 * m.Radius, s.markerDiameter - 30, 40);
    // GroundY stays the ground's height even when the marker lies on the bed; SurfaceY carries the
    // bed's.
    EXPECT_NEAR(m.GroundY, s.groundY, 10);
    if (onBed) {
      EXPECT_NEAR(m.SurfaceY, s.FloorY(), 10);
      EXPECT_NE(m.Report.find("Resting Surface: "), std::string::npos);
    }
  }
}

TEST(FormatMarkerReport, GroundAndBed) {
  MarkerResult m;
  m.SurfaceType = "ground";
  m.Radius = 400;
  std::string g = formatMarkerReport(m);
  EXPECT_NE(g.find("Surface Type   : Ground (地面)\n"), std::string::npos);
  EXPECT_EQ(g.find("Resting Surface"), std::string::npos);
  EXPECT_NE(g.find("Estimated Diam : 800.0 mm (Radius: 400.0 mm)\n"), std::string::npos);
  // The closing rule must be the very end of the report, without a trailing newline.
  EXPECT_EQ(g.substr(g.size() - 66), std::string(66, '='));
  m.SurfaceType = "truck_bed";
  m.SurfaceY = -200;
  std::string b = formatMarkerReport(m);
  EXPECT_NE(b.find("Surface Type   : Truck Bed (车厢底板)\n"), std::string::npos);
  EXPECT_NE(b.find("Resting Surface: -200.0 mm (Truck Bed)\n"), std::string::npos);
}

}  // namespace
}  // namespace vantor
