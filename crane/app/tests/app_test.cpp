// crane's start-up wiring and its safety reactions, with the real `plc`
// simulator stopped and restarted under it: link loss and restore, the stop
// of all axes after a loss during a move, the supervision tick and a PLC
// trigger that cannot start its workflow.
#include "crane/app/app.h"

#include <memory>
#include <string>

#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/console/tests/console_commands_fixture.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Plc;
using testing::WaitUntil;
using namespace std::chrono_literals;

TEST(Switches, HideSub) {
  struct Case {
    Switches s;
    bool configured;
    bool want;
  };
  // The fifth row proves the precedence: -hide turns false or true into true, then -debug turns it
  // into false, so debug wins over both hide and the configured value.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{.background = true}, false, true},
      {{.daemon = true}, false, true},
      {{.hide = true, .debug = true}, true, false},
      {{.debug = true}, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplySwitches(c.s, c.configured), c.want);
}

class AppTest : public ConsoleFixture {
 protected:
  // Brings up a whole crane against a live simulator. The state machine goes into the reader
  // before CraneApp is constructed, because the app expects to find it there.
  void SetUp() override {
    ConsoleFixture::SetUp();
    plc_ = std::make_unique<Plc>();
    ASSERT_GT(plc_->port(), 0);
    // Kept so that a test can destroy the simulator and start another on the same port, the one
    // the client's configured address still points at.
    port_ = plc_->port();
    sm_ = std::make_shared<StateMachine>();
    reader.sm.store(sm_);
    cfg_ = DefaultConfig();
    cfg_.AutoProc = false;
    cfg_.ModbusAddr = plc_->addr();
    cfg_.ModbusPollMs = 20;
    cfg_.LimitsPollMs = 200;
    cfg_.ModbusTimeoutMs = 300;
    cfg_.HubAddrPort = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
    app_ = std::make_unique<CraneApp>(readerPtr);
    app_->Build(cfg_, HubTiming{.tick = 100ms, .posRecent = 50ms});
    app_->StartLinks();
  }
  // The app goes before the console fixture because it holds that fixture's reader. plc_ may
  // already be null here, as some tests end with the link down.
  void TearDown() override {
    app_->Shutdown();
    app_->WaitTasks();
    app_.reset();
    ConsoleFixture::TearDown();
  }
  bool WaitState(State s, std::chrono::milliseconds t = 5s) {
    return WaitUntil([&] { return sm_->GetState() == s; }, t);
  }

  std::unique_ptr<Plc> plc_;
  int port_ = 0;
  std::shared_ptr<StateMachine> sm_;
  Config cfg_;
  std::unique_ptr<CraneApp> app_;
};

TEST_F(AppTest, BuildsEveryObjectIntoTheReader) {
  EXPECT_EQ(reader.mb.load(), app_->mb);
  EXPECT_EQ(reader.hub.load(), app_->hub);
  EXPECT_EQ(reader.scanWf.load(), app_->scanWf);
  EXPECT_EQ(reader.grabMgr.load(), app_->grabMgr);
  EXPECT_EQ(reader.loadWf.load(), app_->loadWf);
  EXPECT_EQ(reader.pm.load(), nullptr);  // auto_proc off: no child programs
  // The hub holds a plain pointer to the scan workflow, so the address is compared and the app's
  // shared pointer keeps the object alive.
  EXPECT_EQ(app_->hub->scanWf, app_->scanWf.get());
  EXPECT_TRUE(WaitState(State::READY));
}

TEST_F(AppTest, LinkLossWithAxesStillFaultsAndReconnectClearsIt) {
  ASSERT_TRUE(WaitState(State::READY));
  plc_.reset();
  ASSERT_TRUE(WaitState(State::FAULT));
  EXPECT_THAT(sm_->GetStateInfo().fault_reason, HasSubstr("Modbus connection lost: "));
  // A link-loss handler may still be at work on its own task; checking the flag before it ends
  // could pass too early.
  app_->WaitTasks();
  EXPECT_FALSE(app_->NeedStopOnReconnect());

  plc_ = std::make_unique<Plc>(port_);
  ASSERT_GT(plc_->port(), 0);
  ASSERT_TRUE(WaitState(State::READY));
  // The output check below is for an absent line, so it means something only once a task that
  // could print it has finished.
  app_->WaitTasks();
  EXPECT_THAT(Output(), Not(HasSubstr("[Safety]")));
}

