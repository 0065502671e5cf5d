// The load workflow against the real plc simulator. The simulator does not
// serve 1223, so the client's load trigger register is pointed at 1224, which
// it stores and serves without acting on it; the PLC's writes into that
// register are made by the test.
#include "crane/workflows/load_workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "crane/planner/cargo_layout.h"
#include "crane/machine/cargo_words.h"
#include "crane/workflows/grab_manager.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/plc_port.h"
#include "crane/machine/statemachine.h"
#include "crane/workflows/tests/load_test_support.h"

namespace crane {
namespace {

using namespace loadtest;
// SetUp hands this register to the client, and the tests then read faults back from it as negated
// codes: fault 203 shows as -203.
constexpr uint16_t kTrig = 1224;

// The scan workflow's keeping of the last plan, in memory.
class ScanStore {
 public:
  // The callbacks capture this, so the store has to outlive each workflow that holds the port. The
  // fixture ensures it by declaring scan_ ahead of wf_ and resetting wf_ in TearDown.
  LoadScanPort Port() {
    LoadScanPort p;
    // A stored plan whose Valid is false is answered like no plan at all, so the workflow meets a
    // single "nothing here" case.
    p.GetLastLoadingPlan = [this]() -> std::optional<LoadingPlan> {
      std::lock_guard lk(mu_);
      if (plan_ && plan_->Valid) return plan_;
      return std::nullopt;
    };
    // Keeps its own copy of the plan, so later changes the run makes to its plan show up in Get()
    // after the next save, not before.
    p.SetLastLoadingPlan = [this](const LoadingPlan& pl) {
      std::lock_guard lk(mu_);
      plan_ = pl;
      saves_++;
    };
    // Cargo and truck are reported as absent, and saving a cargo succeeds without keeping it.
    // Through this port a test can supply a loading plan and nothing else.
    p.GetLastCargo = [] { return std::optional<CargoPlan>(); };
    p.SetLastCargo = [](const CargoPlan&) { return common::OkStatus(); };
    p.GetLastTruck = [] { return std::optional<TruckResult>(); };
    p.UpdateStepReg = [](int16_t) {};
    return p;
  }
  void Set(const LoadingPlan& p) {
    std::lock_guard lk(mu_);
    plan_ = p;
  }
  // Gives a default plan when nothing was set or saved. Tests that index Steps on the result
  // therefore rely on an earlier Set() or on the workflow having saved a plan.
  LoadingPlan Get() {
    std::lock_guard lk(mu_);
    return plan_.value_or(LoadingPlan{});
  }

