// Truck bed measurement on synthetic clouds with known truth.
#include "vantor/analysis/truck_bed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/tools/truck_cloud.h"
#include "vantor/analysis/analysis.h"

namespace vantor {
namespace {

// One synthetic truck and the head direction expected for it. Lengths are in mm and yaw in
// degrees; floorH counts up from the ground and fenceH up from the floor.
struct BedCase {
  const char* name;
  float yaw, cx, cz, length, width, groundY, floorH, fenceH;
  bool cab, cabAtPlusZ;
  const char* head;
};

// Tolerances, from the generator's truth:
// - length/width 40 mm: the deck region's extreme points carry 5 mm noise per
//   axis (up to ~3 sigma each side) and the box samples every n/4000-th point;
// - floor and ground levels 10 mm: the levels are whole-mm histogram peaks of
//   points with 5 mm noise;
// - rail top 25 mm: the 97th percentile of the wall points lies in the noisy
//   band of the rail tops;
// - yaw 0.3 deg: 40 mm over a 9-12 m bed is 0.25 deg;
// - centre 30 mm: half of the size tolerance plus the noise.
TEST(AnalyzeTruckBed, MeasuresSyntheticBeds) {
  // The rows vary the sign of the yaw, the offset of the centre and the end with the cab. A row
  // without a cab expects "unknown", since neither end should then lead by the 25 points of score
  // that detectTruckHead asks for.
  const BedCase cases[] = {
      {"straight, cab +Z", 0, 0, 0, 12000, 2400, -1500, 1300, 1500, true, true, "positive"},
      {"turned 10, cab -Z", 10, 400, 1500, 9000, 2300, -1200, 1100, 1200, true, false, "negative"},
      {"turned -10, cab +Z", -10, -300, -900, 11000, 2500, -1800, 1400, 1800, true, true,
       "positive"},
      {"no cab", 4, 0, 500, 10000, 2400, -1500, 1250, 1400, false, true, "unknown"},
  };
  for (const BedCase& c : cases) {
    testtools::TruckSpec s;
    s.points = 120000;
    s.yawDeg = c.yaw;
    s.centerX = c.cx;
    s.centerZ = c.cz;
    s.length = c.length;
    s.width = c.width;
    s.groundY = c.groundY;
    s.floorHeight = c.floorH;
    s.fenceHeight = c.fenceH;
    s.cab = c.cab;
    s.cabAtPlusZ = c.cabAtPlusZ;
    Scene sc = NewScene();
    sc.Dots = testtools::MakeTruckCloud(s);
    // A failed analysis leaves the fields of an empty result, so the test stops here rather than
    // compare them. The printed ProcessResult then holds the reason.
    ASSERT_TRUE(AnalyzeTruckBed(sc)) << c.name << "\n" << sc.ProcessResult;
    const TruckResult& t = sc.Truck;
    EXPECT_NEAR(t.Length, c.length, 40) << c.name;
    EXPECT_NEAR(t.Width, c.width, 40) << c.name;
    EXPECT_NEAR(t.GroundY, c.groundY, 10) << c.name;
    EXPECT_NEAR(t.FloorY, s.FloorY(), 10) << c.name;
    // This is the difference of two levels, each with its own error, so the tolerance is wider
    // than the 10 mm of either.
    EXPECT_NEAR(t.HeightAboveGround, c.floorH, 15) << c.name;
    EXPECT_NEAR(t.RailTopY, s.RailTopY(), 25) << c.name;
    EXPECT_NEAR(t.Depth, c.fenceH, 30) << c.name;
    EXPECT_NEAR(t.YawDeg, c.yaw, 0.3) << c.name;
    EXPECT_NEAR(t.Center.X, c.cx, 30) << c.name;
    EXPECT_NEAR(t.Center.Z, c.cz, 30) << c.name;
    EXPECT_NEAR(t.Center.Y, s.FloorY(), 10) << c.name;
    EXPECT_EQ(t.HeadDir, c.head) << c.name;
    // The analysis replaces the spectrum's cut-off in the scene with the measured rail top, its
    // fraction cut off by the conversion to int.
    EXPECT_EQ(sc.RailTop, int(t.RailTopY)) << c.name;
    for (int k = 0; k < 4; ++k) {
      // Exact comparison holds here: the top corners take the rail top and the bottom corners' X
      // without any arithmetic.
      EXPECT_EQ(t.CornersTop[k].Y, t.RailTopY);
      EXPECT_EQ(t.CornersTop[k].X, t.CornersBottom[k].X);
    }
    EXPECT_EQ(sc.ProcessResult, formatTruckReport(t));
  }
}

TEST(AnalyzeTruckBed, DegenerateCloudsFailWithTheirTexts) {
  const std::string few = "[Failed] Insufficient point cloud (<100 points)";
  const std::string noDeck = "[Failed] Failed to fit truck deck rectangle";
  struct Case {
    const char* name;
    std::vector<Point3D> pts;
    std::string text;
  };
  // The rows of 99 and 100 points pin the count check: 99 fail it, while 100 pass and reach the
  // rectangle fit, which then finds no deck. The remaining rows have enough points but no truck
  // bed in them.
  const Case cases[] = {
      {"empty", {}, few},
      {"99 points", testtools::MakeGarbage(99, 1), few},
      {"100 points", testtools::MakeGarbage(100, 1), noDeck},
      {"garbage", testtools::MakeGarbage(5000, 2), noDeck},
      {"one plane", testtools::MakePlane(20000, -1500, 3), noDeck},
      {"one line", testtools::MakeLine(5000, 4), noDeck},
      {"one point many times", std::vector<Point3D>(500, Point3D{1, 2, 3}), noDeck},
  };
  for (const Case& c : cases) {
    Scene sc = NewScene();
    sc.Dots = c.pts;
    EXPECT_FALSE(AnalyzeTruckBed(sc)) << c.name;
    EXPECT_EQ(sc.ProcessResult, c.text) << c.name;
    EXPECT_FALSE(sc.Truck.Valid) << c.name;
    // The result is reset before the count check, so even the empty cloud leaves the default floor
    // plane, whose B is 1.
    EXPECT_EQ(sc.Truck.FloorPlane.B, 1) << c.name;
  }
}

// The first analysis has to succeed, so that the scene holds a valid deck rectangle which the
// second one could wrongly pick up.
TEST(AnalyzeTruckBed, ReanalysisNeverReusesAnOldRectangle) {
  testtools::TruckSpec s;
  s.points = 60000;
  Scene sc = NewScene();
  sc.Dots = testtools::MakeTruckCloud(s);
  ASSERT_TRUE(AnalyzeTruckBed(sc));
  // New points on which the deck fit finds nothing at all.
  std::vector<Point3D> plane;
  // A level grid of 200 by 50 points, 40 mm apart, at Y -1500. Its 10000 points pass the count
  // check, so the failure must come from the fit.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 50; ++j)
      plane.push_back({float(j * 40 - 1000), -1500, float(1000 + i * 40)});
  }
  sc.Dots = plane;
  EXPECT_FALSE(AnalyzeTruckBed(sc));
  EXPECT_EQ(sc.ProcessResult, "[Failed] Failed to fit truck deck rectangle");
  EXPECT_FALSE(sc.RectDeck.IsValid());
}

TEST(TrimmedPercentile, Values) {
  // Ten values at 0.97 give place 9, the last one. The window of two places to each side is cut to
  // 7..9, so the result is the mean of 8, 9 and 10.
  EXPECT_FLOAT_EQ(trimmedPercentile({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.97f), 9.0f);
  EXPECT_FLOAT_EQ(trimmedPercentile({42}, 0.97f), 42.0f);
  EXPECT_FLOAT_EQ(trimmedPercentile({}, 0.5f), 0.0f);
  // Place 5 has two neighbours on both sides here, so the full window 3..7 is averaged: 4, 5, 6, 7
  // and 8 give 6.
  EXPECT_FLOAT_EQ(trimmedPercentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5f), 6.0f);
}

// The value is the mean of five places of the sorted order, to the bit,
// whatever the order and the repeats of the input.
TEST(TrimmedPercentile, SameAsTheMeanOverTheSortedValues) {
  // The seed is fixed, so a failing case comes back on the next run.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of a generator modulo a power of two repeat after short periods, so the lowest
    // eight are dropped.
    return seed >> 8;
  };
  // Sizes up to 5 cut the window at one end or both, and the large ones make the selection work on
  // long lists with many equal values.
  for (int n : {1, 2, 3, 5, 6, 7, 100, 1001, 20000}) {
    std::vector<float> v(n);
    for (float& x : v) x = float(next() % 997) * 0.25f;  // plenty of repeats
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (float p : {0.0f, 0.5f, 0.9f, 0.96f, 0.97f, 1.0f}) {
      // At p = 1 the product is n itself, one past the last place, so it has to be clamped.
      int k = std::clamp(int(float(n) * p), 0, n - 1);
      const int lo = std::max(k - 2, 0), hi = std::min(k + 2, n - 1);
      float sum = 0;
      for (int i = lo; i <= hi; ++i) sum += sorted[i];
      // Bit equality is a fair demand: the values are quarters below 250, and sums of five of them
      // are exact in float. A difference would mean that other places were chosen.
      EXPECT_EQ(trimmedPercentile(v, p), sum / float(hi - lo + 1)) << "n=" << n << " p=" << p;
    }
  }
}

