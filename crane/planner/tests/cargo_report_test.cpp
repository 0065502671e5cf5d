// The console tables. The fixtures were written with Python's % formatting
// from the fixture records; Python pads by code points, as the tables must.
#include "crane/planner/cargo_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libcommon/json_file.h"

namespace crane {
namespace {

// An unreadable file records a failure under its name and comes back as empty text, so the test
// goes on instead of dereferencing a failed result.
std::string fixture(const std::string& name) {
  auto text = common::ReadFile(std::string(CARGO_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

CargoPlan fixtureCargo() {
  auto p = LoadCargoPlanFrom(std::string(CARGO_FIXTURE_DIR) + "/cargo_plan.json");
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : CargoPlan{};
}

// Builds a valid plan with just the fields the table tests need. LocalU falls by 1000 mm per step,
// so n = 3 gives 0, -1000 and -2000. The steps hold no bags; total_cylinders is set apart from
// them.
LoadingPlan steps(int total_cylinders, int n) {
  LoadingPlan p;
  p.Valid = true;
  p.TotalCylinders = total_cylinders;
  p.TotalSteps = n;
  p.Layer1Steps = n;
  p.Alignment = kAlignNegative;
  for (int i = 0; i < n; ++i) {
    LoadingStep s;
    s.StepNumber = i + 1;
    s.Layer = 1;
    s.Shape = kShapeLine;
    s.Orientation = kAlignNegative;
    s.SpreaderLocalU = -1000.0 * i;
    p.Steps.push_back(s);
  }
  return p;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CargoReportTest, TablesMatchFixtures) {
  const CargoPlan cargo = fixtureCargo();
  EXPECT_EQ(FormatCargoTable(&cargo), fixture("cargo_table.txt"));
  // ASSERT ends the test here when no plan is stored, because the next line dereferences the
  // optional.
  ASSERT_TRUE(cargo.LoadingPlan.has_value());
  EXPECT_EQ(FormatLoadingPlanTable(&*cargo.LoadingPlan), fixture("plan_table_paused.txt"));
  auto plan = LoadLoadingPlanFrom(std::string(CARGO_FIXTURE_DIR) + "/loading_plan.json");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(FormatLoadingPlanTable(&*plan), fixture("plan_table_completed.txt"));
}

TEST(CargoReportTest, CargoTableEdges) {
  EXPECT_EQ(FormatCargoTable(nullptr), "No active cargo placement plan.");
  CargoPlan invalid = fixtureCargo();
  invalid.Valid = false;
  EXPECT_EQ(FormatCargoTable(&invalid), "No active cargo placement plan.");

  CargoPlan p = fixtureCargo();
  // With no alignment stored, both the header and the layer 2 rule must fall back to the negative
  // word.
  p.Alignment.clear();
  p.Layer2Cols = 2;
  p.Layer2DoubleRows = 1;
  p.Layer2SingleRows = 0;
  p.Layer2Count = 2;
  p.Cylinders[0].LocalU = -6100;  // past the bed's end
  p.Cylinders[1].LocalU = 5800;
  const std::string t = FormatCargoTable(&p);
  EXPECT_TRUE(has(t, "| Align: 靠负方向 |"));
  EXPECT_TRUE(has(
      t, "Layer 2 Rule: Double-column expansion (靠负方向双列排布, 1排双列, 0排单列, 数量=2)\n"));
  // A bag past the bed's end would give a negative gap; both ends must print 0.0 instead.
  EXPECT_TRUE(has(t, "Bulkhead Gap: Front (Negative): 0.0 mm | Rear (Positive): 0.0 mm\n"));

  // Without bags there is nothing to measure a gap from, so that line is left out and the closing
  // rule follows the table border directly.
  p.Cylinders.clear();
  const std::string empty = FormatCargoTable(&p);
  EXPECT_FALSE(has(empty, "Bulkhead Gap"));
  EXPECT_TRUE(has(empty, "+---------------------------\n" + std::string(99, '=') + "\n"));
}

TEST(CargoReportTest, PlanTableLines) {
  EXPECT_EQ(FormatLoadingPlanTable(nullptr), "No active cylinder loading plan.");
  // The plan is marked Valid, so it is the lack of steps that must give the message.
  LoadingPlan none = steps(3, 0);
  EXPECT_EQ(FormatLoadingPlanTable(&none), "No active cylinder loading plan.");

  // Nine bags at up to four per grab need at least three grabs, so three steps are optimal, while
  // the four steps further down get the weaker wording.
  LoadingPlan three = steps(9, 3);
  std::string t = FormatLoadingPlanTable(&three);
  EXPECT_TRUE(has(t, "[Theoretical Min: 3]\n"));
  EXPECT_TRUE(has(t, "Efficiency   : ★★★ 100% Optimal (Minimum grab operations achieved)\n"));
  EXPECT_TRUE(has(t, "(+U -> -U)"));  // u falls from the first step to the last
  EXPECT_TRUE(has(t, "Progress     : Ready (0/3 steps completed)\n"));

  LoadingPlan four = steps(9, 4);
  EXPECT_TRUE(has(FormatLoadingPlanTable(&four),
                  "Efficiency   : Optimal under geometric constraints (4 grabs)\n"));
  // With one step, u does not fall between the first and the last, so the direction prints as
  // rising.
  LoadingPlan one = steps(1, 1);
  EXPECT_TRUE(has(FormatLoadingPlanTable(&one), "(-U -> +U)"));

  three.Steps[0].CylinderIndices = {3, 4};
  three.Steps[0].Completed = true;
  // Grabbed without Completed is a step cut off halfway: it must not count as placed, but be named
  // as the next one to resume.
  three.Steps[1].Grabbed = true;
  t = FormatLoadingPlanTable(&three);
  EXPECT_TRUE(has(t, "| #3,#4        |"));
  EXPECT_TRUE(has(t, "(1/3 steps placed; next: Step #2 [Grabbed, resume from lift Z to MAX])\n"));
  EXPECT_TRUE(has(t, "| DONE      \n"));
  EXPECT_TRUE(has(t, "| GRABBED   \n"));

  // All steps are placed but the plan's own Completed flag is still false, so the final release is
  // pending. Setting that flag, not the step count, turns the line to COMPLETED.
  for (auto& s : three.Steps) s.Completed = true;
  EXPECT_TRUE(
      has(FormatLoadingPlanTable(&three),
          "Progress     : PAUSED/RESUMABLE (3/3 steps placed; next: Final grab(0) release)\n"));
  three.Completed = true;
  EXPECT_TRUE(has(FormatLoadingPlanTable(&three),
                  "Progress     : COMPLETED (3/3 steps finished, final grab(0) released)\n"));
}

TEST(CargoReportTest, ChineseWordsPadByCodePoints) {
  LoadingPlan p = steps(4, 1);
  p.Steps[0].Shape = kShapeSquare;
  p.Steps[0].Orientation = kAlignCenter;
  const std::string t = FormatLoadingPlanTable(&p);
  // The cells hold three characters plus four spaces and two characters plus seven. Counted as
  // UTF-8 bytes the words would be 9 and 6 long and get fewer spaces.
  EXPECT_TRUE(has(t, " | 口字形    | 居中       |  0   | ")) << t;
}

}  // namespace
}  // namespace crane