 private:
  std::mutex mu_;
  std::optional<LoadingPlan> plan_;
  int saves_ = 0;
};

struct StepSpec {
  const char* shape;
  int layer;
  double x, y, z;
};

// Builds a valid plan with nothing grabbed or placed yet. A square step takes 4 bags and other
// shapes take 2, and cylinder numbers run on from step to step: a square followed by a line gets 1
// to 4, then 5 and 6.
LoadingPlan MakePlan(const std::vector<StepSpec>& specs) {
  LoadingPlan p;
  p.Valid = true;
  p.Alignment = kAlignNegative;
  int cyl = 1;
  for (size_t i = 0; i < specs.size(); ++i) {
    LoadingStep s;
    s.StepNumber = static_cast<int>(i) + 1;
    s.Layer = specs[i].layer;
    s.Shape = specs[i].shape;
    s.Orientation = kAlignNegative;
    s.BagCount = s.Shape == kShapeSquare ? 4 : 2;
    for (int k = 0; k < s.BagCount; ++k) s.CylinderIndices.push_back(cyl++);
    s.SpreaderCraneX = specs[i].x;
    s.SpreaderCraneY = specs[i].y;
    s.SpreaderCraneZ = specs[i].z;
    p.Steps.push_back(s);
  }
  p.TotalSteps = static_cast<int>(specs.size());
  // cyl is the next free number, one past the last one used. After a square and a line it stands
  // at 7, so the total is 6.
  p.TotalCylinders = cyl - 1;
  return p;
}

// Line steps 500 apart in X with Y and Z constant. LinePlan(3) has X targets 2000, 2500 and 3000
// and six cylinders in all, which is the count the log checks expect.
LoadingPlan LinePlan(int n) {
  std::vector<StepSpec> specs;
  for (int i = 0; i < n; ++i) specs.push_back({kShapeLine, 1, 2000.0 + 500 * i, 500, 1500});
  return MakePlan(specs);
}

// Reads a register every few milliseconds and keeps each new value.
class RegisterSampler {
 public:
  // Uses a client of its own, apart from the one under test. The thread is started last in the
  // body because it uses mb_ from its first pass.
  RegisterSampler(const std::string& addr, uint16_t reg) : reg_(reg) {
    ModbusClientOptions o;
    o.addr = addr;
    mb_ = NewModbusClient(o);
    mb_->SetTimeoutMs(500);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto v = mb_->ReadInt16(reg_);
        // A failed read is skipped, not recorded, so a brief link error leaves no false value in
        // the sequence.
        if (v.ok()) {
          std::lock_guard lk(mu_);
          // Only changes are kept: reads of 11, 11, 12 give {11, 12}. A value that returns later
          // is recorded again, which is how a closing 0 appears after an opening 0.
          if (values_.empty() || values_.back() != *v) values_.push_back(*v);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::vector<int> Values() {
    std::lock_guard lk(mu_);
    return values_;
  }

 private:
  uint16_t reg_;
  std::shared_ptr<ModbusClient> mb_;
  std::mutex mu_;
  std::vector<int> values_;
  // Has to stay the last member. Members are destroyed in reverse order, and the jthread's
  // destructor requests a stop and joins, so the loop has ended before the mutex, the list and the
  // client it uses go away.
  std::jthread thread_;
};

// Each test gets its own simulator process, client and grab manager from SetUp, then calls Make()
// for a workflow wired to the recorders. The recorders, the plan store and the state machine are
// plain members that live as long as the test object, so they keep their contents if SetUp runs
// twice.
class LoadWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plc_ = std::make_unique<Plc>();
    ASSERT_GT(plc_->port(), 0) << plc_->child().ErrOutput();
    mb_ = StartClient(plc_->addr());
    ASSERT_TRUE(mb_->IsConnected());
    // Must come before any start: the simulator refuses writes to 1223, so a run on the client's
    // usual register would fail with 201 while arming.
    mb_->SetLoadTriggerReg(kTrig);
    grab_ = std::make_unique<GrabManager>(mb_, hub_.Port(), 1225, 1237, log_.Fn());
    // The short interval keeps grab waits brief, so whole runs fit the tests' time limits.
    grab_->SetTiming(GrabTiming{std::chrono::milliseconds(10)});
  }
  // Order matters: the workflow holds a raw pointer to the grab manager, and both use the client,
  // so they go first. The null check covers a SetUp that stopped before the client existed, since
  // gtest still calls TearDown then.
  void TearDown() override {
    wf_.reset();
    grab_.reset();
    if (mb_) mb_->Stop();
  }
  // Builds a workflow and replaces the previous one, so a reference from an earlier call dangles
  // after the next Make() or TearDown(). Plans can be put in scan_ before or after this call,
  // since the port looks them up when asked.
  LoadWorkflow& Make(bool withScan = true, bool withGrab = true) {
    LoadDeps d;
    d.mb = PlcPortFor(mb_);
    d.hub = hub_.Port();
    d.grab = withGrab ? grab_.get() : nullptr;
    // Without this the scan port stays at its default, and the workflow has to work from the plan
    // files instead.
    if (withScan) d.scan = scan_.Port();
    d.sm = &sm_;
    d.logFn = log_.Fn();
    wf_ = std::make_unique<LoadWorkflow>(std::move(d));
    // High speed and a 10 ms poll make runs quick. Tests that must act in the middle of a travel
    // lower the speed to 100 afterwards.
    wf_->SetSpeedHz(500);
    wf_->SetPollInterval(std::chrono::milliseconds(10));
    wf_->SetAxisTimeout(std::chrono::seconds(30));
    wf_->SetTransformTimeout(std::chrono::seconds(30));
    return *wf_;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The -9999
  // returned after a failed read makes the caller's comparison fail too, as no test expects that
  // number.
  int16_t Reg(uint16_t addr) {
    auto v = mb_->ReadInt16(addr);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -9999;
  }
  // Returns false if the run is still going at the time limit, so callers assert on it and print
  // the log to show where the run stuck.
  bool Finished(std::chrono::milliseconds t = 30s) {
    return WaitUntil([&] { return !wf_->IsRunning(); }, t);
  }
  std::vector<std::string> LoadTexts() { return hub_.With("crane ack load "); }
  // The values the run wrote, without the PLC's start value before them.
  static std::vector<int> Progress(std::vector<int> v) {
    while (!v.empty() && (v.front() == 0 || v.front() == 1)) v.erase(v.begin());
    // Only leading 0s and 1s are dropped, so the 0 that ends a run stays: {0, 11, 12, 0} becomes
    // {11, 12, 0}.
    return v;
  }

  common::testing::ScopedHome home_;
  std::unique_ptr<Plc> plc_;
  std::shared_ptr<ModbusClient> mb_;
  HubRecorder hub_;
  LogRecorder log_;
  ScanStore scan_;
  StateMachine sm_;
  std::unique_ptr<GrabManager> grab_;
  std::unique_ptr<LoadWorkflow> wf_;
};

// The stock simulator refuses single writes into 1223 (exception 2): a
// crane-side start that cannot arm the load trigger fails with 201 and the
// write's error, and the plan's progress stays as it was.
TEST_F(LoadWorkflowTest, ARefusedArmingWriteFailsTheStartAndKeepsTheProgress) {
  // Undoes the fixture's redirection for this test, so the arming write meets the simulator's
  // refusal.
  mb_->SetLoadTriggerReg(1223);
  auto& wf = Make();
  LoadingPlan plan = LinePlan(3);
  // A half-done plan: step 1 placed, step 2 grabbed but not yet placed. Any reset or save made
  // before the arming write succeeds would disturb this mix and be caught below.
  plan.Steps[0].Grabbed = plan.Steps[0].Completed = true;
  plan.Steps[1].Grabbed = true;
  plan.CompletedSteps = 1;
  plan.CurrentStep = 2;
  scan_.Set(plan);

  auto st = wf.StartFromStep(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st.error(), 0), 201);
  EXPECT_NE(st.error().Message().find("exception 0x02"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(wf.IsRunning());
  EXPECT_NE(sm_.GetState(), State::RUNNING);
  const LoadFault fault = wf.GetLastFault();
  EXPECT_EQ(fault.code, 201);
  EXPECT_NE(fault.reason.find("exception 0x02"), std::string::npos) << fault.reason;
  EXPECT_TRUE(log_.Has("[Load] [FAULT] Code=201 (Reg 1223=-201)")) << log_.All();

  const LoadingPlan kept = scan_.Get();
  EXPECT_TRUE(kept.Steps[0].Completed);
  EXPECT_TRUE(kept.Steps[1].Grabbed);
  EXPECT_FALSE(kept.Steps[1].Completed);
  EXPECT_EQ(kept.CompletedSteps, 1);
  EXPECT_EQ(kept.CurrentStep, 2);
  // A refused start must look neither like a cancel from the PLC nor like a run that got under
  // way.
  EXPECT_TRUE(hub_.With("crane ack load CANCELLED_BY_PLC").empty());
  EXPECT_TRUE(hub_.With("crane ack load STEP").empty());
}

TEST_F(LoadWorkflowTest, TwoLineStepsRunToCompletion) {
  auto& wf = Make();
  scan_.Set(LinePlan(2));
  // Created before the start so that the first progress value is not missed.
  RegisterSampler sampler(plc_->addr(), kTrig);
  auto st = wf.StartFromStep(0);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Checked without waiting: the running flag and the RUNNING state must already be set when
  // StartFromStep returns.
  EXPECT_TRUE(wf.IsRunning());
  EXPECT_EQ(sm_.GetState(), State::RUNNING);
  ASSERT_TRUE(Finished()) << log_.All();

  // The run may end just before the sampler's next read, so the closing 0 is awaited before the
  // sequence is compared.
  EXPECT_TRUE(WaitUntil([&] { return !sampler.Values().empty() && sampler.Values().back() == 0; }));
  // The tens digit follows the step number, 1x for step 1 and 2x for step 2. The closing moves
  // after the last step use the next ten, here 31 and 32, and then the register goes to 0.
  EXPECT_EQ(Progress(sampler.Values()),
            (std::vector<int>{11, 12, 14, 16, 21, 22, 24, 26, 31, 32, 0}));

  auto texts = LoadTexts();
  // Three texts per step (STEP, GRABBED, PLACED) and one final OK: 2 x 3 + 1 = 7. ASSERT is needed
  // because the lines below index into the list.
  ASSERT_EQ(texts.size(), 7u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0],
            "crane ack load STEP step=1 total=2 layer=1 shape=直线型 bags=2 cylinders=1,2 "
            "x=2000.0 y=500.0 z=1500.0");
  EXPECT_EQ(texts[1], "crane ack load GRABBED step=1 bags=2 cylinders=1,2");
  EXPECT_EQ(texts[2],
            "crane ack load PLACED step=1 bags=2 cylinders=1,2 x=2000.0 y=500.0 z=1500.0");
  // rfind with position 0 matches at the start of the string alone, so this tests a prefix. The
  // final OK text needs that because its elapsed time varies.
  EXPECT_EQ(texts[3].rfind("crane ack load STEP step=2 total=2 ", 0), 0u);
  EXPECT_EQ(texts[4], "crane ack load GRABBED step=2 bags=2 cylinders=3,4");
  EXPECT_EQ(texts[5].rfind("crane ack load PLACED step=2 ", 0), 0u);
  EXPECT_EQ(texts[6].rfind("crane ack load OK completed steps=2 elapsed=", 0), 0u);
  EXPECT_EQ(hub_.With("vantor plan json ").size(), 1u) << "the plan goes to vantor at the start";

  LoadingPlan saved = scan_.Get();
  EXPECT_TRUE(saved.Completed);
  EXPECT_EQ(saved.CompletedSteps, 2);
  // A finished plan has no current step, so this is 0 while CompletedSteps keeps the full count.
  EXPECT_EQ(saved.CurrentStep, 0);
  for (auto& s : saved.Steps) EXPECT_TRUE(s.Grabbed && s.Completed);

  EXPECT_EQ(sm_.GetState(), State::READY);
  EXPECT_EQ(wf.GetLastFault().code, 0);
  auto status = wf.GetStatus();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.sub, "Idle");
  EXPECT_TRUE(
      log_.Has("[Load] Starting wagon loading execution: 2 grab steps (4 cylinders, "
               "alignment: 靠负方向) [Mode: AUTO]"));
  EXPECT_TRUE(log_.Has("[Load] [OK] Wagon loading sequence completed successfully in "));
  // X went back toward the scan start, X min of the soft limits.
  EXPECT_EQ(mb_->GetMotionData().motion.X.Dest, mb_->GetLimitsData().limits.X.Min);
}

TEST_F(LoadWorkflowTest, ASquareStepTransformsWhileTravelling) {
  auto& wf = Make();
  scan_.Set(MakePlan({{kShapeSquare, 1, 2500, -400, 1200}}));
  RegisterSampler sampler(plc_->addr(), kTrig);
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  ASSERT_TRUE(Finished()) << log_.All();
  EXPECT_TRUE(WaitUntil([&] { return !sampler.Values().empty() && sampler.Values().back() == 0; }));
  // Compared with a line step, the square step adds 13 and 15. With one step in the plan, the
  // closing moves are 21 and 22.
  EXPECT_EQ(Progress(sampler.Values()), (std::vector<int>{11, 12, 13, 14, 15, 16, 21, 22, 0}));
  // The line shape is reported both before and after the square one, so the run does not leave the
  // hub showing a square hook.
  EXPECT_EQ(hub_.Shapes(), (std::vector<std::string>{"line", "square", "line"}));
  EXPECT_EQ(Reg(1227), 0);
  EXPECT_TRUE(
      log_.Has("[Load] [Step 1/1] Layer 1 pre-transform: wrote 底层缩紧 (reg 1117=0) -> "
               "缩紧距离 (reg 1134=0)"));
  EXPECT_TRUE(log_.Has("[Load] [Step 1/1] Transform confirmed completed."));
}

TEST_F(LoadWorkflowTest, RefusedStarts) {
  // No plan anywhere and no bag parameters at the PLC.
  auto& wf = Make(false);
  auto st = wf.StartFromStep(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st.error(), 0), 203);
  EXPECT_NE(st.error().Message().find(
                "no active cylinder loading plan to execute. Run 'place' and 'plan' first"),
            std::string::npos);
  EXPECT_EQ(Reg(kTrig), -203);
  EXPECT_EQ(wf.GetLastFault().code, 203);
  EXPECT_FALSE(wf.IsRunning());