// A bed 10000 mm long and 2400 mm wide at the origin, its length along scene Z. A point's distance
// along the bed is therefore |Z| and across it |X|.
Rect3D bedRect() {
  Rect3D r;
  r.Center = {0, 0, 0};
  r.DirU = {0, 0, 1};
  r.DirV = {-1, 0, 0};
  r.HalfW = 5000;
  r.HalfH = 1200;
  return r;
}

TEST(CalculateRailTop, RuleOrder) {
  Scene sc = NewScene();
  const Rect3D r = bedRect();
  // X = 1150 lies within 350 mm of the side at 1200, and Z stays below 200, so these points count
  // as side wall and not as end wall.
  auto addSide = [&](int n, float y) {
    for (int i = 0; i < n; ++i) sc.Dots.push_back({1150, y, float(i * 10)});
  };
  // Z = 4900 lies near the end at 5000, while X stays below 300, far from the sides. These points
  // count as end wall.
  auto addEnd = [&](int n, float y) {
    for (int i = 0; i < n; ++i) sc.Dots.push_back({float(i * 10), y, 4900});
  };
  addSide(20, 1000);
  addEnd(30, 2000);
  EXPECT_FLOAT_EQ(calculateRailTop(sc, r, 0), 1000);  // 20 side points: side rule
  sc.Dots.clear();
  addSide(19, 1000);
  addEnd(30, 2000);
  // With 19 side points the side rule just fails. Place 47 of the 49 sorted wall heights lies
  // among the thirty at 2000, and so does its window 45..48.
  EXPECT_FLOAT_EQ(calculateRailTop(sc, r, 0), 2000);  // perimeter rule over 49 wall points
  sc.Dots.clear();
  addEnd(6, 1500);
  // Six points are too few for the rules that ask for 20, but enough for the sparse rule, which
  // asks for five.
  EXPECT_FLOAT_EQ(calculateRailTop(sc, r, 0), 1500);  // sparse walls
  sc.Dots.clear();
  sc.RailTop = 900;
  EXPECT_FLOAT_EQ(calculateRailTop(sc, r, 0), 900);  // spectrum cut-off
  sc.RailTop = 300;
  // A cut-off of 300 is not more than 400 above the floor at 0, so it is ignored and the default
  // of floor + 1200 applies.
  EXPECT_FLOAT_EQ(calculateRailTop(sc, r, 0), 1200);  // default
  // Without a valid rectangle the points are not looked at. The cut-off of 300 is below 100 + 400,
  // which leaves 100 + 1200.
  EXPECT_FLOAT_EQ(calculateRailTop(sc, Rect3D::Cleared(), 100), 1300);
}

