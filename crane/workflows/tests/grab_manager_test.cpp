// The grab manager against the real plc simulator: its grab and final grab
// sequences end by writing 0 into 1225. A grab that never ends is made by
// pointing the client's grab trigger at 1224, which the simulator stores but
// never acts on.
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/plc_port.h"

#include <gtest/gtest.h>

#include <csignal>

#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/tests/load_test_support.h"

namespace crane {
namespace {

using namespace loadtest;

// Fixture that gives each test its own simulator process, a connected client, and recorders for
// hub texts and log lines. A test builds its manager through Make or MakeStuck, drives it with
// startInternal and Cancel, then compares the PLC registers with what the recorders hold. Teardown
// runs the other way: the manager goes first, while its client still runs, and only then is the
// client stopped.
class GrabManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plc_ = std::make_unique<Plc>();
    ASSERT_GT(plc_->port(), 0) << plc_->child().ErrOutput();
    mb_ = StartClient(plc_->addr());
    ASSERT_TRUE(mb_->IsConnected());
  }
  void TearDown() override {
    gm_.reset();
    // mb_ is still null when SetUp stopped at its port check, because TearDown runs after a fatal
    // failure there too.
    if (mb_) mb_->Stop();
  }
  // Replaces any earlier manager, so a reference returned before is dead after the next call.
  GrabManager& Make(uint16_t trig = 1225, uint16_t count = 1237) {
    gm_ = std::make_unique<GrabManager>(mb_, hub_.Port(), trig, count, log_.Fn());
    gm_->SetTiming(GrabTiming{std::chrono::milliseconds(10)});
    return *gm_;
  }
  // The grab trigger stays at 1 (1224 is never acted on).
  GrabManager& MakeStuck() {
    // Client and manager each hold a trigger address, so both have to be pointed at 1224.
    mb_->SetGrabTriggerReg(1224);
    return Make(1224);
  }
  int16_t Reg(uint16_t addr) {
    auto v = mb_->ReadInt16(addr);
    EXPECT_TRUE(v.ok());
    // A failed read is reported by the EXPECT above and yields a value no test expects, instead of
    // dereferencing an error.
    return v.ok() ? *v : -9999;
  }

  std::unique_ptr<Plc> plc_;
  std::shared_ptr<ModbusClient> mb_;
  HubRecorder hub_;
  LogRecorder log_;
  std::unique_ptr<GrabManager> gm_;
};

TEST_F(GrabManagerTest, WaitedGrabsCompleteWhenThePlcClearsTheTrigger) {
  auto& gm = Make();
  for (int bags : {2, 0}) {
    // 7 is neither of the bag counts tried, so the register matches afterwards only if the start
    // wrote it; this matters most for 0, which an untouched register could also hold.
    ASSERT_TRUE(mb_->WriteGrabCount(7).ok());
    auto st = gm.startInternal(CancelToken{}, bags, true);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(Reg(1237), bags) << "the count register holds the grab's bag count";
    EXPECT_EQ(Reg(1225), 0);
    EXPECT_FALSE(gm.IsRunning());
    EXPECT_FALSE(gm.GetStatus().running);
    auto ok = hub_.With("crane ack grab OK completed count=" + std::to_string(bags) + " elapsed=");
    ASSERT_EQ(ok.size(), 1u) << bags;
    EXPECT_EQ(ok[0].back(), 's') << ok[0];  // a compact span such as 1.23s or 80ms
  }
  // One shape for each of the two grabs.
  EXPECT_EQ(hub_.Shapes(), (std::vector<std::string>{"line", "line"}));
  EXPECT_TRUE(
      log_.Has("[Grab] Grab command started: BagCount=2, Reg 1225 set to 1, waiting for "
               "completion (Reg 1225 == 0)..."));
  EXPECT_TRUE(
      log_.Has("[Grab] [OK] Grab completed successfully! Bag count: 0 (Register 1225 "
               "returned to 0, elapsed: "));
}

TEST_F(GrabManagerTest, RefusedStartsWriteNothing) {
  auto& gm = Make();
  ASSERT_TRUE(mb_->WriteGrabCount(3).ok());
  // The values just outside the accepted range of 0 to 4.
  for (int bags : {5, -1}) {
    auto st = gm.startInternal(CancelToken{}, bags, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(),
              "invalid bag count " + std::to_string(bags) + ": must be 0, 1, 2, 3, or 4");
  }
  // Still the 3 written above: the range check comes before any register write.
  EXPECT_EQ(Reg(1237), 3);
  EXPECT_EQ(Reg(1225), 0);

  // No client, or a client whose link is down.
  GrabManager none(std::shared_ptr<PlcPort>(), hub_.Port(), 1225, 1237, log_.Fn());
  auto st = none.startInternal(CancelToken{}, 1, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "modbus connection not established");
  ModbusClientOptions o;
  o.addr = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
  auto down = NewModbusClient(o);
  GrabManager offline(down, hub_.Port(), 1225, 1237, log_.Fn());
  st = offline.startInternal(CancelToken{}, 1, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "modbus connection not established");
  EXPECT_TRUE(hub_.Texts().empty());
}