  // A start step beyond the plan.
  auto& wf2 = Make();
  // From here the store holds a valid five-step plan, so the next two refusals cannot come from a
  // missing plan.
  scan_.Set(LinePlan(5));
  st = wf2.StartFromStep(6);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st.error(), 0), 206);
  EXPECT_NE(st.error().Message().find("step number 6 out of range (valid: 1..5)"),
            std::string::npos);
  EXPECT_EQ(Reg(kTrig), -206);

  // No grab manager.
  auto& wf3 = Make(true, false);
  st = wf3.StartFromStep(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st.error(), 0), 202);
  EXPECT_EQ(wf3.GetLastFault().reason, "grab manager not initialized");
  EXPECT_EQ(Reg(kTrig), -202);

  // The link down: the fault is kept but nothing is written.
  ModbusClientOptions o;
  o.addr = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
  // Hub, scan, state machine and log function are left unset, so this refusal also has to work
  // without them. The client was never started and its port is a free one, so there is no link.
  LoadDeps d;
  d.mb = PlcPortFor(NewModbusClient(o));
  d.grab = grab_.get();
  LoadWorkflow offline(std::move(d));
  st = offline.StartFromStep(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st.error(), 0), 201);
  EXPECT_EQ(offline.GetLastFault().code, 201);
  EXPECT_EQ(offline.GetLastFault().reason, "modbus connection not established");
  EXPECT_TRUE(log_.Lines().size() > 0);
  EXPECT_EQ(log_.Count("Code=201"), 0);
}

