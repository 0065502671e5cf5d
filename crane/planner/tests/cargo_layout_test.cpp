// The bag layout on the truck bed, checked against hand-computed positions.
#include "crane/planner/cargo_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "crane/machine/cargo_settings_record.h"

namespace crane {
namespace {

using UV = std::pair<double, double>;

// Returns the local (u, v) pairs of one layer in placement order. The tests index into this list,
// so they check the order of the bags as well as their positions.
std::vector<UV> layerUV(const CargoPlan& p, int layer) {
  std::vector<UV> out;
  for (const auto& c : p.Cylinders) {
    if (c.Layer == layer) out.push_back({c.LocalU, c.LocalV});
  }
  return out;
}

// A measured bed: centre (100, -800, 200) in the scene, (20200, 9900, 5000) in
// the crane frame, so the crane origin is (20000, 10000, 5800).
TruckResult measuredTruck(double yaw_deg, double length = 12000, double width = 2400) {
  TruckResult t;
  t.Valid = true;
  t.Length = length;
  t.Width = width;
  t.FenceHeight = 1300;
  t.FloorHeight = 1250;
  // Bag heights are measured up from this scene height. `FloorHeight` is a separate value that the
  // plan only reports as `TruckFloorH`.
  t.FloorY = -1400;
  t.YawDeg = yaw_deg;
  t.CenterX = 100;
  t.CenterY = -800;
  t.CenterZ = 200;
  // The crane frame takes X from scene Z, Y from minus scene X and Z from scene Y: 20000 + 200 =
  // 20200, 10000 - 100 = 9900 and 5800 - 800 = 5000. Change these together with the centre, or the
  // origin moves and the expected crane positions no longer hold.
  t.CraneX = 20200;
  t.CraneY = 9900;
  t.CraneZ = 5000;
  return t;
}

// The argument order differs from the function it calls: alignment and gaps come before diameter
// and height, so that most cases can leave the sizes at 1000.
common::Result<CargoPlan> layout(const TruckResult& t, int64_t n, const char* align,
                                 double gap = 50, double center_gap = 100, double d = 1000,
                                 double h = 1000, const CargoSettings& settings = {}) {
  return ComputeCargoPlacementWithOptions(t, n, d, h, align, gap, center_gap, settings);
}

// An empty truck result gives the default bed of 12000 x 2400. Behind a fence gap of 50 there is
// room for 11 rows of 1000, and the width takes 2 columns, so layer 1 holds 22 bags. The other 8
// fit in the 11 rows as a single column.
TEST(CargoLayoutTest, DefaultBedTwoLayersSingleColumnOnTop) {
  auto p = layout(TruckResult{}, 30, kAlignNegative);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(p->Valid);
  EXPECT_EQ(p->TruckLength, 12000);
  EXPECT_EQ(p->TruckWidth, 2400);
  EXPECT_EQ(p->TruckFenceH, 1500);
  EXPECT_EQ(p->Layers, 2);
  EXPECT_EQ(p->Layer1Count, 22);
  EXPECT_EQ(p->Layer1Cols, 2);
  EXPECT_EQ(p->Layer1Rows, 11);
  EXPECT_EQ(p->Layer2Count, 8);
  EXPECT_EQ(p->Layer2Cols, 1);
  EXPECT_EQ(p->Layer2Rows, 8);
  EXPECT_EQ(p->Layer2DoubleRows, 0);
  EXPECT_EQ(p->Layer2SingleRows, 8);
  EXPECT_EQ(p->FenceGap, 50);
  EXPECT_EQ(p->Layer1CenterGap, 100);
  EXPECT_EQ(p->Alignment, kAlignNegative);
  ASSERT_EQ(p->Cylinders.size(), 30u);

  const auto l1 = layerUV(*p, 1);
  // u is -6000 + 50 + 500 = -5450: half the bed, the fence gap and a radius. v is a radius plus
  // half the centre gap, 500 + 50 = 550.
  EXPECT_EQ(l1[0], UV(-5450, -550));
  EXPECT_EQ(l1[1], UV(-5450, 550));
  // The last bag stands in the eleventh row, ten diameters on: -5450 + 10000 = 4550.
  EXPECT_EQ(l1[21], UV(4550, 550));
  const auto l2 = layerUV(*p, 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l2[i], UV(-5450 + 1000.0 * i, 0)) << i;

  for (size_t i = 0; i < p->Cylinders.size(); ++i) {
    const auto& c = p->Cylinders[i];
    // Numbers start at 1 and run on from layer 1 into layer 2 without restarting.
    EXPECT_EQ(c.Index, static_cast<int>(i) + 1);
    EXPECT_EQ(c.Radius, 500);
    EXPECT_EQ(c.Y, c.Layer == 1 ? -900 : 100);  // floor -1400 + H/2, + 1.5 H
    // No truck: yaw 0 and a zero centre, so crane = (u, v, height).
    EXPECT_DOUBLE_EQ(c.CraneX, c.LocalU);
    EXPECT_DOUBLE_EQ(c.CraneY, c.LocalV);
    EXPECT_DOUBLE_EQ(c.CraneZ, c.Y);
  }
  EXPECT_EQ(
      p->Description,
      "Cylinders D:1000mm H:1000mm N:30 in wagon (L:12000, W:2400) -> L1:22, L2:8 (single-col, "
      "靠负方向)");
}

// 35 bags leave 13 for layer 2, two more than its 11 rows. So 2 rows take two bags and 9 take one:
// 2 x 2 + 9 = 13. The alignment decides which rows are doubled.
TEST(CargoLayoutTest, LayerTwoDoubleRowsFollowTheAlignment) {
  struct Case {
    const char* align;
    // Order matters in this list. The centred case starts at the middle row, u = 0, and then takes
    // the next row towards positive u.
    std::vector<double> double_row_u;  // u of the double rows, in placement order
  };
  const Case cases[] = {
      {kAlignNegative, {-5450, -4450}},
      {kAlignPositive, {5450, 4450}},  // the rows nearest the positive end
      {kAlignCenter, {0, 1000}},       // rows 5 and 6 of 11, centred on the bed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align);
    auto p = layout(TruckResult{}, 35, c.align);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Layer2Cols, 2);
    EXPECT_EQ(p->Layer2Rows, 11);
    EXPECT_EQ(p->Layer2DoubleRows, 2);
    EXPECT_EQ(p->Layer2SingleRows, 9);
    std::vector<double> doubles;
    for (const auto& [u, v] : layerUV(*p, 2)) {
      // A double row has one bag at -500 and one at +500, so picking only the negative side
      // records each such row once.
      if (v == -500) doubles.push_back(u);
      EXPECT_TRUE(v == 0 || std::fabs(v) == 500);  // layer-2 columns touch
    }
    EXPECT_EQ(doubles, c.double_row_u);
    EXPECT_EQ(layerUV(*p, 2).size(), 13u);
  }
  auto p = layout(TruckResult{}, 35, kAlignNegative);
  EXPECT_EQ(p->Description,
            "Cylinders D:1000mm H:1000mm N:35 in wagon (L:12000, W:2400) -> L1:22, L2:13 (2 double "
            "rows, 9 single rows, 靠负方向)");
}

TEST(CargoLayoutTest, ColumnsGapsAndRows) {
  struct Case {
    const char* name;
    TruckResult truck;
    int64_t n;
    const char* align;
    double gap;
    double center_gap;
    double d;
    std::vector<UV> layer1;
    // The gap actually used, which can be less than the one asked for. On the 1000 mm bed a bag of
    // 990 plus a gap of 50 does not fit, so the gap becomes 0 and u is -500 + 495 = -5.
    double fence_gap;
    // Limited by the free width: 2050 - 2 x 1000 leaves 50 of the 100 asked for, which puts the
    // columns at 525 on either side. It is 0 when the layer has a single column, even if that is
    // only because there is one bag.
    double reported_center_gap;
  };
  // At yaw 180 the two ends swap: negative alignment starts at +5450 and positive at -5450. The
  // alignment names a direction in the crane frame, not an end of the bed, and a turned truck must
  // still be packed from the same side.
  const Case cases[] = {
      {"one column on a narrow bed",
       measuredTruck(0, 12000, 1900),
       3,
       kAlignNegative,
       50,
       100,
       1000,
       {{-5450, 0}, {-4450, 0}, {-3450, 0}},
       50,
       0},
      {"centre gap limited by the width",
       measuredTruck(0, 12000, 2050),
       2,
       kAlignNegative,
       50,
       100,
       1000,
       {{-5450, -525}, {-5450, 525}},
       50,
       50},
      {"odd count leaves one bag on the centre line",
       TruckResult{},
       5,
       kAlignNegative,
       50,
       0,
       1000,
       {{-5450, -500}, {-5450, 500}, {-4450, -500}, {-4450, 500}, {-3450, 0}},
       50,
       0},
      {"short bed drops the fence gap",
       measuredTruck(0, 1000, 2400),
       1,
       kAlignNegative,
       50,
       100,
       990,
       {{-5, 0}},
       0,
       0},
      {"positive end",
       measuredTruck(0),
       3,
       kAlignPositive,
       50,
       100,
       1000,
       {{5450, -550}, {5450, 550}, {4450, 0}},
       50,
       100},
      {"centred single column",
       measuredTruck(0, 12000, 1900),
       3,
       kAlignCenter,
       50,
       100,
       1000,
       {{-1000, 0}, {0, 0}, {1000, 0}},
       50,
       0},
      {"negative gap counts as none",
       TruckResult{},
       1,
       kAlignNegative,
       -20,
       -5,
       1000,
       {{-5500, 0}},
       0,
       0},
      {"yaw 180 packs from the positive-u end",
       measuredTruck(180),
       2,
       kAlignNegative,
       50,
       100,
       1000,
       {{5450, -550}, {5450, 550}},
       50,
       100},
      {"yaw 180 positive packs from the negative-u end",
       measuredTruck(180),
       1,
       kAlignPositive,
       50,
       100,
       1000,
       {{-5450, 0}},
       50,
       0},
      {"unknown alignment uses the one of the settings",
       TruckResult{},
       1,
       "sideways",
       50,
       100,
       1000,
       {{-5450, 0}},
       50,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = layout(c.truck, c.n, c.align, c.gap, c.center_gap, c.d);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    const auto got = layerUV(*p, 1);
    ASSERT_EQ(got.size(), c.layer1.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The turned beds go through sine and cosine, so positions are compared with a small
      // tolerance.
      EXPECT_NEAR(got[i].first, c.layer1[i].first, 1e-9) << i;
      EXPECT_NEAR(got[i].second, c.layer1[i].second, 1e-9) << i;
    }
    EXPECT_EQ(p->FenceGap, c.fence_gap);
    EXPECT_EQ(p->Layer1CenterGap, c.reported_center_gap);
  }
  // The same unknown word as in the last case, now with settings that prefer the positive end. The
  // bag moves to 5450, and the plan must report the alignment it resolved to, not the word it was
  // given.
  CargoSettings positive;
  positive.Alignment = kAlignPositive;
  auto p = layout(TruckResult{}, 1, "sideways", 50, 100, 1000, 1000, positive);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Alignment, kAlignPositive);
  EXPECT_EQ(layerUV(*p, 1), (std::vector<UV>{{5450, 0}}));
}

TEST(CargoLayoutTest, FramesFollowTheYaw) {
  // Bag 1 of a one-bag layout at local (u, 0); hand-computed scene and crane centres.
  struct Case {
    double yaw;
    double u;
    double scene_x, scene_z;  // centre + u (sin, cos)
    double crane_x, crane_y;  // origin (20000, 10000) + (scene Z, -scene X)
  };
  // Yaw 0 and 180 use opposite u but reach the same crane point: 20000 + 200 - 5450 = 14750. At
  // yaw 90 the bed runs along scene X, so X is 100 - 5450 = -5350 and crane Y is 10000 + 5350 =
  // 15350.
  const Case cases[] = {
      {0, -5450, 100, -5250, 14750, 9900},
      {90, -5450, 100 - 5450, 200, 20200, 15350},
      {180, 5450, 100, 200 - 5450, 14750, 9900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaw);
    auto p = layout(measuredTruck(c.yaw), 1, kAlignNegative);
    ASSERT_TRUE(p.ok());
    const auto& b = p->Cylinders.at(0);
    EXPECT_NEAR(b.LocalU, c.u, 1e-9);
    EXPECT_NEAR(b.X, c.scene_x, 1e-9);
    EXPECT_NEAR(b.Z, c.scene_z, 1e-9);
    EXPECT_NEAR(b.CraneX, c.crane_x, 1e-9);
    EXPECT_NEAR(b.CraneY, c.crane_y, 1e-9);
    EXPECT_DOUBLE_EQ(b.Y, -1400 + 500);
    // Crane height is scene height plus the origin's 5800, which follows from the bed centre: 5000
    // - (-800).
    EXPECT_DOUBLE_EQ(b.CraneZ, -900 + 5800);
    // Both measured centres are copied into the plan as they are, whatever the yaw.
    EXPECT_EQ(p->TruckCenterVantor, (std::array<double, 3>{100, -800, 200}));
    EXPECT_EQ(p->TruckCenterCrane, (std::array<double, 3>{20200, 9900, 5000}));
    EXPECT_EQ(p->TruckFenceH, 1300);
    EXPECT_EQ(p->TruckFloorH, 1250);
    EXPECT_EQ(p->TruckYawDeg, c.yaw);
  }
  // At yaw 90 the second bag of a column lies one diameter further along scene X.
  auto p = layout(measuredTruck(90, 12000, 1900), 2, kAlignNegative);
  ASSERT_TRUE(p.ok());
  // The bed of 1900 is too narrow for two columns, which puts the second bag in the next row and
  // not beside the first.
  EXPECT_NEAR(p->Cylinders[1].X - p->Cylinders[0].X, 1000, 1e-9);
  EXPECT_NEAR(p->Cylinders[1].Z - p->Cylinders[0].Z, 0, 1e-9);
}

TEST(CargoLayoutTest, FloorHeightFallsBackToTheBedCentre) {
  TruckResult t = measuredTruck(0);
  // A floor height of 0 counts as not measured, so the bags stand on the height of the bed centre:
  // 500 + 800 / 2 = 900.
  t.FloorY = 0;
  t.CenterY = 500;
  auto p = layout(t, 1, kAlignNegative, 50, 100, 1000, 800);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Cylinders[0].Y, 900);
  // The offset between the frames also comes from the centre, 5000 - 500 = 4500, which gives 5400.
  EXPECT_EQ(p->Cylinders[0].CraneZ, 900 + (5000 - 500));
  EXPECT_EQ(
      p->Description,
      "Cylinders D:1000mm H:800mm N:1 in wagon (L:12000, W:2400) -> 1 layer (L1:1, 靠负方向)");
}

