// The scan's axis wait against a libmodbus server standing in for the PLC:
// arrival, the fault coil, time-out, stop, link loss and the PLC's standstill
// during a cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crane/machine/fault_codes.h"
#include "crane/testing/log_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "crane/workflows/tests/scan_plc_fixture.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using testing::LibmodbusServer;
using testing::LogCapture;
using testing::WaitUntil;

class ScanAxisWaitTest : public testing::ScanPeerFixture {
 protected:
  void SetUp() override {
    ScanPeerFixture::SetUp();
    srv_.SetRegister(1224, 5);  // a scan step value: no cancel
    Connect(srv_.addr());
  }
  // Sets X's position and velocity and waits until the poll has them.
  void SetX(int32_t pos, int16_t vel = 0) {
    srv_.SetInt32(506, pos);
    srv_.SetRegister(500, static_cast<uint16_t>(vel));
    ASSERT_TRUE(WaitUntil([&] {
      auto m = mb_->GetMotionData().motion.X;
      return m.Position == pos && m.Velocity == vel;
    }));
  }
  common::Status Wait(int32_t target, std::chrono::milliseconds timeout) {
    return wf_->waitForAxis(stop_, "X", target, timeout);
  }

  LibmodbusServer srv_;
  ScanStopSignal stop_;
};

TEST_F(ScanAxisWaitTest, ArrivalSwitchesTheLocateCoilOff) {
  LogCapture logs;
  srv_.SetCoil(1500, true);
  SetX(10005, 3);
  auto st = Wait(10000, 2000ms);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(srv_.Coil(1500));
  EXPECT_EQ(logs.Count("[Scan] Axis X arrived within tolerance: pos=1000.5 mm, target=1000.0 mm "
                       "(diff: 0.5 mm <= tol: ±20.0 mm, vel: 0.3 mm/s <= tol: ±1.0 mm/s)"),
            1);
}

TEST_F(ScanAxisWaitTest, FailuresAndTheirFaultCodes) {
  auto unknown = wf_->waitForAxis(stop_, "W", 0, 1s);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "invalid axis: W");

  // Moving and out of tolerance until the time-out.
  SetX(0, 55);
  auto timeout = Wait(10000, 200ms);
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.error().Message(),
            "axis X positioning timeout after 200ms (cur: 0.0 mm, target: 1000.0 mm, diff: 1000.0 "
            "mm > tol: ±20.0 mm, vel: 5.5 mm/s)");
  EXPECT_EQ(classifyScanMotionFault(timeout, kFaultScanXMinMotion), kFaultScanXMinMotion);

  srv_.SetCoil(1503, true);
  auto fault = Wait(10000, 2000ms);
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(fault.error().Message(), "axis X entered FAULT state (Coil 1503 = 1)");
  EXPECT_EQ(classifyScanMotionFault(fault, kFaultScanXMinMotion), kFaultScanAxisFault);
  srv_.SetCoil(1503, false);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop_.Stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = Wait(10000, 5000ms);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(classifyScanMotionFault(stopped, kFaultScanXMinMotion), kFaultScanStopped);
}

TEST_F(ScanAxisWaitTest, LinkLossBeyondTheLimitFails) {
  LogCapture logs;
  SetX(0, 50);
  srv_.GoAway();
  auto st = Wait(10000, 5000ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "modbus disconnected during axis X motion (>3s)");
  EXPECT_EQ(classifyScanMotionFault(st, kFaultScanXMinMotion), kFaultScanLinkLost);
  EXPECT_EQ(logs.Count("[Scan] Warning: Modbus connection temporarily lost during axis X motion"),
            1);
}

TEST_F(ScanAxisWaitTest, ShortLinkLossIsRiddenOut) {
  LogCapture logs;
  SetX(0, 50);
  std::thread plc([&] {
    srv_.GoAway();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(srv_.Resume());
    ASSERT_TRUE(WaitUntil([&] { return mb_->IsConnected(); }));
    srv_.SetInt32(506, 10000);
    srv_.SetRegister(500, 0);
  });
  auto st = Wait(10000, 5000ms);
  plc.join();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_LE(logs.Count("[Scan] Warning: Modbus connection temporarily lost during axis X motion"),
            1);
}

TEST_F(ScanAxisWaitTest, StandstillCountsAsPlcStopOnlyWhileTheTriggerSaysCancel) {
  // Standing still while the register holds a step value: only the time-out ends it.
  SetX(2000);
  auto busy = Wait(10000, 700ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_FALSE(IsPlcStandstill(busy));
  EXPECT_NE(busy.error().Message().find("positioning timeout"), std::string::npos);

  // The PLC wrote 0 and halted the axis: a stop once it stood still long enough.
  LogCapture logs;
  srv_.SetRegister(1224, 0);
  ASSERT_TRUE(WaitUntil([&] { return mb_->GetScanTriggerVal() == 0; }));
  srv_.SetCoil(1500, true);
  const auto t0 = std::chrono::steady_clock::now();
  auto halted = Wait(10000, 5000ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(halted.ok());
  EXPECT_TRUE(IsPlcStandstill(halted)) << halted.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(srv_.Coil(1500));
  EXPECT_EQ(logs.Count("[Scan] Axis X has stopped moving (pos=200.0 mm, target=1000.0 mm, "
                       "vel=0.0 mm/s for >=3s) while PLC reg 1224 == 0; exiting wait."),
            1);
}

}  // namespace
}  // namespace crane