TEST_F(LoadWorkflowTest, ASecondStartWhileRunningRecordsNoFault) {
  auto& wf = Make();
  scan_.Set(LinePlan(1));
  wf.SetDefaultStepMode(true);  // holds the run at its first prompt
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  ASSERT_TRUE(WaitUntil([&] { return wf.IsWaitingStep(); }));
  // The refusal comes back as a plain error. Recording it as a fault would overwrite the state of
  // the run that is still going well.
  auto st = wf.StartFromStep(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "loading workflow already running");
  EXPECT_EQ(wf.GetLastFault().code, 0);
  auto reset = wf.ResetProgress();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().Message(), "cannot reset progress while loading workflow is running");
  // Ends the held run. AbortWithFault returns with the run already over, which is why the next
  // line checks IsRunning without waiting.
  wf.AbortWithFault(218, "test over");
  EXPECT_FALSE(wf.IsRunning());
}

TEST_F(LoadWorkflowTest, AResumeStartsAtTheGivenStepAndAbortsOnce) {
  auto& wf = Make();
  scan_.Set(LinePlan(5));
  wf.SetDefaultStepMode(true);
  // Starting at step 3 of 5 counts steps 1 and 2 as placed. LinePlan left every flag clear, so the
  // Completed flag checked on Steps[1] below was set by this start.
  ASSERT_TRUE(wf.StartFromStep(3).ok());
  EXPECT_TRUE(
      log_.Has("[Load] [Resume] Resuming wagon loading at Step 3/5 (2 steps already "
               "placed) [Mode: SINGLE-STEP (单步模式)]"));
  LoadingPlan saved = scan_.Get();
  EXPECT_EQ(saved.CompletedSteps, 2);
  EXPECT_EQ(saved.CurrentStep, 3);
  EXPECT_TRUE(saved.Steps[1].Completed);
  EXPECT_FALSE(saved.Steps[2].Grabbed);
  auto status = wf.GetStatus();
  EXPECT_EQ(status.step, 3);
  EXPECT_EQ(status.total, 5);

  ASSERT_TRUE(WaitUntil([&] { return wf.IsWaitingStep(); }));
  wf.AbortWithFault(218, "User console command: load stop");
  // By now the run is idle, so this call has to change nothing: the counts below stay at one and
  // the hub text keeps the first reason.
  wf.AbortWithFault(218, "again");
  EXPECT_FALSE(wf.IsRunning());
  EXPECT_EQ(log_.Count("[Load] [ABORT] Loading workflow aborted (fault=218: "), 1);
  EXPECT_EQ(log_.Count("[Load] [FAULT] Code=218 (Reg 1224=-218)"), 1);
  ASSERT_EQ(hub_.With("crane ack load ABORTED ").size(), 1u);
  EXPECT_EQ(hub_.With("crane ack load ABORTED ")[0],
            "crane ack load ABORTED fault=218 reason=User console command: load stop");
  // An abort from outside releases the pending prompt, but it is not an answer to it, so no
  // confirmation is sent.
  EXPECT_TRUE(hub_.With("crane ack load CONFIRM_STEP").empty());
  EXPECT_EQ(Reg(kTrig), -218);
  EXPECT_EQ(sm_.GetState(), State::READY);
  EXPECT_EQ(wf.GetLastFault().code, 218);
  EXPECT_FALSE(wf.IsWaitingStep());

  // A finished plan starts over from step 1 with its progress cleared.
  LoadingPlan done = LinePlan(2);
  for (auto& s : done.Steps) s.Grabbed = s.Completed = true;
  done.Completed = true;
  done.CompletedSteps = 2;
  scan_.Set(done);
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  EXPECT_TRUE(log_.Has("[Load] Starting wagon loading execution: 2 grab steps"));
  EXPECT_EQ(wf.GetLastFault().code, 0) << "a successful start clears the last fault";
  // Step mode is still on and holds the run at its first prompt, so the saved plan shows what the
  // start itself cleared, before any step is done.
  saved = scan_.Get();
  EXPECT_FALSE(saved.Completed);
  EXPECT_FALSE(saved.Steps[0].Completed);
  wf.AbortWithFault(218, "test over");
}