TEST(DetectTruckHead, ScoreDifferenceOf25Decides) {
  // At Y -100 the points pass the lower cab limit of -200 but miss the +200 that earns extra
  // weight. Being below the floor they add no end height either, so the score is exactly n, and 24
  // and 25 lie on both sides of the threshold.
  for (int n : {24, 25}) {
    Scene sc = NewScene();
    // Cab-zone points beyond the -Z end, low enough to count only once each.
    for (int i = 0; i < n; ++i) sc.Dots.push_back({float(i), -100, -6000});
    HeadDetection h = detectTruckHead(sc, bedRect(), -1300, 0, 1500);
    EXPECT_EQ(h.dir, n == 25 ? "negative" : "unknown");
    EXPECT_EQ(h.negCabPoints, n);
    EXPECT_EQ(h.posCabPoints, 0);
  }
  Scene none = NewScene();
  EXPECT_EQ(detectTruckHead(none, Rect3D::Cleared(), 0, 0, 0).dir, "unknown");
}

TEST(DropTruckToGround, LowersTruckCargoAndPlanOnce) {
  Scene sc = NewScene();
  EXPECT_EQ(DropTruckToGround(sc).message, "no valid truck carriage detected");
  TruckResult& t = sc.Truck;
  t.Valid = true;
  // Floor -650 minus ground -1500 gives the drop of 850 that the expectations below rest on.
  t.GroundY = -1500;
  t.FloorY = -650;
  t.RailTopY = 850;
  t.HeightAboveGround = 850;
  t.RailTopAboveGround = 2350;
  t.Center = {0, -650, 0};
  t.TopCenter = {0, 850, 0};
  sc.RectDeck.Center.Y = -650;
  LoadingPlan plan;
  plan.Valid = true;
  plan.Steps.resize(2);
  plan.Steps[0].SpreaderVantorY = 100;
  sc.Cargo = std::make_shared<CargoPlan>();
  sc.Cargo->Valid = true;
  sc.Cargo->TruckFloorH = 850;
  sc.Cargo->TruckCenterVantor = {1, -650, 3};
  sc.Cargo->Cylinders.resize(1);
  sc.Cargo->Cylinders[0].Y = 0;
  sc.Cargo->LoadingPlan = plan;
  // Two separate plan objects must each go down by 850, from 100 to -750. Lowering one of them
  // twice would show as -1600.
  sc.Plan = std::make_shared<LoadingPlan>(plan);  // the scene's copy of the cargo's plan
  TruckDrop d = DropTruckToGround(sc);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.drop, 850);
  EXPECT_EQ(d.message,
            "Carriage dropped to ground: lowered by 850.0 mm (floor elevation now -1500.0 mm)");
  EXPECT_EQ(t.FloorY, -1500);
  EXPECT_EQ(t.RailTopY, 0);
  EXPECT_EQ(t.HeightAboveGround, 0);
  EXPECT_EQ(t.GroundY, -1500);
  EXPECT_EQ(t.Center.Y, -1500);
  EXPECT_EQ(sc.Deck, -1500);
  EXPECT_EQ(sc.RailTop, 0);
  EXPECT_EQ(sc.RectDeck.Center.Y, -1500);
  EXPECT_EQ(sc.Cargo->TruckFloorH, 0);
  EXPECT_EQ(sc.Cargo->TruckCenterVantor[1], -1500);
  EXPECT_EQ(sc.Cargo->Cylinders[0].Y, -850);
  EXPECT_EQ(sc.Cargo->LoadingPlan->Steps[0].SpreaderVantorY, -750);  // each lowered once
  EXPECT_EQ(sc.Plan->Steps[0].SpreaderVantorY, -750);
  EXPECT_EQ(sc.ProcessResult, formatTruckReport(t));
  // After the first drop the height is 0 and floor and ground are equal, so the fallback
  // difference is 0 as well and the call refuses.
  TruckDrop again = DropTruckToGround(sc);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message,
            "carriage floor is already on or below ground level (HeightAboveGround: 0.0 mm)");
}

TEST(FormatTruckReport, LinesAndSigns) {
  TruckResult t = TruckResult::Empty();
  std::string r = formatTruckReport(t);
  // A yaw of exactly zero counts as CW; the sign test in the report is >= 0.
  EXPECT_NE(r.find("Yaw Angle      : 0.00 deg (CW)\n"), std::string::npos);
  EXPECT_NE(r.find("Head Direction : unknown (NegEndH: 0.0 mm"), std::string::npos);
  EXPECT_NE(r.find("  [1] X:      0.0, Y:      0.0, Z:      0.0 mm\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 59), std::string(59, '='));
  t.YawDeg = -0.01f;
  EXPECT_NE(formatTruckReport(t).find("(CCW)"), std::string::npos);
  // Counting starts at 1 because the closing line has no newline after it.
  int lines = 1;
  for (char c : r) lines += c == '\n';
  EXPECT_EQ(lines, 25);
}

}  // namespace
}  // namespace vantor
