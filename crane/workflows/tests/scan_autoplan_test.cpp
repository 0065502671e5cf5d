// Automatic placement and planning after a truck result, against a libmodbus
// server holding the PLC's bag and placement registers.
#include <gtest/gtest.h>

#include <string>

#include "crane/planner/cargo.h"
#include "crane/machine/cargo_settings.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "crane/workflows/tests/scan_plc_fixture.h"

namespace crane {
namespace {

using testing::LibmodbusServer;

TruckResult Bed() {
  TruckResult t;
  t.Valid = true;
  t.Length = 12000;
  t.Width = 2400;
  t.FenceHeight = 800;
  t.Depth = 800;
  t.FloorHeight = 1200;
  t.CraneX = 5000;
  t.CraneZ = -5800;
  return t;
}

struct BagRegs {
  int16_t diameter = 600, height = 1200, rope = 300, settle = 200, center_gap = 100, fence_gap = 50,
          count = 6;
};

class ScanAutoPlanTest : public testing::ScanPeerFixture {
 protected:
  void SetUp() override {
    ScanPeerFixture::SetUp();
    Connect(srv_.addr());
  }
  void SetBags(const BagRegs& b) {
    const int16_t v[] = {b.diameter, b.height, b.rope, b.settle, b.center_gap, b.fence_gap};
    for (int i = 0; i < 6; ++i) srv_.SetRegister(1110 + i, static_cast<uint16_t>(v[i]));
    srv_.SetRegister(1230, static_cast<uint16_t>(b.count));
  }
  // A truck scan just ended: the step register is still active at 7.
  void ScanEnded() {
    srv_.SetRegister(1224, 7);
    wf_->updateStepReg(7);
  }
  int16_t Reg1224() { return static_cast<int16_t>(srv_.Register(1224)); }

  LibmodbusServer srv_;
};

TEST_F(ScanAutoPlanTest, ValidTruckEndsInASavedAndSentPlan) {
  SetBags({});
  ScanEnded();
  wf_->SetLastTruck(Bed());

  auto cargo = wf_->GetLastCargo();
  ASSERT_TRUE(cargo);
  EXPECT_EQ(cargo->Count, 6);
  EXPECT_EQ(cargo->FenceGap, 50);
  auto plan = wf_->GetLastLoadingPlan();
  ASSERT_TRUE(plan);
  EXPECT_GT(plan->Steps.size(), 0u);
  EXPECT_EQ(plan->TotalCylinders, 6);
  ASSERT_TRUE(cargo->LoadingPlan);
  EXPECT_EQ(*cargo->LoadingPlan, *plan);
  EXPECT_EQ(Reg1224(), 0);
  EXPECT_EQ(wf_->GetLastFault().code, 0);

  const auto texts = hub_->Get();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], FormatCargoChat(&*cargo));
  EXPECT_EQ(texts[1], FormatPlanChat(&*plan));
  EXPECT_EQ(texts[0].rfind("vantor cargo json ", 0), 0u);

  auto file = LoadLoadingPlan();
  ASSERT_TRUE(file.ok() && file->Valid);
  auto stored = LoadPersistedReferenceWithCargo();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->HasTruck);
  EXPECT_TRUE(stored->HasCargo);
  ASSERT_TRUE(stored->Cargo.LoadingPlan);
  EXPECT_EQ(stored->Cargo.LoadingPlan->Steps.size(), plan->Steps.size());
}

TEST_F(ScanAutoPlanTest, GapRegistersApplyToThisLayoutOnly) {
  const double settingBefore = GetLoadMargin();
  BagRegs b;
  b.fence_gap = 0;
  SetBags(b);
  wf_->SetLastTruck(Bed());
  ASSERT_TRUE(wf_->GetLastCargo());
  EXPECT_EQ(wf_->GetLastCargo()->FenceGap, 0);

  b.fence_gap = -1;  // the setting
  SetBags(b);
  wf_->SetLastTruck(Bed());
  ASSERT_TRUE(wf_->GetLastCargo());
  EXPECT_EQ(wf_->GetLastCargo()->FenceGap, settingBefore);
  EXPECT_EQ(GetLoadMargin(), settingBefore);
}

TEST_F(ScanAutoPlanTest, FailuresRecordTheirFaultInTheRegister) {
  struct Case {
    const char* name;
    BagRegs regs;
    FaultCode code;
    const char* text;  // start of the recorded reason
  };
  BagRegs thin, tooMany, none;
  thin.diameter = 100;  // must exceed 100 mm
  tooMany.count = 500;
  none.count = 0;
  const Case cases[] = {
      {"diameter of exactly 100", thin, kFaultPlaceBadParams,
       "invalid PLC cargo parameters: diameter=100 mm (reg 1110, must be > 100), height=1200 mm "
       "(reg 1111, must be > 100), count=6 (reg 1230, must be > 0)"},
      {"no bags", none, kFaultPlaceBadParams, "invalid PLC cargo parameters: diameter=600 mm"},
      {"more bags than the bed holds", tooMany, kFaultPlaceCompute, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetBags(c.regs);
    ScanEnded();
    {
      std::lock_guard lk(hub_->mu);
      hub_->list.clear();
    }
    auto out = [&] {
      wf_->SetLastTruck(Bed());
      return wf_->GetLastFault();
    }();
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.reason.rfind(c.text, 0), 0u) << out.reason;
    EXPECT_EQ(Reg1224(), -c.code);
    EXPECT_FALSE(wf_->GetLastCargo());
    EXPECT_FALSE(wf_->GetLastLoadingPlan());
  }
  // A failed layout told vantor to clear both, in this order, and wrote a cargo file that says so.
  EXPECT_EQ(hub_->Get(), (std::vector<std::string>{"vantor cargo clear", "vantor plan clear"}));
  auto cargoFile = LoadCargoPlan();
  ASSERT_TRUE(cargoFile.ok());
  EXPECT_FALSE(cargoFile->Valid);

  auto direct = wf_->AutoPlaceAndPlan();
  ASSERT_FALSE(direct.status.ok());
  EXPECT_EQ(ExtractFaultCode(direct.status, 0), kFaultPlaceCompute);
  EXPECT_NE(direct.status.error().Message().find("auto cargo placement failed: "),
            std::string::npos);
}

TEST_F(ScanAutoPlanTest, PlcCancelBeforePlacementLeavesNothing) {
  SetBags({});
  ScanEnded();
  srv_.SetRegister(1224, 0);  // the PLC cancelled meanwhile
  wf_->SetLastTruck(Bed());
  EXPECT_FALSE(wf_->GetLastCargo());
  EXPECT_FALSE(wf_->GetLastLoadingPlan());
  EXPECT_EQ(wf_->GetLastFault().code, 0);
  EXPECT_FALSE(wf_->isStepRegActive());
  // The cancel forgot the truck too, and told the viewer.
  EXPECT_FALSE(wf_->GetLastTruck().second);
  EXPECT_EQ(hub_->Get(), std::vector<std::string>{"vnx clear"});
  EXPECT_EQ(Reg1224(), 0);
}

}  // namespace
}  // namespace crane