TEST_F(LoadWorkflowTest, StepModePromptsAndAnswers) {
  auto& wf = Make();
  scan_.Set(MakePlan({{kShapeSquare, 1, 2000, 0, 1500},
                      {kShapeLine, 1, 2500, 0, 1500},
                      {kShapeSquare, 2, 2000, 0, 2500},
                      {kShapeLine, 2, 2500, 0, 2500}}));
  EXPECT_FALSE(wf.ConfirmStep(StepAction::CONTINUE)) << "no prompt is pending";
  // The second argument turns on step mode for this run, without SetDefaultStepMode.
  ASSERT_TRUE(wf.StartFromStep(0, true).ok());
  ASSERT_TRUE(WaitUntil([&] { return wf.IsWaitingStep(); }));
  EXPECT_TRUE(wf.IsStepMode());
  const std::string first =
      "Step 1/4: Grab 4 bags (cylinders [1 2 3 4], write 4 to reg 1237, trigger reg 1225)";
  EXPECT_EQ(wf.GetStepPrompt(), first);
  EXPECT_EQ(wf.GetStatus().sub, "[WAITING USER INPUT] " + first);
  // 2 final commands + 4 x (3 moves + grab) + 2 transforms.
  // The prompt is up before its chat goes out.
  ASSERT_TRUE(hub_.WaitFor("crane ack load WAIT_STEP idx=1 total=20 desc=\"" + first + "\""));

  ASSERT_TRUE(wf.ConfirmStep(StepAction::CONTINUE));
  ASSERT_TRUE(hub_.WaitFor("crane ack load CONFIRM_STEP idx=1 action=CONTINUE"));
  // The prompt text is checked as well as the flag, because the flag alone could still belong to
  // the prompt just answered.
  ASSERT_TRUE(WaitUntil([&] {
    return wf.IsWaitingStep() && wf.GetStepPrompt().find("Move Z to MAX") != std::string::npos;
  }));
  // 7 is not a named action. It is reported as UNKNOWN, yet the run moves on to the next prompt as
  // it does after CONTINUE.
  ASSERT_TRUE(wf.ConfirmStep(static_cast<StepAction>(7)));
  ASSERT_TRUE(hub_.WaitFor("crane ack load CONFIRM_STEP idx=2 action=UNKNOWN"));
  ASSERT_TRUE(WaitUntil([&] {
    return wf.IsWaitingStep() && wf.GetStepPrompt().find("transform") != std::string::npos;
  }));
  ASSERT_TRUE(wf.ConfirmStep(StepAction::AUTO));
  ASSERT_TRUE(hub_.WaitFor("crane ack load CONFIRM_STEP idx=3 action=AUTO"));
  EXPECT_TRUE(WaitUntil([&] { return !wf.IsStepMode(); }));
  EXPECT_TRUE(
      log_.Has("[Step Mode] Switched to AUTO mode: executing remaining commands without "
               "prompts."));
  // The pending transform ran, and no further prompt comes.
  EXPECT_TRUE(hub_.WaitFor("crane ack load PLACED step=1 "));
  // Step 1 has been placed by now, with commands after the third prompt, so a count still at 3
  // shows that AUTO silenced the later ones.
  EXPECT_EQ(hub_.With("crane ack load WAIT_STEP").size(), 3u);
  // Steps 2 to 4 are still to come; aborting here saves waiting for them.
  wf.AbortWithFault(218, "test over");
}