TEST_F(GrabManagerTest, ARunningGrabIsReportedAndRefusesASecond) {
  auto& gm = MakeStuck();
  // Without waiting, startInternal returns while the grab is still in progress, which leaves room
  // for the second start below.
  ASSERT_TRUE(gm.startInternal(CancelToken{}, 3, false).ok());
  EXPECT_TRUE(gm.IsRunning());
  auto a = gm.GetStatus();
  EXPECT_TRUE(a.running);
  EXPECT_EQ(a.bagCount, 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(gm.GetStatus().elapsed, a.elapsed);
  EXPECT_TRUE(gm.IsRunning());

  auto st = gm.startInternal(CancelToken{}, 1, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "grab operation already running (bag count: 3)");
  // The refused start asked for 1 bag; 3 here shows it was turned away before touching the running
  // grab's count.
  EXPECT_EQ(Reg(1237), 3);
  EXPECT_TRUE(hub_.With("crane ack grab").empty());
}

TEST_F(GrabManagerTest, CancelEndsAGrabAtOnceAndResetsTheTrigger) {
  auto& gm = MakeStuck();
  gm.Cancel("nothing runs");
  EXPECT_TRUE(log_.Lines().empty()) << "a cancel while idle logs nothing";

  ASSERT_TRUE(gm.startInternal(CancelToken{}, 2, false).ok());
  EXPECT_EQ(Reg(1224), 1);
  gm.Cancel("Remote command via Hub: grab stop");
  // Running state and trigger are already settled when Cancel returns, so they are checked at
  // once. The hub answer and the closing log line may come later and are waited for.
  EXPECT_FALSE(gm.IsRunning());
  EXPECT_EQ(Reg(1224), 0);
  EXPECT_TRUE(
      log_.Has("[Grab] Grab operation aborted: Remote command via Hub: grab stop (Reg 1224 reset "
               "to 0)"));
  EXPECT_TRUE(hub_.WaitFor("crane ack grab CANCELED count=2"));
  EXPECT_TRUE(
      WaitUntil([&] { return log_.Has("[Grab] Grab operation cancelled (bag count: 2)"); }));
}

TEST_F(GrabManagerTest, ANewGrabRightAfterCancelKeepsItsState) {
  auto& gm = MakeStuck();
  ASSERT_TRUE(gm.startInternal(CancelToken{}, 1, false).ok());
  gm.Cancel("again");
  ASSERT_TRUE(gm.startInternal(CancelToken{}, 4, false).ok());
  // This answer belongs to the first grab, so its watch has noticed the cancel by now. The pause
  // after it gives that watch time to disturb the second grab's state if it were going to.
  ASSERT_TRUE(hub_.WaitFor("crane ack grab CANCELED count=1"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gm.IsRunning()) << "the old watch must leave the new grab alone";
  EXPECT_EQ(gm.GetStatus().bagCount, 4);
}

TEST_F(GrabManagerTest, TheCallersCancellationEndsAWaitedGrab) {
  auto& gm = MakeStuck();
  std::stop_source caller;
  // startInternal blocks this task, so the cancel has to come from another. The delay lets the
  // grab get going first; a token stopped before the start takes the path of the next test, which
  // writes nothing. The thread is declared after the stop source and so is joined before the
  // source is destroyed.
  std::jthread fire([&] {
    std::this_thread::sleep_for(100ms);
    caller.request_stop();
  });
  auto st = gm.startInternal(caller.get_token(), 2, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kCancelled));
  EXPECT_FALSE(gm.IsRunning());
  // Counted without waiting: a waited grab has sent its answer by the time startInternal returns.
  EXPECT_EQ(hub_.With("crane ack grab CANCELED count=2").size(), 1u);
  EXPECT_EQ(Reg(1224), 0) << "a cancelled grab never leaves the spreader mid-grab";
}

TEST_F(GrabManagerTest, ACallerCancelledBeforeTheStartWritesNothing) {
  auto& gm = Make();
  std::stop_source caller;
  caller.request_stop();
  auto st = gm.startInternal(caller.get_token(), 2, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(Reg(1225), 0);
  // The telling check of the two: the simulator returns 1225 to 0 by itself after a grab, but a
  // started grab would have left its count of 2 here.
  EXPECT_EQ(Reg(1237), 0);
  EXPECT_FALSE(gm.IsRunning());
}

TEST_F(GrabManagerTest, WithTheHubDownNothingIsSent) {
  // Set before the grab starts, so its whole course runs without a hub.
  hub_.SetLinked(false);
  auto& gm = Make();
  ASSERT_TRUE(gm.startInternal(CancelToken{}, 0, true).ok());
  EXPECT_TRUE(log_.Has("[Grab] [OK] Grab completed successfully! Bag count: 0"));
  EXPECT_TRUE(hub_.Texts().empty());
  EXPECT_EQ(hub_.Shapes().size(), 1u) << "the shape is set whether or not the hub is linked";
}

TEST_F(GrabManagerTest, LosingThePlcEndsTheGrab) {
  auto& gm = MakeStuck();
  ASSERT_TRUE(gm.startInternal(CancelToken{}, 1, false).ok());
  // The killed simulator can no longer change the trigger, so the lost link is what has to end
  // this grab.
  plc_->child().Signal(SIGKILL);
  ASSERT_TRUE(hub_.WaitFor("crane ack grab ERROR modbus disconnected count=1"));
  EXPECT_FALSE(gm.IsRunning());
  EXPECT_TRUE(
      log_.Has("[Grab] Modbus connection lost while waiting for grab completion (bag count: 1)"));
}

}  // namespace
}  // namespace crane
