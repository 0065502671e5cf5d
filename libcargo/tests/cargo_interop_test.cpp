// The records between the two programs through real files: crane's form
// written as crane saves it and read by vantor's rule, and vantor's form read
// back by crane's rule.
#include <gtest/gtest.h>

#include <string>

#include "libcargo/crane_json.h"
#include "libcargo/json_time.h"
#include "libcargo/vantor_json.h"
#include "libcommon/json_file.h"
#include "libcommon/testing/test_support.h"

namespace cargo {
namespace {

using common::testing::TempDir;

// A two-layer layout of three bags with its plan, every field set, Chinese
// words and a double that needs all its digits.
CargoPlan sampleCargo() {
  CargoPlan c;
  c.Valid = true;
  c.Diameter = 1000;
  c.Height = 1200.5;
  c.Count = 3;
  c.Layers = 2;
  c.Layer1Count = 2;
  c.Layer2Count = 1;
  c.Layer1Cols = 2;
  c.Layer1Rows = 1;
  c.Layer2Cols = 1;
  c.Layer2Rows = 1;
  c.Layer2SingleRows = 1;
  c.Alignment = "靠负方向";
  c.FenceGap = 50;
  c.Layer1CenterGap = 100;
  for (int i = 0; i < 3; ++i) {
    CylinderCargo b;
    b.Index = i + 1;
    b.Layer = i < 2 ? 1 : 2;
    b.Diameter = 1000;
    b.Height = 1200.5;
    b.Radius = 500;
    b.X = 600 - 500.0 * i;
    b.Y = i < 2 ? -799.75 : 400.75;
    b.Z = -5250;
    b.CraneX = 14750;
    b.CraneY = 9400 + 500.0 * i;
    b.CraneZ = i < 2 ? 5000.25 : 6200.75;
    b.LocalU = -5450;
    b.LocalV = i == 2 ? 0.1 + 0.2 : (i == 0 ? -500 : 500);
    c.Cylinders.push_back(b);
  }
  c.TruckLength = 12000;
  c.TruckWidth = 2400;
  c.TruckFenceH = 1500;
  c.TruckFloorH = 1250.125;
  c.TruckYawDeg = -3.25;
  c.TruckCenterVantor = {100, -800, 200};
  c.TruckCenterCrane = {20200, 9900, 5000};
  c.Timestamp = "2025-03-14T09:26:53.589793238+08:00";
  c.Description = "3 cylinders D1000 H1200.5, 2 layers";

  LoadingPlan& p = c.LoadingPlan.emplace();
  p.Valid = true;
  p.Diameter = 1000;
  p.Height = 1200.5;
  p.RopeLength = 300;
  p.Layer2Settle = 200;
  p.TotalCylinders = 3;
  p.TotalSteps = 2;
  p.Layers = 2;
  p.Layer1Steps = 1;
  p.Layer2Steps = 1;
  p.Alignment = "靠正方向";
  for (int s = 0; s < 2; ++s) {
    LoadingStep st;
    st.StepNumber = s + 1;
    st.Layer = s + 1;
    st.Shape = s == 0 ? "口字形" : "直线型";
    st.Orientation = s == 0 ? "居中" : "靠正方向";
    st.BagCount = s == 0 ? 2 : 1;
    st.CylinderIndices = s == 0 ? std::vector<int>{1, 2} : std::vector<int>{3};
    for (int idx : st.CylinderIndices) {
      GrabbedCylinderInfo g;
      g.Index = idx;
      g.Layer = st.Layer;
      g.RelU = -0.5;
      g.SlotDesc = "负X正Y角 (-0.5D, +0.5D) [Q2]";
      st.Cylinders.push_back(g);
    }
    st.SpreaderLocalU = -5450;
    st.SpreaderLocalV = s == 0 ? 0 : 0.30000000000000004;
    st.SpreaderCraneX = 14750;
    st.SpreaderCraneY = 9900;
    st.SpreaderCraneZ = 6500.25 + 1200 * s;
    st.SpreaderVantorX = 100;
    st.SpreaderVantorY = 700.75 + 1200 * s;
    st.SpreaderVantorZ = -5250;
    st.Description = s == 0 ? "第1步" : "";
    st.Grabbed = s == 0;
    st.Completed = s == 0;
    p.Steps.push_back(st);
  }
  p.Timestamp = "2025-03-14T09:26:54.1+08:00";
  p.Description = "2 grabs";
  p.CompletedSteps = 1;
  p.CurrentStep = 2;
  return c;
}

// The record without what only crane keeps: what vantor's copy holds.
LoadingPlan vantorsView(LoadingPlan p) {
  p.Layer2Settle = 0;
  for (LoadingStep& s : p.Steps) s.Cylinders.clear();
  return p;
}
CargoPlan vantorsView(CargoPlan c) {
  c.FenceGap = 0;
  c.Layer1CenterGap = 0;
  if (c.LoadingPlan) c.LoadingPlan = vantorsView(*c.LoadingPlan);
  return c;
}

// As crane saves its files and vantor reads them at start-up.
void saveAsCrane(const std::string& path, const Json& j) {
  ASSERT_TRUE(common::WriteFileAtomic(path, common::DumpJson(j, 2)).ok());
}
Json readAsVantor(const std::string& path) {
  auto text = common::ReadFile(path);
  EXPECT_TRUE(text.ok()) << path;
  auto j = common::ParseJson(text.ok() ? *text : std::string());
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : Json();
}
Json readAsCrane(const std::string& path) {
  auto text = common::ReadFile(path);
  EXPECT_TRUE(text.ok()) << path;
  auto j = ParseJsonText(text.ok() ? *text : std::string());
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : Json();
}

TEST(CargoInteropTest, CraneFilesReadByVantor) {
  TempDir dir;
  const CargoPlan cargo = sampleCargo();
  const LoadingPlan plan = *cargo.LoadingPlan;
  saveAsCrane(dir.File("cargo.json"), CargoPlanToCraneJson(cargo));
  saveAsCrane(dir.File("loading_plan.json"), LoadingPlanToCraneJson(plan));

  CargoPlan vc;
  ASSERT_TRUE(CargoPlanFromVantorJson(readAsVantor(dir.File("cargo.json")), &vc).ok());
  EXPECT_EQ(vc, vantorsView(cargo));
  LoadingPlan vp;
  ASSERT_TRUE(LoadingPlanFromVantorJson(readAsVantor(dir.File("loading_plan.json")), &vp).ok());
  EXPECT_EQ(vp, vantorsView(plan));

  // A cleared record (crane writes its empty lists as null) reads as empty.
  saveAsCrane(dir.File("cargo.json"), CargoPlanToCraneJson(CargoPlan{}));
  CargoPlan cleared;
  ASSERT_TRUE(CargoPlanFromVantorJson(readAsVantor(dir.File("cargo.json")), &cleared).ok());
  CargoPlan expect;
  expect.Timestamp = kZeroTimeText;  // vantor keeps the text as written
  EXPECT_EQ(cleared, expect);
}

TEST(CargoInteropTest, VantorsJsonReadByCrane) {
  TempDir dir;
  const CargoPlan cargo = sampleCargo();
  saveAsCrane(dir.File("scene_cargo.json"), CargoPlanToVantorJson(cargo));
  saveAsCrane(dir.File("scene_plan.json"), LoadingPlanToVantorJson(*cargo.LoadingPlan));

  auto cc = CargoPlanFromCraneJson(readAsCrane(dir.File("scene_cargo.json")));
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  EXPECT_EQ(*cc, vantorsView(cargo));
  auto cp = LoadingPlanFromCraneJson(readAsCrane(dir.File("scene_plan.json")));
  ASSERT_TRUE(cp.ok()) << cp.error().Message();
  EXPECT_EQ(*cp, vantorsView(*cargo.LoadingPlan));

  // And vantor's copy written again is crane's file as vantor serves it.
  CargoPlan vc;
  ASSERT_TRUE(CargoPlanFromVantorJson(readAsVantor(dir.File("scene_cargo.json")), &vc).ok());
  EXPECT_EQ(common::DumpJson(CargoPlanToVantorJson(vc), 2), dir.Read("scene_cargo.json"));
}

}  // namespace
}  // namespace cargo