TEST_F(LoadWorkflowTest, AnAbortAnswerEndsTheRunWithFault218) {
  auto& wf = Make();
  scan_.Set(LinePlan(1));
  ASSERT_TRUE(wf.StartFromStep(0, true).ok());
  ASSERT_TRUE(WaitUntil([&] { return wf.IsWaitingStep(); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wf.ConfirmStep(StepAction::ABORT));
  // Answering must hand over the action and return promptly. The end of the run is awaited
  // separately on the next line.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(Finished(2s));
  EXPECT_EQ(wf.GetLastFault().code, 218);
  EXPECT_EQ(wf.GetLastFault().reason,
            "User aborted at command: Step 1/1: Grab 2 bags (cylinders [1 2], write 2 to reg "
            "1237, trigger reg 1225)");
  EXPECT_EQ(Reg(kTrig), -218);
  EXPECT_EQ(hub_.With("crane ack load CONFIRM_STEP idx=1 action=ABORT").size(), 1u);
  EXPECT_EQ(hub_.With("crane ack load ABORTED fault=218 ").size(), 1u);
  EXPECT_EQ(Reg(1225), 0) << "no grab was started";
}

TEST_F(LoadWorkflowTest, ThePlcCancelsDuringTravel) {
  auto& wf = Make();
  wf.SetSpeedHz(100);  // slow travel, so the cancel lands during it
  scan_.Set(LinePlan(1));
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  // This log line marks the point where the grab is done and X and Y are travelling, so the cancel
  // lands after real progress.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Waiting for X and Y axes to arrive"); }));
  // The test plays the PLC here: a 0 in the trigger register means cancel.
  ASSERT_TRUE(mb_->WriteLoadTrigger(0).ok());
  ASSERT_TRUE(Finished()) << log_.All();
  // The text names the command the cancel came before. The 0 was written during the XY travel and
  // is reported at the check ahead of the final Z move.
  EXPECT_EQ(hub_.With("crane ack load CANCELLED_BY_PLC "),
            (std::vector<std::string>{
                "crane ack load CANCELLED_BY_PLC reg=1224 before=\"Step 1/1: Move Z to final "
                "height\""}));
  EXPECT_TRUE(hub_.With("crane ack load ABORTED").empty());
  EXPECT_TRUE(hub_.With("crane ack load PLACED").empty());
  LoadingPlan saved = scan_.Get();
  EXPECT_EQ(saved.CurrentStep, 0);
  // The bags had been grabbed, but a cancel clears the progress, so the step counts as not
  // started.
  EXPECT_FALSE(saved.Steps[0].Grabbed);
  EXPECT_EQ(Reg(kTrig), 0);
  EXPECT_EQ(sm_.GetState(), State::READY);
  // A cancel is not a fault: no code is recorded, and the register keeps the PLC's 0 with no
  // negative value written over it.
  EXPECT_EQ(wf.GetLastFault().code, 0);
}

// Faults raised by the run itself: each ends the run through one abort.
TEST_F(LoadWorkflowTest, RunFaultsAbortOnce) {
  // The arrange functions capture by reference and look up mb_ when called, so they act on the
  // client that SetUp creates inside the loop, not on the one present when the table is built.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    LoadingPlan plan;
    FaultCode code;
    const char* reason;
  } cases[] = {
      // The grab trigger cannot be written: the PLC refuses writes to 1300.
      {"grab", [&] { mb_->SetGrabTriggerReg(1300); }, LinePlan(1), 207,
       "Step 1 grab failed: failed to write grab trigger (1) to register 1225: "},
      // A spreader target beyond the simulator's overtravel window faults X.
      {"fault coil", [&] { mb_->SetSoftLimitMargin(3000); },
       MakePlan({{kShapeLine, 1, 12000, 0, 1500}}), 219,
       "Step 1 XY motion failed: axis x entered FAULT state (Coil 1503 = 1)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh simulator and client. Otherwise the grab register set to 1300 by the
    // first case would still be in force in the second, which would fail at its grab and not reach
    // the XY motion.
    TearDown();
    SetUp();
    auto& wf = Make();
    c.arrange();
    scan_.Set(c.plan);
    ASSERT_TRUE(wf.StartFromStep(0).ok());
    ASSERT_TRUE(Finished()) << log_.All();
    EXPECT_EQ(wf.GetLastFault().code, c.code);
    EXPECT_EQ(wf.GetLastFault().reason.rfind(c.reason, 0), 0u) << wf.GetLastFault().reason;
    EXPECT_EQ(Reg(kTrig), -c.code);
    // The hub and log recorders are not cleared between cases. The counts still come to one
    // because each case filters on its own code, 207 or 219.
    EXPECT_EQ(hub_.With("crane ack load ABORTED fault=" + std::to_string(c.code)).size(), 1u);
    EXPECT_EQ(
        log_.Count("[Load] [ABORT] Loading workflow aborted (fault=" + std::to_string(c.code)), 1);
    EXPECT_EQ(sm_.GetState(), State::READY);
    EXPECT_TRUE(hub_.With("crane ack load OK completed").empty());
  }
}

TEST_F(LoadWorkflowTest, AnOutsideAbortDuringTravelReportsOnlyItsOwnFault) {
  auto& wf = Make();
  wf.AbortWithFault(218, "idle");
  EXPECT_TRUE(log_.Lines().empty()) << "an abort while idle does nothing";
  EXPECT_EQ(wf.GetLastFault().code, 0);

  wf.SetSpeedHz(100);
  scan_.Set(LinePlan(1));
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Waiting for X and Y axes to arrive"); }));
  // Stopping the axes also ends the run's own wait. That must not be reported as a second fault,
  // so one fault line and one ABORTED text are expected.
  wf.AbortWithFault(201, "Modbus connection lost: test");
  EXPECT_FALSE(wf.IsRunning());
  EXPECT_EQ(wf.GetLastFault().code, 201);
  EXPECT_EQ(log_.Count("[Load] [FAULT]"), 1);
  EXPECT_EQ(hub_.With("crane ack load ABORTED "),
            (std::vector<std::string>{
                "crane ack load ABORTED fault=201 reason=Modbus connection lost: test"}));
  EXPECT_EQ(Reg(kTrig), -201);
  // The axes were stopped: X no longer travels.
  EXPECT_TRUE(WaitUntil([&] { return mb_->GetMotionData().motion.X.Velocity == 0; }));
}

// Where a start finds its plan when no scan workflow keeps one.
TEST_F(LoadWorkflowTest, PlansComeFromTheFilesWithoutAScanWorkflow) {
  auto& wf = Make(false);
  wf.SetDefaultStepMode(true);  // each run waits at its first prompt
  TruckResult truck;            // an unmeasured bed: the layout's default size
  auto cargo = ComputeCargoPlacementWithOptions(truck, 4, 1000, 1200, kAlignNegative, 50, 100, {});
  ASSERT_TRUE(cargo.ok()) << cargo.error().Message();
  ASSERT_TRUE(cargo->Valid);

  // cargo.json without a plan: one is computed from it and saved.
  ASSERT_TRUE(SaveCargoPlan(&*cargo).ok());
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  EXPECT_TRUE(log_.Has("[Load] Starting wagon loading execution: "));
  EXPECT_TRUE(log_.Has("(4 cylinders, alignment: "));
  // The start has written its computed plan to the file by the time it returns, so it can be read
  // back while the run waits at its prompt.
  auto saved = LoadLoadingPlan();
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->Valid);
  EXPECT_GT(saved->TotalSteps, 0);
  EXPECT_EQ(hub_.With("vantor cargo json ").size(), 1u);
  wf.AbortWithFault(218, "test over");

  // loading_plan.json is preferred over the layout.
  LoadingPlan three = LinePlan(3);
  // Overwrites the plan computed above while cargo.json stays in place. Three steps with 2 bags
  // each give 6 cylinders, where the layout would give 4, so the log line shows which file was
  // used.
  ASSERT_TRUE(SaveLoadingPlan(&three).ok());
  ASSERT_TRUE(wf.StartFromStep(0).ok());
  EXPECT_TRUE(log_.Has("[Load] Starting wagon loading execution: 3 grab steps (6 cylinders"));
  wf.AbortWithFault(218, "test over");
}

TEST_F(LoadWorkflowTest, TheCancelProbeReadsOnlyAZero) {
  auto& wf = Make();
  LoadingPlan plan = LinePlan(2);
  plan.Steps[0].Grabbed = plan.Steps[0].Completed = true;
  plan.CurrentStep = 2;
  plan.CompletedSteps = 1;
  // None of these is a cancel: an armed trigger (1), two progress values and a written fault.
  // Treating any nonzero value as one would end healthy runs.
  for (int v : {1, 21, 34, -207}) {
    ASSERT_TRUE(mb_->WriteLoadTrigger(static_cast<int16_t>(v)).ok());
    EXPECT_FALSE(wf.checkAndHandleTriggerCancel(&plan, "Step 2/2: Move XY")) << v;
  }
  EXPECT_TRUE(hub_.Texts().empty());
  ASSERT_TRUE(mb_->WriteLoadTrigger(0).ok());
  // No run was started in this test, so RUNNING is set by hand. Otherwise the READY check below
  // would not show that the cancel changed the state.
  sm_.TransitionTo(State::RUNNING, "test");
  EXPECT_TRUE(wf.checkAndHandleTriggerCancel(&plan, "Step 2/2: Move XY"));
  EXPECT_EQ(plan.CurrentStep, 0);
  EXPECT_EQ(plan.CompletedSteps, 0);
  EXPECT_FALSE(plan.Steps[0].Grabbed || plan.Steps[0].Completed);
  // Nothing was put in scan_ in this test, so Steps[0] exists here because the probe saved the
  // plan it had reset.
  EXPECT_FALSE(scan_.Get().Steps[0].Completed) << "the reset plan is persisted";
  EXPECT_EQ(sm_.GetState(), State::READY);
  EXPECT_EQ(hub_.Texts(),
            (std::vector<std::string>{
                "crane ack load CANCELLED_BY_PLC reg=1224 before=\"Step 2/2: Move XY\""}));
  EXPECT_TRUE(
      log_.Has("[Load] [Cancel] PLC trigger register 1224 is 0 (cancelled before Step 2/2: "
               "Move XY); exiting load and clearing previous state as completed."));
}

TEST_F(LoadWorkflowTest, ResetProgressRewritesThePlanFile) {
  auto& wf = Make(false);  // no scan workflow: loading_plan.json is the store
  // No plan file has been written yet. The reset reports an error but records no fault, since no
  // run was affected.
  auto st = wf.ResetProgress();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no active cylinder loading plan to reset");
  EXPECT_EQ(wf.GetLastFault().code, 0);

  LoadingPlan plan = LinePlan(3);
  plan.Steps[0].Grabbed = plan.Steps[0].Completed = plan.Steps[1].Grabbed = true;
  plan.CompletedSteps = 1;
  plan.CurrentStep = 2;
  ASSERT_TRUE(SaveLoadingPlan(&plan).ok());
  ASSERT_TRUE(wf.ResetProgress().ok());
  EXPECT_TRUE(log_.Has("[Load] Execution progress reset to Step 1 (0/3 steps completed)."));
  auto back = LoadLoadingPlan();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->CompletedSteps, 0);
  EXPECT_EQ(back->CurrentStep, 0);
  for (auto& s : back->Steps) EXPECT_FALSE(s.Grabbed || s.Completed);
}

