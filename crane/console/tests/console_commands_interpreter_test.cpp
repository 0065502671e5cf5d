// The console's command interpreter: step answers, forwards to the hub, the
// command table and the machine commands, against the real `plc` where a
// command talks to the PLC.
#include <csignal>
#include <string>
#include <vector>

#include "crane/console/console_interpreter.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/console/tests/console_commands_fixture.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Plc;
using testing::StartClient;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Checks what becomes of a typed line: an answer to a step prompt, a text for the hub, or a
// command. The fixtures build on each other. InterpreterTest has a reader with little more than a
// console, MachineCommandsTest adds a connected PLC client, and StepModeTest adds the workflows of
// a real load run. Most tests hand the line straight to the reader and read back the reply; one
// goes through the input pipe and the reader's own loop. Replies come at once, but PLC and load
// work continues in the background, so those tests wait for a state before they check it.
TEST(StepAnswer, WholeLineWords) {
  struct Case {
    const char* line;
    std::optional<StepAction> want;
  };
  // An empty line is the Enter key and means continue. The whole line has to match, so "y y" and
  // "yess" are no answers, and no value leaves the line, such as help, to be handled as a command.
  const Case cases[] = {
      {"", StepAction::CONTINUE},     {"y", StepAction::CONTINUE},    {"ok", StepAction::CONTINUE},
      {"继续", StepAction::CONTINUE}, {"step", StepAction::CONTINUE}, {"a", StepAction::ABORT},
      {"quit", StepAction::ABORT},    {"停止", StepAction::ABORT},    {"cancel", StepAction::ABORT},
      {"全自动", StepAction::AUTO},   {"all", StepAction::AUTO},      {"run", StepAction::AUTO},
      {"help", std::nullopt},         {"y y", std::nullopt},          {"yess", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupStepAnswer(c.line), c.want) << c.line;
}

// The half second decides: 1500 ms becomes 2 s, while 1499 ms becomes 1 s. A plain duration cast
// would cut both to 1 s.
TEST(RoundToSecond, HalvesAwayFromZero) {
  using std::chrono::milliseconds;
  EXPECT_EQ(RoundToSecond(milliseconds(1499)), std::chrono::seconds(1));
  EXPECT_EQ(RoundToSecond(milliseconds(1500)), std::chrono::seconds(2));
  EXPECT_EQ(RoundToSecond(milliseconds(400)), std::chrono::seconds(0));
}

// Adds nothing to the base, so its tests start with no PLC client, hub, workflow or state machine
// and store just what they need.
class InterpreterTest : public ConsoleFixture {};

TEST_F(InterpreterTest, LinesWithoutACommand) {
  EXPECT_EQ(Run(""), "");
  EXPECT_EQ(Run("   "), "");
  EXPECT_EQ(Run("frobnicate now please"),
            "Unknown command: \"frobnicate now please\". Type 'help' for available commands.\n");
  EXPECT_EQ(Run("."), "[Usage] .<command>  (e.g., .scan start, .crane status)\n");
  // The dot sends the line to the hub path, so the reply is about the hub although scan is also a
  // local command.
  EXPECT_EQ(Run(".  scan start"), "[Hub] Hub manager not initialized\n");
}

TEST_F(InterpreterTest, ForwardsGoToTheHubEvenWhileItIsDown) {
  auto hub = NewHubManager("127.0.0.1:1", 7, nullptr, nullptr);
  std::vector<std::string> sent;
  // Keeps the raw lines and does not decode them, since this test is about the form in which they
  // leave.
  hub->sendFn = [&](const std::string& line) { sent.push_back(line); };
  hub->isConnFn = [] { return false; };
  reader.hub.store(hub);

  EXPECT_EQ(Run(".scan start"),
            "[Hub] Warning: corvex is not currently connected\n"
            "[Hub] Forwarded command to corvex: scan start\n");
  // One "." and then one "。" come off; the rest is the text.
  EXPECT_EQ(Run("。crane status"),
            "[Hub] Warning: corvex is not currently connected\n"
            "[Hub] Forwarded command to corvex: crane status\n");
  EXPECT_EQ(Run(".。 vantor clear"),
            "[Hub] Warning: corvex is not currently connected\n"
            "[Hub] Forwarded command to corvex: vantor clear\n");
  // Guards the indexing that follows. It also shows that all three lines were handed over although
  // the link was reported down.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].substr(0, 9), "f00002c8 ");

  hub->isConnFn = [] { return true; };
  EXPECT_EQ(Run(".f00002c8 AAAA"), "[Hub] Forwarded command to corvex: f00002c8 AAAA\n");
  ASSERT_EQ(sent.size(), 4u);
  // A line that already starts with the prefix is passed on as typed with a line feed added, and
  // is not wrapped a second time.
  EXPECT_EQ(sent[3], "f00002c8 AAAA\n");
  // Typed controls are sent as typed but shown visibly, never raw.
  EXPECT_EQ(Run(".vantor \x1b]0;t\x07" "a"),
            "[Hub] Forwarded command to corvex: vantor \\x1b]0;t\\x07" "a\n");
}

TEST_F(InterpreterTest, AbsentMembers) {
  struct Case {
    const char* line;
    const char* want;
  };
  // Commands for the state machine print nothing when there is none, while the others name the
  // missing part. A bare stop belongs to the first kind, but with an axis it needs the PLC client.
  // PAUSE shows that case does not matter.
  const Case cases[] = {
      {"move x 1m", "[Modbus] Not initialized\n"},
      {"locate x", "[Modbus] Not initialized\n"},
      {"transform", "[Modbus] Not initialized\n"},
      {"stop x", "[Modbus] Not initialized\n"},
      {"grab 1", "[Grab] Grab manager not initialized\n"},
      {"step", "[Load] No loading workflow currently waiting for single-step input.\n"},
      {"reset", ""},
      {"start", ""},
      {"PAUSE", ""},
      {"stop", ""},
      {"scan", "[Scan] Workflow manager not initialized\n"},
      {"ref", "[Modbus] Not initialized\n"},
      {"truck drop", "[Error] Scan workflow manager not initialized\n"},
      {"load", "[Error] Loading workflow manager not initialized\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
}

TEST_F(InterpreterTest, StateCommandsConfirmEvenWithoutAChange) {
  auto sm = std::make_shared<StateMachine>();
  reader.sm.store(sm);
  EXPECT_EQ(Run("start"), "[OK] State transitioned to RUNNING\n");
  EXPECT_EQ(sm->GetState(), State::RUNNING);
  EXPECT_EQ(Run("Pause"), "[OK] State transitioned to PAUSED\n");
  EXPECT_EQ(sm->GetState(), State::PAUSED);
  EXPECT_EQ(Run("reset"), "[OK] Fault cleared, state reset to READY\n");
  // The state is already READY, so this reset changes nothing, yet the operator gets the same
  // confirmation.
  EXPECT_EQ(Run("reset"), "[OK] Fault cleared, state reset to READY\n");
  EXPECT_EQ(sm->GetState(), State::READY);
  // Sets a fault with a reason, so the checks below can tell that stop both leaves the fault and
  // removes its reason.
  sm->TransitionTo(State::FAULT, "test");
  // A word that is no axis stops the state machine.
  EXPECT_EQ(Run("stop now"), "[OK] State transitioned to READY\n");
  EXPECT_EQ(sm->GetState(), State::READY);
  EXPECT_EQ(sm->GetStateInfo().fault_reason, "");
}

TEST_F(InterpreterTest, QuitRequestsAnInterrupt) {
  EXPECT_EQ(Run("QUIT"), "Exiting crane application...\n");
  // Quit only puts a signal in the queue that the fixture created; it does not end the process
  // itself. Nothing waits here, so the signal must be queued by the time the command returns.
  auto sig = reader.sigExit->TryPop();
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, common::ExitSignal::kInterrupt);
}

// Each test gets its own simulator and client. The simulator is declared first, so it is destroyed
// after the client that talks to it.
class MachineCommandsTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    ASSERT_GT(plc_.port(), 0);
    mb_ = StartClient(plc_.addr());
    reader.mb.store(mb_);
    // The client connects from its background task, and commands sent before that would be refused
    // as not connected.
    ASSERT_TRUE(WaitUntil([&] { return mb_->IsConnected(); }));
    // The soft limits arrive with the first limits poll.
    ASSERT_TRUE(WaitUntil([&] { return mb_->GetLimitsData().last_read.has_value(); }));
  }
  // The client's background task is stopped first, before the base class closes the descriptors of
  // the console.
  void TearDown() override {
    mb_->Stop();
    ConsoleFixture::TearDown();
  }
  // Asks the simulator for the destination, so a move is judged by what arrived and not by its
  // reply. The value is in tenths of a millimetre, and -1 marks a failed read, which no expected
  // destination here equals.
  int32_t PlcDest(const char* axis) {
    auto v = mb_->ReadAxisDest(axis);
    return v.ok() ? *v : -1;
  }

  Plc plc_;
  std::shared_ptr<ModbusClient> mb_;
};

