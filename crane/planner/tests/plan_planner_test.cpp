// The grab planner on small layouts with hand-checked answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crane/machine/cargo_settings_record.h"
#include "crane/planner/cargo_layout.h"
#include "crane/planner/plan.h"

namespace crane {
namespace {

class PlannerTest : public ::testing::Test {
 protected:
  // The initial settings; a test changes its own copy.
  CargoSettings settings_;

  // Lays out n bags of 1000 mm diameter and height. A width above 0 replaces the truck's size with
  // a valid bed 12000 mm long; otherwise the record goes in as given. On that length the first bag
  // sits at u = -6000 + 50 + 500 = -5450, from which the spreader positions below follow.
  CargoPlan Layout(int64_t n, const char* align = kAlignNegative, double center_gap = 100,
                   const TruckResult& truck = {}, double width = 0) {
    TruckResult t = truck;
    if (width > 0) {
      t.Valid = true;
      t.Length = 12000;
      t.Width = width;
    }
    auto p = ComputeCargoPlacementWithOptions(t, n, 1000, 1000, align, 50, center_gap, settings_);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : CargoPlan{};
  }

  // A failed plan is recorded and returned empty, so tests assert the number of steps before they
  // index into them.
  LoadingPlan Plan(const CargoPlan& cargo, std::vector<GrabOrientation> override = {}) {
    auto p = ComputeLoadingPlan(&cargo, settings_, override);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : LoadingPlan{};
  }