TEST_F(LoadWorkflowTest, ArrivalToleranceIsInclusive) {
  auto& wf = Make();
  // No axis has moved, so positions are 0 and the target equals the distance. The limits are 20.0
  // mm for X and Y and 16.0 mm for Z: 20.0 passes and 20.1 fails. Negative targets check that the
  // absolute distance counts, and "X" that the axis name may be upper case.
  struct Case {
    std::string axis;
    double target;
    bool ok;
  } cases[] = {{"x", 20.0, true}, {"x", 20.1, false}, {"X", -20.0, true},
               {"z", 16.0, true}, {"z", 16.1, false}, {"y", -20.1, false}};
  for (auto& c : cases) {
    auto st = wf.waitForAxes(CancelToken{}, {c.axis}, {c.target}, 5s);
    EXPECT_EQ(st.ok(), c.ok) << c.axis << " " << c.target << " "
                             << (st.ok() ? "" : st.error().Message());
    // The error is read only when there is one, so a wait that wrongly succeeds shows up as a
    // failed EXPECT_EQ and not as a bad access.
    if (!c.ok && !st.ok()) {
      EXPECT_NE(st.error().Message().find("axis " + c.axis + " locate coil "), std::string::npos);
      EXPECT_NE(st.error().Message().find("position error out of tolerance"), std::string::npos);
    }
  }
  EXPECT_TRUE(
      log_.Has("[Load] Axis X locate coil 1500 cleared (0), position within tolerance: "
               "pos=0.0 mm, target=20.0 mm (diff: 20.0 mm <= tol: ±20.0 mm)"));
}