TEST_F(MachineCommandsTest, MoveForms) {
  // The number and its unit may be apart and in capitals: 1.5 M is 1500 mm, or 15000 in raw units
  // of 0.1 mm.
  EXPECT_EQ(Run("MOVE X 1.5 M 30"),
            "[OK] Axis X moving to 1500.0 mm (raw 15000) at freq 30 Hz (locate triggered)\n");
  EXPECT_EQ(PlcDest("x"), 15000);
  // The confirmation names the frequency written: rounded to whole Hz, the
  // default where that is not above 0.
  struct {
    const char* line;
    int hz;
  } freqs[] = {{"move y 1m 25.7", 26}, {"move y 1m 25.4", 25}, {"move y 1m 0.4", 25},
               {"move y 1m 0.5", 1},   {"move y 1m -3", 25},   {"move y 1m", 25},
               {"move y 1m 40", 40}};
  // The rows sit on both sides of the limit. 0.4 rounds to 0 and gives way to the default of 25,
  // while 0.5 rounds to 1 and is kept.
  for (const auto& f : freqs) {
    EXPECT_EQ(Run(f.line), common::Sprintf("[OK] Axis Y moving to 1000.0 mm (raw 10000) at freq "
                                           "%d Hz (locate triggered)\n",
                                           f.hz))
        << f.line;
    // Reads the register itself, so the reply cannot name one frequency while another was written.
    EXPECT_EQ(mb_->ReadInt16(plc::kAxisY.RegReqFreq).value(), f.hz) << f.line;
  }
  EXPECT_THAT(Run("move 1m 1m 1m 25.7"), HasSubstr(" at freq 26 Hz (locate triggered)"));
  EXPECT_EQ(Run("move z 15000"),
            "[OK] Axis Z moving to 1500.0 mm (raw 15000) at freq 25 Hz (locate triggered)\n");
  // Without an axis name the first three values are the destinations of X, Y and Z, and a fourth
  // is the frequency.
  EXPECT_EQ(Run("move 2m 1.5m 500mm 40"),
            "[OK] Moving axes to X:2000.0mm (raw 20000), Y:1500.0mm (raw 15000), Z:500.0mm (raw "
            "5000) at freq 40 Hz (locate triggered)\n");
  EXPECT_EQ(PlcDest("x"), 20000);
  EXPECT_EQ(PlcDest("z"), 5000);
}