TEST_F(AppTest, LinkLossDuringAMoveStopsAllAxesAtTheReconnect) {
  auto mb = app_->mb;
  ASSERT_TRUE(WaitState(State::READY));
  // Limits are polled every 200 ms and motion every 20 ms, so READY alone does not mean that
  // limits have arrived; without them the target below would be computed from unread values.
  ASSERT_TRUE(WaitUntil([&] { return mb->GetLimitsData().last_read.has_value(); }));
  // The farther end gives the longest travel, so X is still moving when the link is cut. With
  // limits 0 and 100000 and X at 30000, the distances are 30000 and 70000, so the target is 100000
  // - 12000 = 88000.
  const LimitsData lim = mb->GetLimitsData().limits;
  const int32_t pos = mb->GetMotionData().motion.X.Position;
  // The far end of X, inside the soft-limit margin.
  const int32_t target =
      (pos - lim.X.Min > lim.X.Max - pos) ? lim.X.Min + 12000 : lim.X.Max - 12000;
  // Positions and limits are held in tenths of the unit MoveAxis takes: 88000 becomes 8800.0.
  ASSERT_TRUE(mb->MoveAxis("x", target / 10.0, 5).ok());
  // The client must itself have polled a non-zero velocity before the link goes, since that is
  // what marks the loss as one during motion.
  ASSERT_TRUE(WaitUntil([&] { return mb->GetMotionData().motion.X.Velocity != 0; }));
  plc_.reset();
  ASSERT_TRUE(WaitUntil([&] { return app_->NeedStopOnReconnect(); }));

  plc_ = std::make_unique<Plc>(port_);
  ASSERT_GT(plc_->port(), 0);
  // The flag can drop before the stop is carried out and reported, hence the WaitTasks before the
  // output is read.
  ASSERT_TRUE(WaitUntil([&] { return !app_->NeedStopOnReconnect(); }));
  app_->WaitTasks();
  EXPECT_THAT(Output(), HasSubstr("[Safety] Modbus reconnected: all axes stopped (link was lost "
                                  "during possible motion)\n"));
}

TEST_F(AppTest, TickFaultsOnlyReadyOrRunningAfterSixErrors) {
  ASSERT_TRUE(WaitState(State::READY));
  plc_.reset();
  // The link loss sets FAULT by itself. Waiting for it, and for its tasks, keeps that late change
  // from overwriting the states the test sets next.
  ASSERT_TRUE(WaitState(State::FAULT));
  app_->WaitTasks();
  // The limit is exceeded at the sixth error in a row; five would leave Tick without effect.
  ASSERT_TRUE(WaitUntil([&] { return app_->mb->GetStats().ConsecutiveErr > 5; }));
  sm_->TransitionTo(State::PAUSED, "test");
  app_->Tick();
  EXPECT_EQ(sm_->GetState(), State::PAUSED);
  sm_->TransitionTo(State::READY, "test");
  app_->Tick();
  EXPECT_EQ(sm_->GetState(), State::FAULT);
  // The reason tells this fault from the earlier one, whose text begins with "Modbus connection
  // lost: ".
  EXPECT_EQ(sm_->GetStateInfo().fault_reason, "Modbus consecutive poll errors exceeded limit");
}

TEST_F(AppTest, ScanTriggerWithTheLinkDownReportsAndKeepsItsFault) {
  ASSERT_TRUE(WaitState(State::READY));
  plc_.reset();
  ASSERT_TRUE(WaitUntil([&] { return !app_->mb->IsConnected(); }));
  // Called directly, since no PLC is left to raise the trigger. Output is read straight after, so
  // the refusal has to be reported before the handler returns.
  app_->OnScanTrigger();
  EXPECT_THAT(Output(), HasSubstr("[Scan] [Error] PLC trigger (reg 1224) failed to start scan "
                                  "workflow: "));
  // A start without a link records a fault code, unlike a start refused because a load is running,
  // which leaves kFaultNone.
  EXPECT_EQ(app_->scanWf->GetLastFault().code, kFaultScanNotConnected);
}

}  // namespace
}  // namespace crane