TEST_F(LoadWorkflowTest, ToleranceSettings) {
  auto& wf = Make();
  // Raw tolerances are in tenths of a millimetre, so 200 is 20.0 mm and 160 is 16.0 mm.
  EXPECT_EQ(wf.getAxisToleranceRaw("x"), 200);
  EXPECT_EQ(wf.getAxisToleranceRaw("Z"), 160);
  // Zero and negative settings are not taken over: the values in force stay at 200 and 160.
  wf.SetPosToleranceXYMm(0);
  wf.SetPosToleranceZMm(-3);
  EXPECT_EQ(wf.getAxisToleranceRaw("y"), 200);
  EXPECT_EQ(wf.getAxisToleranceRaw("z"), 160);
  // Small positive values are accepted and rounded to the nearest tenth: 0.04 mm is 0.4 and
  // becomes 0, so the position must match exactly, while 2.25 mm is 22.5 and becomes 23.
  wf.SetPosToleranceXYMm(0.04);
  wf.SetPosToleranceZMm(2.25);
  EXPECT_EQ(wf.getAxisToleranceRaw("x"), 0);
  EXPECT_EQ(wf.getAxisToleranceRaw("z"), 23);
}

TEST_F(LoadWorkflowTest, WaitFailures) {
  auto& wf = Make();
  // An axis fault: a target beyond the simulator's overtravel window (1 m
  // past the soft limit) faults X at once.
  mb_->SetSoftLimitMargin(3000);
  // The wider margin set above lets this command through the client, so the fault is raised by the
  // simulator and seen by the wait as a coil.
  ASSERT_TRUE(mb_->MoveAxis("x", 12000, 500).ok());
  auto st = wf.waitForAxes(CancelToken{}, {"x"}, {12000}, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "axis x entered FAULT state (Coil 1503 = 1)");
  // The 213 passed in gives way to a more specific code: 219 for an axis in FAULT here, and 218
  // for a cancelled wait further down.
  EXPECT_EQ(classifyLoadMotionFault(st, 213), 219);

  // A time-out.
  ASSERT_TRUE(mb_->MoveAxis("y", 9000, 1).ok());
  st = wf.waitForAxes(CancelToken{}, {"z", "y"}, {0, 9000}, 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "axes [z y] positioning timeout after 300ms");

  // Cancellation ends a wait at once.
  std::stop_source src;
  // The stop is requested before the wait begins and Y is still far from its target, so the token
  // is what ends the wait, well inside the 5 s limit.
  src.request_stop();
  st = wf.waitForAxes(src.get_token(), {"y"}, {9000}, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kCancelled));
  EXPECT_EQ(classifyLoadMotionFault(st, 213), 218);

  // The transform register at 0 passes; one that stays up times out.
  EXPECT_TRUE(wf.waitForTransform(CancelToken{}, 1s).ok());
  ASSERT_TRUE(mb_->WriteTransformTrigger(1).ok());
  ASSERT_TRUE(mb_->WriteTransformTrigger(0).ok());
  // Moves the transform trigger onto 1224, where the simulator keeps whatever is written. The 1
  // written next through the load trigger therefore stays up, and the wait has to time out.
  mb_->SetTransformTriggerReg(kTrig);
  ASSERT_TRUE(mb_->WriteLoadTrigger(1).ok());
  st = wf.waitForTransform(CancelToken{}, 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "transform timeout after 200ms (register 1224 did not return to 0)");
}

TEST_F(LoadWorkflowTest, ALinkDownForMoreThanThreeSecondsFailsTheWait) {
  auto& wf = Make();
  const int port = plc_->port();
  // SIGKILL gives the simulator no chance to close down in order. Waiting for the process to end
  // comes before its port is taken over below.
  plc_->child().Signal(SIGKILL);
  ASSERT_TRUE(plc_->child().Wait(5s));
  // The client keeps redialling the PLC's port for the whole wait.
  common::testing::HeldPort hold(port);
  ASSERT_TRUE(hold.held()) << "port " << port << " was taken by another server";
  ASSERT_TRUE(WaitUntil([&] { return !mb_->IsConnected(); }));
  const auto t0 = std::chrono::steady_clock::now();
  // The 10 s limit is well above the 3 s allowed for a lost link, so the disconnect and not the
  // time-out must end the wait. The targets equal the start position, so arrival must not be
  // concluded from old data either.
  auto st = wf.waitForAxes(CancelToken{}, {"x", "y"}, {0, 0}, 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "modbus disconnected during axis motion (>3s)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  // The wait polls every 10 ms, but the warning is to be printed once per outage, not at each
  // poll.
  EXPECT_EQ(log_.Count("[Load] Warning: Modbus connection temporarily lost during motion"), 1);
}

TEST_F(LoadWorkflowTest, WriteFaultRegTurnsCodeZeroInto218) {
  auto& wf = Make();
  wf.writeFaultReg(0, "why");
  EXPECT_EQ(wf.GetLastFault().code, 218);
  EXPECT_EQ(Reg(kTrig), -218);
  EXPECT_TRUE(log_.Has("[Load] [FAULT] Code=218 (Reg 1224=-218) ["));
}

TEST(LoadTexts, StepActionNamesAndCylinderLists) {
  EXPECT_STREQ(StepActionName(StepAction::CONTINUE), "CONTINUE");
  EXPECT_STREQ(StepActionName(StepAction::ABORT), "ABORT");
  EXPECT_STREQ(StepActionName(StepAction::AUTO), "AUTO");
  EXPECT_STREQ(StepActionName(static_cast<StepAction>(7)), "UNKNOWN");
  // This is the form of the cylinders= field in the hub texts: commas without spaces, nothing for
  // an empty list, and 0 and negative numbers printed as they are.
  EXPECT_EQ(LoadWorkflow::formatIntSlice({}), "");
  EXPECT_EQ(LoadWorkflow::formatIntSlice({0, 1, 2, 3}), "0,1,2,3");
  EXPECT_EQ(LoadWorkflow::formatIntSlice({-4}), "-4");
}

}  // namespace
}  // namespace crane
