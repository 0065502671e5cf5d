// Whole scans against the plc simulator: the truck and marker sequences, the
// refusals, an operator stop and the PLC's cancel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crane/planner/cargo.h"
#include "crane/testing/log_capture.h"
#include "crane/workflows/tests/scan_plc_fixture.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/program_fixtures.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using common::testing::ChildProcess;
using testing::LogCapture;
using testing::WaitUntil;

constexpr double kFast = 400;  // Hz: the short test travels take a fraction of a second
constexpr double kSlow = 3;

class ScanSequenceTest : public testing::ScanPeerFixture {
 protected:
  void SetUp() override {
    ScanPeerFixture::SetUp();
    plc_ = std::make_unique<common::testing::PlcProcess>();
    ASSERT_NE(plc_->port(), 0) << plc_->child().ErrOutput();
    Connect(plc_->addr());
    // Short travels: X ±300 mm, Y ±200 mm, Z ±150 mm.
    SetLimits(3000, -3000, 2000, -2000, 1500, -1500);
  }
  void TearDown() override {
    ScanPeerFixture::TearDown();
    plc_.reset();
  }
  void SetLimits(int32_t xmax, int32_t xmin, int32_t ymax, int32_t ymin, int32_t zmax,
                 int32_t zmin) {
    const int32_t v[] = {xmax, xmin, ymax, ymin, zmax, zmin};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(mb_->WriteInt32(1000 + 2 * i, v[i]).ok());
    ASSERT_TRUE(mb_->RefreshLimits().ok());
  }
  int16_t Reg() {
    auto v = mb_->ReadScanTrigger();
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -9999;
  }
  bool Finished() {
    return WaitUntil([&] { return !wf_->IsRunning(); }, 20s);
  }
  // The values the workflow wrote into the scan register, in order.
  static std::vector<int> StepWrites(LogCapture& logs) {
    std::vector<int> out;
    const std::string key = "[Scan] Scan step register 1224 set to ";
    for (const auto& l : logs.Lines()) {
      auto at = l.find(key);
      if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + key.size()));
    }
    return out;
  }

  std::unique_ptr<common::testing::PlcProcess> plc_;
};

TEST_F(ScanSequenceTest, TruckScanClearsOldDataAndEndsAtSeven) {
  LogCapture logs;
  CargoPlan old;
  old.Valid = true;
  old.Count = 3;
  ASSERT_TRUE(wf_->SetLastCargo(old).ok());

  ASSERT_TRUE(wf_->Start({"Marker"}, kFast).ok());  // case counts: a truck scan
  EXPECT_TRUE(wf_->IsRunning());
  EXPECT_EQ(wf_->GetScanMode(), "truck");
  EXPECT_FALSE(wf_->GetLastCargo());
  EXPECT_FALSE(LoadCargoPlan()->Valid);
  ASSERT_TRUE(Finished());

  EXPECT_EQ(StepWrites(logs), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(hub_->Get(), (std::vector<std::string>{"vnx clear", "pellor start", "pellor stop"}));
  EXPECT_EQ(Reg(), 7);
  EXPECT_EQ(wf_->GetStatus().step, "Idle");
  EXPECT_EQ(sm_->GetState(), State::READY);
  EXPECT_EQ(wf_->GetLastFault().code, 0);
  EXPECT_TRUE(wf_->isStepRegActive());
  EXPECT_EQ(mb_->GetEffectivePollMs(), 20);  // fast poll is off again
  EXPECT_NEAR(mb_->GetMotionData().motion.X.Position, 3000, 200);
  EXPECT_NEAR(mb_->GetMotionData().motion.Z.Position, 1500, 160);
  EXPECT_EQ(logs.Count("[Scan] Inverter Freq -> 400.0 Hz"), 1);
  EXPECT_EQ(logs.Count("[Scan] [OK] Scan motion completed (step register remains at 7 until "
                       "'plan' finishes)."),
            1);
}

TEST_F(ScanSequenceTest, MarkerScanChosenByThePlcEndsAtZero) {
  LogCapture logs;
  ASSERT_TRUE(mb_->WriteGrabCount(5).ok());
  wf_->SetVelToleranceMmS(0.04);  // rounds to 0: the wait falls back to 1 mm/s
  ASSERT_TRUE(wf_->Start({}, kFast).ok());
  ASSERT_TRUE(Finished());
  EXPECT_EQ(wf_->GetScanMode(), "marker");
  EXPECT_EQ(hub_->Get(), (std::vector<std::string>{"pellor start marker", "pellor stop marker"}));
  EXPECT_EQ(StepWrites(logs), (std::vector<int>{2, 3, 4, 5, 6, 7, 0}));
  EXPECT_EQ(Reg(), 0);
  EXPECT_EQ(logs.Count("[Scan] PLC shared parameter reg 1237 == 5 -> starting MARKER scan (scan "
                       "marker)"),
            1);
  EXPECT_EQ(logs.Count("Velocity: ±1.0 mm/s"), 1);

  // Already 0: a further clear writes nothing.
  wf_->updateStepReg(0);
  EXPECT_EQ(StepWrites(logs).size(), 7u);

  // A stop with no scan running still carries out the whole abort.
  wf_->StopWithFault(114, "Hub remote command: scan stop");
  EXPECT_EQ(Reg(), -114);
  EXPECT_EQ(hub_->Get().back(), "pellor stop");
  EXPECT_EQ(wf_->GetLastFault().code, 114);
}

TEST_F(ScanSequenceTest, RefusedStartsAndAnOperatorStop) {
  LogCapture logs;
  wf_->SetDefaultSpeed(kSlow);
  ASSERT_TRUE(wf_->Start({"truck"}, 0).ok());  // no speed given: the default
  ASSERT_TRUE(WaitUntil([&] { return wf_->GetStatus().step == "1/5: Moving Z to MAX"; }));
  auto again = wf_->Start({"marker"}, kFast);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "scan workflow is already running (step: 1/5: Moving Z to MAX)");
  EXPECT_EQ(wf_->GetScanMode(), "truck");
  EXPECT_EQ(logs.Count("[Scan] Inverter Freq -> 3.0 Hz"), 1);

  wf_->StopWithFault(114, "User console command: stop");
  EXPECT_FALSE(wf_->IsRunning());
  EXPECT_EQ(wf_->GetStatus().step, "Aborted [Fault 114]: User console command: stop");
  EXPECT_EQ(Reg(), -114);
  EXPECT_EQ(sm_->GetState(), State::READY);
  EXPECT_EQ(wf_->GetLastFault().reason, "User console command: stop");
  // Every axis was stopped: Z no longer positions.
  ASSERT_TRUE(mb_->ReadSingleCoil(1520).ok());
  EXPECT_FALSE(*mb_->ReadSingleCoil(1520));
  // Once aborted, a second stop does nothing.
  wf_->StopWithFault(113, "Modbus connection lost: test");
  EXPECT_EQ(Reg(), -114);
  EXPECT_EQ(hub_->Get(), (std::vector<std::string>{"vnx clear", "pellor stop"}));

  // All-zero soft limits: one refresh, then -102 and no motion.
  SetLimits(0, 0, 2000, -2000, 0, -1500);
  auto limits = wf_->Start({"truck"}, kFast);
  ASSERT_FALSE(limits.ok());
  EXPECT_EQ(ExtractFaultCode(limits, 0), 102);
  EXPECT_FALSE(wf_->IsRunning());
  EXPECT_EQ(Reg(), -102);
  EXPECT_EQ(wf_->GetLastFault().reason, "software limits are not available or all zero");
}

