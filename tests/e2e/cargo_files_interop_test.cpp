// crane's layout and plan, made by its planner and saved as it saves them
// (cargo.json, loading_plan.json in HOME/crane.data, a temporary folder),
// found and read by vantor's start-up search; the same records through the
// hub texts; and vantor's JSON of them read back by crane's rule.
#include <gtest/gtest.h>

#include <string>

#include "crane/machine/cargo_settings_record.h"
#include "crane/planner/cargo.h"
#include "crane/planner/cargo_layout.h"
#include "crane/planner/plan.h"
#include "libcommon/json_file.h"
#include "libcommon/testing/test_support.h"
#include "vantor/document/cargo.h"

namespace {

using cargo::CargoPlan;
using cargo::LoadingPlan;

// What vantor's copy holds of crane's record: all but crane's fence gap,
// layer-1 centre gap, layer-2 settle and the steps' bag lists.
LoadingPlan vantorsView(LoadingPlan p) {
  p.Layer2Settle = 0;
  for (auto& s : p.Steps) s.Cylinders.clear();
  return p;
}
CargoPlan vantorsView(CargoPlan c) {
  c.FenceGap = 0;
  c.Layer1CenterGap = 0;
  if (c.LoadingPlan) c.LoadingPlan = vantorsView(*c.LoadingPlan);
  return c;
}

class CargoFilesInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A measured bed, turned a little, so every frame has its own numbers.
    crane::TruckResult t;
    t.Valid = true;
    t.Length = 9600.5;
    t.Width = 2350;
    t.FenceHeight = 1400;
    t.FloorHeight = 1250.25;
    t.YawDeg = 2.5;
    t.CenterX = 120.5;
    t.CenterY = -830;
    t.CenterZ = 310;
    t.CraneX = 20310.25;
    t.CraneY = 9879.5;
    t.CraneZ = 5030;
    crane::CargoSettings settings;
    auto layout = crane::ComputeCargoPlacementWithOptions(t, 22, 1000, 1200.5, crane::kAlignPositive,
                                                          50, 100, settings);
    ASSERT_TRUE(layout.ok()) << layout.error().Message();
    cargo_ = *layout;
    auto plan = crane::ComputeLoadingPlan(&cargo_, settings);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    plan_ = *plan;
    ASSERT_TRUE(cargo_.Valid && plan_.Valid);
    ASSERT_EQ(cargo_.Layers, 2);  // both layers, so the layer-2 fields are set
    ASSERT_GT(plan_.Steps.size(), 1u);
    plan_.Steps[0].Grabbed = plan_.Steps[0].Completed = true;  // a run under way
    plan_.CompletedSteps = 1;
    plan_.CurrentStep = 2;
    cargo_.LoadingPlan = plan_;  // as the automatic planning attaches it
  }

  common::testing::ScopedHome home_;
  CargoPlan cargo_;
  LoadingPlan plan_;
};

TEST_F(CargoFilesInterop, CranesSavedFilesAreWhatVantorRestores) {
  ASSERT_TRUE(crane::SaveCargoPlan(&cargo_).ok());
  ASSERT_TRUE(crane::SaveLoadingPlan(&plan_).ok());
  ASSERT_EQ(crane::DefaultCargoPath(), home_.path() + "/crane.data/cargo.json");

  auto cargo = vantor::LoadSavedCargoPlan();
  ASSERT_NE(cargo, nullptr);
  EXPECT_EQ(*cargo, vantorsView(cargo_));
  auto plan = vantor::LoadSavedLoadingPlan();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(*plan, vantorsView(plan_));

  // crane reads its own files back whole.
  auto again = crane::LoadCargoPlan();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, cargo_);
}

TEST_F(CargoFilesInterop, HubTextsDecodeToTheSameRecords) {
  const std::string cargoText = crane::FormatCargoChat(&cargo_);
  const std::string planText = crane::FormatPlanChat(&plan_);
  const std::string cargoPrefix = "vantor cargo json ";
  const std::string planPrefix = "vantor plan json ";
  ASSERT_EQ(cargoText.rfind(cargoPrefix, 0), 0u);
  ASSERT_EQ(planText.rfind(planPrefix, 0), 0u);
  auto cargo = vantor::ParseCargoChatPayload(cargoText.substr(cargoPrefix.size()));
  ASSERT_TRUE(cargo.ok()) << cargo.error().Message();
  EXPECT_EQ(*cargo, vantorsView(cargo_));
  auto plan = vantor::ParsePlanChatPayload(planText.substr(planPrefix.size()));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(*plan, vantorsView(plan_));
}

TEST_F(CargoFilesInterop, VantorsJsonReadsBackByCranesRule) {
  common::testing::TempDir dir;
  dir.Write("cargo.json", common::DumpJson(vantor::CargoPlanToVantorJson(cargo_), 2));
  auto cargo = crane::LoadCargoPlanFrom(dir.File("cargo.json"));
  ASSERT_TRUE(cargo.ok()) << cargo.error().Message();
  EXPECT_EQ(*cargo, vantorsView(cargo_));
}

}  // namespace