TEST_F(MachineCommandsTest, MoveRefusals) {
  EXPECT_EQ(Run("move x"),
            "[Usage] move x <dest> [freq]  (e.g., move x 1.5m 25, move x 1500mm, move x 15000)\n");
  // Two destinations fit neither form, since a move takes one named axis or all three, so the
  // general usage is printed.
  EXPECT_EQ(Run("move 1m 2m"),
            "[Usage] move <x|y|z> <dest> [freq]  (e.g., move x 1.5m 25)\n"
            "   or:  move <x_dest> <y_dest> <z_dest> [freq]  (e.g., move 1.5m 2m 0.5m 25)\n"
            "        Note: destination units can be 'm', 'mm', or unitless for 0.1mm\n");
  EXPECT_THAT(Run("move"), HasSubstr("   or:  move ref [freq]"));
  EXPECT_THAT(Run("move x 1.5km"), HasSubstr("[Error] Invalid destination position: "));
  EXPECT_EQ(Run("move x 1m fast"), "[Error] Invalid frequency: \"fast\"\n");
  EXPECT_THAT(Run("move 1m abc 2m"), HasSubstr("[Error] Invalid Y destination: "));
  // The distance itself parses, so this refusal comes from the move and not from reading the
  // number.
  EXPECT_THAT(Run("move x 900m"), HasSubstr("[Error] Move failed: "));
  // The new HOME holds no saved reference and the simulator's registers supply none, so there is
  // nowhere to move to.
  EXPECT_EQ(Run("move ref"),
            "[Error] No reference point available (set PLC registers 1042/1048 or run 'ref set' "
            "first).\n");
}