TEST_F(ScanSequenceTest, StopAfterTheScannerStartEndsTheFastPoll) {
  ScanWorkflow* wf = wf_.get();
  hub_->onSend = [wf](const std::string& t) {
    if (t == "pellor start") wf->StopWithFault(114, "Hub remote command: scan stop");
  };
  ASSERT_TRUE(wf_->Start({"truck"}, kFast).ok());
  ASSERT_TRUE(Finished());
  ASSERT_TRUE(WaitUntil([&] { return mb_->GetEffectivePollMs() == 20; }));
  EXPECT_EQ(hub_->Get(), (std::vector<std::string>{"vnx clear", "pellor start", "pellor stop"}));
  EXPECT_EQ(Reg(), -114);
  EXPECT_EQ(wf_->GetStatus().step, "Aborted [Fault 114]: Hub remote command: scan stop");
  EXPECT_LT(mb_->GetMotionData().motion.X.Position, 0);  // the pass never started
}

TEST_F(ScanSequenceTest, PlcCancelBetweenSteps) {
  LogCapture logs;
  ASSERT_TRUE(wf_->Start({"truck"}, kFast).ok());
  ASSERT_TRUE(WaitUntil([&] { return StepWrites(logs).size() >= 2; }));  // wrote 3
  ASSERT_TRUE(mb_->WriteScanTrigger(1).ok());  // 1 again once at step 1 or later: a cancel
  ASSERT_TRUE(Finished());
  EXPECT_EQ(wf_->GetStatus().step, "Idle");
  EXPECT_EQ(Reg(), 1);  // the register keeps what the PLC wrote
  EXPECT_EQ(hub_->Get(), std::vector<std::string>{"vnx clear"});
  EXPECT_EQ(wf_->GetLastFault().code, 0);
  EXPECT_FALSE(wf_->isStepRegActive());
  EXPECT_EQ(sm_->GetState(), State::READY);
  EXPECT_EQ(logs.Count("[Scan] [Cancel] PLC trigger register 1224 is 1 (cancelled at Step 2/5: "
                       "Moving Y to MIDDLE)"),
            1);
}

TEST_F(ScanSequenceTest, PlcCancelWithTheScannerStartFinishesThePass) {
  LogCapture logs;
  auto client = mb_;
  hub_->onSend = [client](const std::string& t) {
    if (t == "pellor start") (void)client->WriteScanTrigger(0);
  };
  ASSERT_TRUE(wf_->Start({"truck"}, kFast).ok());
  ASSERT_TRUE(Finished());
  EXPECT_EQ(hub_->Get(),
            (std::vector<std::string>{"vnx clear", "pellor start", "pellor stop cancel"}));
  EXPECT_EQ(StepWrites(logs), (std::vector<int>{2, 3, 4, 5, 6}));  // no 7
  EXPECT_EQ(Reg(), 0);
  EXPECT_NEAR(mb_->GetMotionData().motion.X.Position, 3000, 200);  // the pass still ran
  EXPECT_EQ(logs.Count("Scan sequence cancelled by PLC reg 1224=0 at Step 6: Stopping pellor"), 1);

  // The result of the cancelled scan is dropped once.
  TruckResult t;
  t.Valid = true;
  wf_->SetLastTruck(t);
  EXPECT_FALSE(wf_->GetLastTruck().second);
}

}  // namespace
}  // namespace crane