  // Every bag of the cargo appears in exactly one step.
  static void ExpectExactCover(const CargoPlan& cargo, const LoadingPlan& plan) {
    // A multiset keeps duplicates, so a bag lifted in two steps shows up as a count of 2. Together
    // with the size check this also rules out indices that are not in the cargo.
    std::multiset<int> seen;
    for (const auto& s : plan.Steps) {
      EXPECT_EQ(s.BagCount, static_cast<int>(s.CylinderIndices.size()));
      EXPECT_EQ(s.Cylinders.size(), s.CylinderIndices.size());
      for (int i : s.CylinderIndices) seen.insert(i);
    }
    EXPECT_EQ(seen.size(), cargo.Cylinders.size());
    for (const auto& c : cargo.Cylinders) EXPECT_EQ(seen.count(c.Index), 1u) << c.Index;
  }
};

TEST_F(PlannerTest, OneBagIsOneSingleGrab) {
  const CargoPlan cargo = Layout(1);
  const LoadingPlan plan = Plan(cargo);
  ASSERT_EQ(plan.Steps.size(), 1u);
  const LoadingStep& s = plan.Steps[0];
  EXPECT_EQ(s.StepNumber, 1);
  EXPECT_EQ(s.Shape, kShapeLine);
  EXPECT_EQ(s.Orientation, kAlignNegative);
  EXPECT_EQ(s.BagCount, 1);
  EXPECT_EQ(s.Cylinders[0].SlotDesc, "负X槽1 (-1.5D)");
  // Slot 1 lies 1.5 diameters to the negative side of the spreader's centre, so the spreader
  // stands 1500 mm further along than the bag: -5450 + 1500 = -3950.
  EXPECT_EQ(s.SpreaderLocalU, cargo.Cylinders[0].LocalU + 1500);
  EXPECT_EQ(s.Cylinders[0].RelU, -1500);
  EXPECT_EQ(s.Description, "L1 直线型 [靠负方向] 1 bags: [1] at Spreader Local(-3950.0, 0.0 mm)");
  EXPECT_TRUE(plan.Valid);
  EXPECT_EQ(plan.TotalSteps, 1);
  EXPECT_EQ(plan.TotalCylinders, 1);
  // Plan passes no rope length or settle, so these are the values in force with the initial
  // settings.
  EXPECT_EQ(plan.RopeLength, 300);
  EXPECT_EQ(plan.Layer2Settle, 200);
  EXPECT_EQ(plan.Description,
            "Loading Plan: 1 cylinders in 1 grabs (L1: 1 grabs, L2: 0 grabs, Rope: 300.0 mm, L2 "
            "Settle: 200.0 mm, Alignment: 靠负方向)");
}

// A centre gap of 100 puts the two columns 1100 mm apart, more than one diameter, so no square
// fits across them. Each column of 11 bags splits into 4 + 4 + 3, which makes six lines.
TEST_F(PlannerTest, CentreGapAllowsOnlyLines) {
  const CargoPlan cargo = Layout(22, kAlignNegative, 100);
  const LoadingPlan plan = Plan(cargo);
  ASSERT_EQ(plan.TotalSteps, 6);
  std::vector<int> sizes;
  for (const auto& s : plan.Steps) {
    EXPECT_EQ(s.Shape, kShapeLine);
    sizes.push_back(s.BagCount);
  }
  // Sorted because only the mix of sizes matters here; the order of the steps is checked
  // separately below.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{3, 3, 4, 4, 4, 4}));
  ExpectExactCover(cargo, plan);
  // Loading starts at the packing end (the negative end here) and moves away.
  EXPECT_EQ(plan.Steps[0].CylinderIndices, (std::vector<int>{1, 3, 5, 7}));
  EXPECT_EQ(plan.Steps[1].CylinderIndices, (std::vector<int>{2, 4, 6, 8}));
  EXPECT_EQ(plan.Steps[0].Cylinders[3].SlotDesc, "正X槽4 (+1.5D)");
}

// Without a centre gap the neighbours are 1000 mm apart both ways, exactly one diameter, so four
// bags form a square. The 22 bags give five squares and a remainder of two.
TEST_F(PlannerTest, TouchingColumnsUseSquares) {
  const CargoPlan cargo = Layout(22, kAlignNegative, 0);
  const LoadingPlan plan = Plan(cargo);
  ASSERT_EQ(plan.TotalSteps, 6);
  EXPECT_EQ(plan.Steps[0].Shape, kShapeSquare);
  EXPECT_EQ(plan.Steps[0].Orientation, kAlignCenter);
  EXPECT_EQ(plan.Steps[0].CylinderIndices, (std::vector<int>{1, 2, 3, 4}));
  // Bags 1 and 2 stand at u = -5450 and bags 3 and 4 at -4450; the spreader goes to the middle
  // between them.
  EXPECT_EQ(plan.Steps[0].SpreaderLocalU, -4950);
  EXPECT_EQ(plan.Steps[0].SpreaderLocalV, 0);
  EXPECT_EQ(plan.Steps[0].Cylinders[0].SlotDesc, "负X负Y角 (-0.5D, -0.5D) [Q1]");
  EXPECT_EQ(plan.Steps[0].Cylinders[3].SlotDesc, "正X正Y角 (+0.5D, +0.5D) [Q4]");
  EXPECT_EQ(plan.Steps[0].Cylinders[3].RelU, 500);
  EXPECT_EQ(plan.Steps[0].Cylinders[3].RelV, 500);
  ExpectExactCover(cargo, plan);
  int squares = 0;
  for (const auto& s : plan.Steps) squares += s.Shape == kShapeSquare ? 1 : 0;
  EXPECT_EQ(squares, 6);  // five full squares and one half square
}

// The layout packs from the negative end while the plan leans to the positive side. Loading still
// starts with bags 1 to 4 at the packing end; the alignment shows only in the part-filled grab,
// whose single bag goes to slot 4 instead of slot 1.
TEST_F(PlannerTest, PositivePlanAlignmentOnANegativeLayout) {
  settings_.PlanAlignment = kAlignPositive;
  // A bed 1900 mm wide has no room for two bags of 1000 mm side by side, so the five stand in one
  // column.
  const CargoPlan cargo = Layout(5, kAlignNegative, 100, {}, 1900);
  const LoadingPlan plan = Plan(cargo);
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(plan.Alignment, kAlignPositive);
  // A full line takes all four slots and so leans to neither side; it is reported as centred.
  EXPECT_EQ(plan.Steps[0].Orientation, kAlignCenter);
  EXPECT_EQ(plan.Steps[0].CylinderIndices, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(plan.Steps[1].Orientation, kAlignPositive);
  EXPECT_EQ(plan.Steps[1].CylinderIndices, (std::vector<int>{5}));
  EXPECT_EQ(plan.Steps[1].Cylinders[0].SlotDesc, "正X槽4 (+1.5D)");
  // Slot 4 is 1500 mm to the positive side, so the spreader stands that much short of the bag: bag
  // 5 at u = -1450 puts it at -2950.
  EXPECT_EQ(plan.Steps[1].SpreaderLocalU, cargo.Cylinders[4].LocalU - 1500);
}

TEST_F(PlannerTest, OverrideAlignment) {
  const CargoPlan cargo = Layout(1);
  EXPECT_EQ(Plan(cargo, {kAlignPositive}).Steps[0].Cylinders[0].SlotDesc, "正X槽4 (+1.5D)");
  EXPECT_EQ(Plan(cargo, {kAlignCenter}).Alignment, kAlignNegative);  // ignored
  settings_.PlanAlignment = kAlignPositive;
  EXPECT_EQ(Plan(cargo, {"positive"}).Alignment, kAlignPositive);  // ignored: the settings' one
  // The first entry of the override decides, and it wins over the positive alignment in the
  // settings.
  EXPECT_EQ(Plan(cargo, {kAlignNegative, kAlignPositive}).Alignment, kAlignNegative);
}

TEST_F(PlannerTest, GrabOrderFollowsTheSlotsAtEveryYaw) {
  // One column of 4 on a measured bed: one line of four whose slot 1 holds the
  // bag with the smallest u, whichever end the layout packs from.
  struct Case {
    double yaw;
    std::vector<int> indices;
    double spreader_u;
  };
  // At yaw 180 the layout packs from the largest u, so bag 1 stands at 5450 and bag 4 at 2450.
  // Read by rising u the slots hold 4, 3, 2, 1, with the spreader at their middle, 3950.
  const Case cases[] = {
      {0, {1, 2, 3, 4}, -3950},
      {90, {1, 2, 3, 4}, -3950},
      {180, {4, 3, 2, 1}, 3950},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaw);
    TruckResult t;
    t.Valid = true;
    t.Length = 12000;
    t.Width = 1900;
    t.FloorY = -1400;
    t.YawDeg = c.yaw;
    const CargoPlan cargo = Layout(4, kAlignNegative, 100, t);
    const LoadingPlan plan = Plan(cargo);
    ASSERT_EQ(plan.Steps.size(), 1u);
    EXPECT_EQ(plan.Steps[0].CylinderIndices, c.indices);
    EXPECT_NEAR(plan.Steps[0].SpreaderLocalU, c.spreader_u, 1e-9);
    EXPECT_EQ(plan.Steps[0].Cylinders[0].SlotDesc, "负X槽1 (-1.5D)");
    // The helper must agree with the order of the bags: of these yaws, only 180 packs at the
    // largest u.
    EXPECT_EQ(cargoPacksAtMaxU(&cargo, settings_), c.yaw == 180);
  }
}

TEST_F(PlannerTest, LayersInOrderWithSpreaderTargets) {
  // Bed centre (100, -800, 200) scene, (20200, 9900, 5000) crane: origin (20000, 10000, 5800).
  TruckResult t;
  // Crane X runs with scene Z, crane Y against scene X, and crane Z with scene Y. The origin is
  // therefore 20200 - 200, 9900 + 100 and 5000 + 800. A floor at -1400 puts the layer 1 centres at
  // -1400 + 500 = -900 and the layer 2 centres 1000 higher, at 100.
  t.Valid = true;
  t.Length = 12000;
  t.Width = 1900;
  t.FloorY = -1400;
  t.CenterX = 100;
  t.CenterY = -800;
  t.CenterZ = 200;
  t.CraneX = 20200;
  t.CraneY = 9900;
  t.CraneZ = 5000;
  const CargoPlan cargo = Layout(15, kAlignNegative, 100, t);  // 11 + 4, one column
  // Both the rope length of 250 and the settle of 120 are passed in, so they must replace the 300
  // and 200 of the settings.
  auto result = ComputeLoadingPlanWithOptions(&cargo, 250, 120, settings_);
  ASSERT_TRUE(result.ok());
  const LoadingPlan& plan = *result;
  EXPECT_EQ(plan.Layers, 2);
  EXPECT_EQ(plan.Layer1Steps, 3);  // 4 + 4 + 3
  EXPECT_EQ(plan.Layer2Steps, 1);
  ASSERT_EQ(plan.TotalSteps, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plan.Steps[i].StepNumber, i + 1);
  EXPECT_EQ(plan.Steps[2].Layer, 1);
  EXPECT_EQ(plan.Steps[3].Layer, 2);

  const LoadingStep& first = plan.Steps[0];  // bags at u -5450..-2450, spreader u -3950
  EXPECT_DOUBLE_EQ(first.SpreaderVantorX, 100);
  // At yaw 0 the bed's u axis lies along scene Z, so the spreader's u is simply added to the bed
  // centre.
  EXPECT_DOUBLE_EQ(first.SpreaderVantorZ, 200 - 3950);
  EXPECT_DOUBLE_EQ(first.SpreaderCraneX, 20000 + 200 - 3950);
  EXPECT_DOUBLE_EQ(first.SpreaderCraneY, 10000 - 100);
  // Layer 1: bag centre -900 scene, 4900 crane; + H/2 + rope, no settle.
  EXPECT_DOUBLE_EQ(first.SpreaderVantorY, -900 + 500 + 250);
  EXPECT_DOUBLE_EQ(first.SpreaderCraneZ, 4900 + 500 + 250);
  EXPECT_DOUBLE_EQ(first.Cylinders[0].CraneZ, 4900);

  const LoadingStep& top = plan.Steps[3];  // layer 2: centre 100 scene, 5900 crane
  EXPECT_DOUBLE_EQ(top.Cylinders[0].CraneZ, 5900);
  // Only layer 2 subtracts the settle: 5900 + 500 + 250 - 120 = 6530.
  EXPECT_DOUBLE_EQ(top.SpreaderCraneZ, 5900 + 500 + 250 - 120);
  EXPECT_DOUBLE_EQ(top.SpreaderVantorY, 100 + 500 + 250 - 120);

  // A settle of 0 is a real choice and must not be replaced by the 200 in the settings.
  auto no_settle = ComputeLoadingPlanWithOptions(&cargo, 250, 0, settings_);
  ASSERT_TRUE(no_settle.ok());
  EXPECT_DOUBLE_EQ(no_settle->Steps[3].SpreaderCraneZ, 5900 + 500 + 250);
  // The two negatives are treated differently: the rope length goes back to 300, while the settle
  // becomes 0.
  auto negative = ComputeLoadingPlanWithOptions(&cargo, -1, -5, settings_);
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->RopeLength, 300);
  EXPECT_EQ(negative->Layer2Settle, 0);
  // The variant with only a rope length takes the settle from the settings.
  settings_.Layer2SettleMm = 75;
  auto stored = ComputeLoadingPlanWithRope(&cargo, 250, settings_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Layer2Settle, 75);
}

TEST_F(PlannerTest, Errors) {
  EXPECT_EQ(ComputeLoadingPlan(nullptr, settings_).error().Message(),
            "no valid cargo placement plan found");
  CargoPlan invalid = Layout(3);
  invalid.Valid = false;
  EXPECT_EQ(ComputeLoadingPlan(&invalid, settings_).error().Message(),
            "no valid cargo placement plan found");
  // Marked valid but without bags, this gets the same error as a null or an invalid plan.
  CargoPlan empty;
  empty.Valid = true;
  EXPECT_EQ(ComputeLoadingPlan(&empty, settings_).error().Message(),
            "no valid cargo placement plan found");

  // 65 bags in one layer exceed the 64-bit masks.
  CargoPlan big;
  big.Valid = true;
  big.Diameter = 150;
  big.Height = 1000;
  for (int i = 0; i < 65; ++i) {
    CylinderCargo c;
    c.Index = i + 1;
    c.Layer = 1;
    c.LocalU = i * 150.0;
    big.Cylinders.push_back(c);
  }
  big.Count = 65;
  EXPECT_EQ(ComputeLoadingPlan(&big, settings_).error().Message(),
            "layer 1 planning failed: failed to cover all 65 cylinders on layer 1 with valid grab "
            "patterns");
  // Count still says 65 after this, so the plan has to come from the list of bags itself.
  big.Cylinders.pop_back();
  EXPECT_TRUE(ComputeLoadingPlan(&big, settings_).ok());  // 64 still fit: 16 lines of four
  EXPECT_EQ(ComputeLoadingPlan(&big, settings_)->TotalSteps, 16);

  // With all bags moved to layer 2, layer 1 is empty and must pass without steps. Repeating the
  // last bag brings the layer back to 65, and the error must name layer 2.
  for (auto& c : big.Cylinders) c.Layer = 2;
  big.Cylinders.push_back(big.Cylinders.back());
  EXPECT_EQ(ComputeLoadingPlan(&big, settings_).error().Message(),
            "layer 2 planning failed: failed to cover all 65 cylinders on layer 2 with valid grab "
            "patterns");
}

TEST_F(PlannerTest, OverlappingBagsOfAHandEditedFileStillEnd) {
  // 64 bags stacked on the four corners of one square: every square and line
  // repeats thousands of times. The search must end, with a plan or an error.
  CargoPlan cargo;
  cargo.Valid = true;
  cargo.Diameter = 1000;
  cargo.Height = 1000;
  for (int i = 0; i < 64; ++i) {
    CylinderCargo c;
    c.Index = i + 1;
    c.Layer = 1;
    // Integer division gives 0 for i % 4 of 0 and 1, and 1 for 2 and 3. With v switching on odd i,
    // the 64 bags fall on four corners 1000 mm apart, 16 to a corner.
    c.LocalU = (i % 4) / 2 * 1000.0;
    c.LocalV = (i % 2) ? 500 : -500;
    cargo.Cylinders.push_back(c);
  }
  cargo.Count = 64;
  auto plan = ComputeLoadingPlan(&cargo, settings_);
  // Either outcome is accepted, since what counts is that the search ends; a plan must still reach
  // the minimum of 64 / 4 = 16 grabs.
  if (plan.ok()) {
    EXPECT_EQ(plan->TotalSteps, 16);
  } else {
    EXPECT_NE(plan.error().Message().find("failed to cover all 64 cylinders"), std::string::npos);
  }

  // A diameter of 0 puts every bag one "diameter" from every other: singles only.
  cargo.Diameter = 0;
  for (auto& c : cargo.Cylinders) c.LocalU = c.LocalV = 0;
  auto singles = ComputeLoadingPlan(&cargo, settings_);
  ASSERT_TRUE(singles.ok());
  EXPECT_EQ(singles->TotalSteps, 64);
}

}  // namespace
}  // namespace crane