TEST_F(MachineCommandsTest, StopAndLocateNameTheAxis) {
  EXPECT_EQ(Run("stop Y"), "[OK] Axis Y positioning stopped\n");
  EXPECT_EQ(Run("stop all"), "[OK] Axis ALL positioning stopped\n");
  EXPECT_EQ(Run("locate z"), "[OK] Axis Z locate triggered (coil set to 1)\n");
  EXPECT_EQ(Run("locate"), "[Usage] locate <x|y|z|all>  (e.g., locate x, locate all)\n");
  // Locate refuses an unknown axis. Stop treats such a word differently: it then acts on the state
  // machine.
  EXPECT_EQ(Run("locate w"),
            "[Error] Trigger locate failed: invalid axis \"w\" (expected 'x', 'y', 'z', or "
            "'all')\n");
}

TEST_F(MachineCommandsTest, GrabBagCounts) {
  auto grab = NewGrabManager(mb_, std::nullopt, 0, 0, reader.Printer());
  reader.grabMgr.store(grab);
  // The values lie just outside the range on either side, plus a word. 0 is inside the range and
  // starts a grab further down.
  for (const char* bad : {"5", "-1", "two"}) {
    EXPECT_EQ(Run(std::string("grab ") + bad),
              "[Error] Invalid bag quantity: \"" + std::string(bad) +
                  "\". Allowed values are 0, 1, 2, 3, 4. (Usage: grab <0..4>)\n");
  }
  EXPECT_EQ(Run("grab status"), "[Grab] Status: Idle (no grab operation running)\n");
  EXPECT_EQ(Run("grab stop"), "[Grab] No grab operation currently running\n");
  std::string out = Run("grab 0");
  EXPECT_THAT(out, HasSubstr("[OK] Grab started with bag count: 0 (Reg 1225 set to 1, waiting for "
                             "completion in background)\n"));
  // The simulator may complete the grab before the next line is typed, so status and stop are
  // checked only while it still runs.
  if (grab->IsRunning()) {
    EXPECT_THAT(Run("grab status"), HasSubstr("[Grab] In progress: bag count = 0 (elapsed: "));
    EXPECT_THAT(Run("grab STOP"), HasSubstr("[OK] Grab operation cancelled"));
  }
  // There is no wait here: whether the grab completed or was cancelled, it must be over once the
  // stop command has returned.
  EXPECT_FALSE(grab->IsRunning());
}