TEST(CargoLayoutTest, RequestErrors) {
  // Every comparison with NaN is false, so a check written as "too small" would let it through.
  // The limit has to be tested so that NaN fails it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int64_t n;
    double d, h;
    TruckResult truck;
    const char* error;
  };
  // The size limits are exclusive: exactly 100 is refused. The capacity of 44 is 2 layers x 11
  // rows x 2 columns. The count of 5000000000 does not fit in 32 bits and must appear in full in
  // the message. On the endless bed the rows stop at 10000, and even bags of 200 get no more than
  // 2 columns, hence 40000.
  const Case cases[] = {
      {0, 1000, 1000, {}, "cylinder quantity must be positive (got 0)"},
      {-3, 1000, 1000, {}, "cylinder quantity must be positive (got -3)"},
      {1, 100, 1000, {}, "cylinder diameter must be greater than 100 mm (got 100.0 mm)"},
      {1, nan, 1000, {}, "cylinder diameter must be greater than 100 mm (got nan mm)"},
      {1, 1000, 99.9, {}, "cylinder height must be greater than 100 mm (got 99.9 mm)"},
      {45,
       1000,
       1000,
       {},
       "cylinder quantity (45) exceeds wagon maximum 2-layer capacity (44: 2 layers of 11 rows x 2 "
       "cols)"},
      {5000000000LL,
       1000,
       1000,
       {},
       "cylinder quantity (5000000000) exceeds wagon maximum 2-layer capacity (44: 2 layers of 11 "
       "rows x 2 cols)"},
      {1,
       3000,
       1000,
       {},
       "cylinder diameter (3000.0 mm) exceeds wagon inner dimensions (Length: 12000.0 mm, Width: "
       "2400.0 mm)"},
      {1, 1000, 1000, measuredTruck(0, 900, 2400),
       "cylinder diameter (1000.0 mm) exceeds wagon inner dimensions (Length: 900.0 mm, Width: "
       "2400.0 mm)"},
      // A bed of absurd length cannot make the capacity (and the bag list) unbounded.
      {1000000, 200, 1000, measuredTruck(0, 1e12, 2400),
       "cylinder quantity (1000000) exceeds wagon maximum 2-layer capacity (40000: 2 layers of "
       "10000 rows x 2 cols)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = ComputeCargoPlacementWithOptions(c.truck, c.n, c.d, c.h, kAlignNegative, 50, 100, {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // The accepted side of two limits: a height just over 100, and then exactly 44 bags, which fill
  // both layers.
  EXPECT_TRUE(
      ComputeCargoPlacementWithOptions({}, 1, 1000, 100.5, kAlignNegative, 50, 100, {}).ok());
  EXPECT_TRUE(
      ComputeCargoPlacementWithOptions({}, 44, 1000, 1000, kAlignNegative, 50, 100, {}).ok());
}

// Rows are ordered by distance from the middle of the bed, and of two equally distant rows the
// higher index comes first. A row count of zero or less gives an empty order.
TEST(CargoLayoutTest, CenterOutwardRowOrder) {
  EXPECT_EQ(getCenterOutwardRowOrder(0), std::vector<int>{});
  EXPECT_EQ(getCenterOutwardRowOrder(-2), std::vector<int>{});
  EXPECT_EQ(getCenterOutwardRowOrder(1), std::vector<int>{0});
  // The middle of 4 rows lies at 1.5, so rows 2 and 1 are equally near and 2 goes first, followed
  // by 3 and 0.
  EXPECT_EQ(getCenterOutwardRowOrder(4), (std::vector<int>{2, 1, 3, 0}));
  // With 5 rows the middle is row 2 itself, and the pairs 3, 1 and 4, 0 follow.
  EXPECT_EQ(getCenterOutwardRowOrder(5), (std::vector<int>{2, 3, 1, 4, 0}));
  EXPECT_EQ(getCenterOutwardRowOrder(6), (std::vector<int>{3, 2, 4, 1, 5, 0}));
}

}  // namespace
}  // namespace crane