TEST_F(MachineCommandsTest, Transform) {
  EXPECT_EQ(Run("transform bogus"),
            "[Error] Unknown transform subcommand: \"bogus\" (type 'transform help' for usage)\n");
  // The command returns as soon as the register is written. The status check after it matches only
  // the start of the line, because the value depends on how far the simulator has come.
  EXPECT_EQ(Run("transform"),
            "[OK] Transform triggered: Register 1227 set to 1 (execution running asynchronously, "
            "check with 'transform status')\n");
  EXPECT_THAT(Run("transform status"), HasSubstr("[Transform] Register 1227 = "));
  // The reader still holds the client, so the reply is that the link is down, not that the client
  // was never initialized.
  mb_->Stop();
  EXPECT_EQ(Run("transform"), "[Error] Modbus not connected\n");
}

TEST_F(InterpreterTest, StartRunsTypedLinesAndRoutesTheLog) {
  auto sm = std::make_shared<StateMachine>();
  reader.sm.store(sm);
  // From here the reader takes lines from the input pipe by itself, so the state machine has to be
  // stored before this call.
  reader.Start();
  Type("pause\n");
  // The line is handled outside this thread, so its effect has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return sm->GetState() == State::PAUSED; }));
  common::Logf("[Test] routed");
  // Stopping also ends the routing of the log to the console, which the message logged afterwards
  // checks by its absence.
  reader.Stop();
  reader.Stop();  // again: nothing
  common::Logf("[Test] after stop");
  // Read after Stop and not right after the wait, which only proves that the state has changed,
  // not that the reply has been printed.
  std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[OK] State transitioned to PAUSED\n"));
  EXPECT_THAT(out, HasSubstr("[Test] routed\n"));
  EXPECT_THAT(out, Not(HasSubstr("[Test] after stop")));
}

// With the link up the PLC's registers feed the layout and the plan; the
// simulator leaves them at 0.
TEST_F(MachineCommandsTest, PlcSuppliesPlacementAndPlanParameters) {
  // With nothing typed, all five values come from the registers. They are 0, so the diameter fails
  // the check that it must be greater than 100 mm.
  std::string place = Run("place");
  EXPECT_THAT(place, HasSubstr("[PLC] Read placement parameters from PLC: Diameter=0 mm (1110), "
                               "Height=0 mm (1111), Quantity=0 (1230), L1CenterGap=0 mm (1114), "
                               "FenceGap=0 mm (1115)\n"));
  EXPECT_THAT(place, HasSubstr("[Error] PLC register 1110 (袋子直径) = 0 mm is too small: must be "
                               "greater than 100 mm\n"));
  // The three typed sizes replace the registers, but the two gaps were not typed and still come
  // from the PLC. There 0 is a valid gap, unlike a diameter of 0.
  std::string typed = Run("place 1200mm 1500mm 6");
  EXPECT_THAT(typed, HasSubstr("[PLC] Using fence gap from PLC reg 1115: 0 mm\n"));
  EXPECT_THAT(typed,
              HasSubstr("[PLC] Using Layer-1 center gap (底层中缝) from PLC reg 1114: 0 mm\n"));
  std::string plan = Run("plan");
  EXPECT_THAT(plan, HasSubstr("[PLC] Read sling rope length from PLC reg 1112: 0 mm (0.000 m)\n"));
  EXPECT_THAT(plan, HasSubstr("[PLC] Read layer-2 settle from PLC reg 1113: 0 mm\n"));
  EXPECT_THAT(plan, Not(HasSubstr("[Error]")));
  // A setting made explicit in the same command is not read from the PLC.
  EXPECT_THAT(Run("plan 400mm"), Not(HasSubstr("PLC reg 1112")));
  EXPECT_THAT(Run("plan rope"), HasSubstr("(PLC reg 1112: 0 mm, default: 300.0 mm / 0.3m)\n"));
}

// A load run in single-step mode waits for the operator's answer on the
// console; other lines run as commands and are followed by a reminder.
class StepModeTest : public MachineCommandsTest {
 protected:
  void SetUp() override {
    MachineCommandsTest::SetUp();
    // The simulator serves 1224 but not 1223: the load reports through 1224.
    mb_->SetLoadTriggerReg(1224);
    sm_ = std::make_shared<StateMachine>();
    sm_->TransitionTo(State::READY, "test");
    reader.sm.store(sm_);
    scan_ = std::make_shared<ScanWorkflow>(mb_, sm_, reader.Printer());
    grab_ = NewGrabManager(mb_, std::nullopt, 0, 0, reader.Printer());
    // The grab manager, the scan workflow and the state machine are passed as plain pointers, so
    // they must exist before the load workflow and outlive it. The order of the members below
    // ensures the second, since they are destroyed in reverse.
    load_ = NewLoadWorkflow(mb_, std::nullopt, grab_.get(), scan_.get(), sm_.get(), reader.Printer());
    // Polling every 20 ms lets the run notice finished moves quickly, and the timeouts below keep
    // a stuck one from lasting beyond 20 s.
    load_->SetPollInterval(20ms);
    load_->SetAxisTimeout(20s);
    load_->SetTransformTimeout(20s);
    reader.scanWf.store(scan_);
    reader.grabMgr.store(grab_);
    reader.loadWf.store(load_);
  }
  // A test that fails early can leave a run waiting at its prompt. The run is aborted first, while
  // the link and the console it uses are still there; only then does the base class take them
  // away.
  void TearDown() override {
    load_->AbortWithFault(kFaultLoadStopped, "test end");
    reader.loadWf.store(nullptr);
    MachineCommandsTest::TearDown();
  }

  std::shared_ptr<StateMachine> sm_;
  std::shared_ptr<ScanWorkflow> scan_;
  std::shared_ptr<GrabManager> grab_;
  std::shared_ptr<LoadWorkflow> load_;
};

TEST_F(StepModeTest, AnswersRemindersAndQuitAsAbort) {
  Run("place 1200mm 1500mm 4");
  // A run needs a saved plan, so the test ends here if none could be made.
  ASSERT_THAT(Run("plan"), Not(HasSubstr("[Error]")));
  // No prompt is open yet, so this word is the command that starts a run in single-step mode. Once
  // the run waits, the same word would be an answer meaning continue.
  std::string started = Run("step");
  EXPECT_THAT(started, Not(HasSubstr("[Error]")));
  // The run proceeds in the background and needs some time to reach its first prompt.
  ASSERT_TRUE(WaitUntil([&] { return load_->IsWaitingStep(); }, 10s)) << Output();

  // A command word is a command while the prompt stays open.
  std::string help = Run("help");
  // The prompt is asked for after help has returned. It is still the same one, because help does
  // not answer it.
  EXPECT_THAT(
      help,
      HasSubstr("\n>>> [Step Mode] Still waiting to execute: " + load_->GetStepPrompt() + "\n"));
  EXPECT_THAT(help, HasSubstr(">>> [Choice] Press [Enter] or 'y' to continue, 'n' to abort, "
                              "'auto' for auto mode:\n"));

  // Enter continues to the next prompt.
  const std::string first = load_->GetStepPrompt();
  // The answer itself prints nothing (the run task may print meanwhile).
  EXPECT_THAT(Run(""), Not(HasSubstr("Still waiting")));
  // Waiting alone is not enough, because the first prompt may still count as open just after the
  // answer. Only a different text proves that the run has moved on.
  ASSERT_TRUE(
      WaitUntil([&] { return load_->IsWaitingStep() && load_->GetStepPrompt() != first; }, 20s))
      << Output();

  // quit answers ABORT and does not end the program.
  Run("quit");
  // With no prompt open, quit would have put an interrupt in this queue. An empty queue shows that
  // the prompt took the word.
  EXPECT_FALSE(reader.sigExit->TryPop().has_value());
  // The answer only tells the run to stop, and the run ends in its own time, so this is a wait
  // with a limit.
  ASSERT_TRUE(WaitUntil([&] { return !load_->IsRunning(); }, 5s));
  // An abort by the operator is recorded as a fault, with the code for a stopped load.
  EXPECT_EQ(load_->GetLastFault().code, kFaultLoadStopped);
}

}  // namespace
}  // namespace crane
