// The load workflow's record, start, plan and progress hand-offs, and aborts.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <utility>

#include "crane/planner/cargo_layout.h"
#include "crane/machine/cargo_settings.h"
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/planner/plan.h"
#include "crane/machine/statemachine.h"
#include "libcommon/gofmt.h"

namespace crane {

using common::Error;
using common::Status;
using namespace std::chrono_literals;

namespace {

const std::string kRuleEq(76, '=');
constexpr char kNoPlanText[] =
    "no active cylinder loading plan to execute. Run 'place' and 'plan' first";

const char* modeText(bool step) {
  return step ? "SINGLE-STEP (单步模式)" : "AUTO";
}

}  // namespace

const char* StepActionName(StepAction a) {
  switch (a) {
    case StepAction::CONTINUE:
      return "CONTINUE";
    case StepAction::ABORT:
      return "ABORT";
    case StepAction::AUTO:
      return "AUTO";
  }
  // Reached only by a value outside the enumerators.
  return "UNKNOWN";
}

// ---- small queues ----

bool StepConfirmQueue::TryPush(StepAction a) {
  {
    std::lock_guard lk(mu_);
    // One slot only: a second confirmation is refused until Pop has taken the first, so quick
    // repeats cannot confirm steps ahead of time.
    if (slot_) return false;
    slot_ = a;
  }
  cv_.notify_all();
  return true;
}

void StepConfirmQueue::Drain() {
  std::lock_guard lk(mu_);
  slot_.reset();
}

std::optional<StepAction> StepConfirmQueue::Pop(const CancelToken& token) {
  std::unique_lock lk(mu_);
  // The wait ends false only when the token has fired and the slot is empty. An action already in
  // the slot is still handed out after a cancellation.
  if (!cv_.wait(lk, token, [&] { return slot_.has_value(); })) return std::nullopt;
  auto a = slot_;
  slot_.reset();
  return a;
}

void RunDone::Close() {
  {
    std::lock_guard lk(mu_);
    // Stays set for good, so a wait that begins after the end returns at once.
    closed_ = true;
  }
  cv_.notify_all();
}

bool RunDone::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // True when the run has ended, false on time-out. A timeout of 0 makes this a plain test, as
  // reapRuns uses it.
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

// ---- record ----

LoadWorkflow::LoadWorkflow(LoadDeps deps)
    : mb_(std::move(deps.mb)),
      hub_(std::move(deps.hub)),
      grabMgr_(deps.grab),
      sm_(deps.sm),
      logFn_(std::move(deps.logFn)),
      motion_(std::move(deps.motion)),
      plans_(mb_, hub_, std::move(deps.scan), std::move(deps.referenceTruck)),
      reporter_(mb_, logFn_),
      waits_(mb_, settings_, logFn_) {}

LoadWorkflow::~LoadWorkflow() {
  std::shared_ptr<std::stop_source> cancel;
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    cancel = cancelFn_;
    gate = gate_;
  }
  // The gate closes before the waits are cancelled, so a run woken by the cancellation can send
  // nothing more through it.
  if (gate) gate->Stop();
  if (cancel) cancel->request_stop();
  std::vector<RunTask> runs;
  {
    // Swapped out so that the joins below hold no lock.
    std::lock_guard lk(runsMu_);
    runs.swap(runs_);
  }
  for (auto& r : runs) r.thread.request_stop();
  runs.clear();  // joins
}

void LoadWorkflow::logf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  PrintFormatted(logFn_, fmt, ap);
  va_end(ap);
}

bool LoadWorkflow::hubLinked() const {
  return HubLinked(hub_);
}

void LoadWorkflow::sendHub(const std::string& text) const {
  SendChatIfLinked(hub_, text);
}

bool LoadWorkflow::mbConnected() const {
  return mb_ && mb_->IsConnected();
}

// ---- confirmations ----

bool LoadWorkflow::ConfirmStep(StepAction action) {
  std::shared_ptr<RunDone> done;
  bool taken;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !waitingStep_) return false;
    taken = stepConfirmChan_.TryPush(action);
    done = runDone_;
  }
  // Waits up to 200 ms outside mu_, which the abort path needs to record its fault. The result
  // tells only that the action was queued, not that the run has ended.
  if (taken && action == StepAction::ABORT && done) (void)done->WaitFor(200ms);
  return taken;
}

// ---- plan resolution and progress ----

common::Result<LoadingPlan> LoadWorkflow::resolveLoadingPlan() {
  return plans_.Resolve();
}

void LoadWorkflow::savePlanProgress(LoadingPlan* plan) {
  plans_.SaveProgress(plan);
}

std::optional<CargoPlan> LoadWorkflow::getActiveCargoPlan() {
  return plans_.ActiveCargo();
}

Status LoadWorkflow::ResetProgress() {
  int steps = 0;
  {
    // Held from the check to the save, so no start can slip in and run on a plan whose progress is
    // being wiped.
    std::lock_guard lk(mu_);
    if (running_) return Error("cannot reset progress while loading workflow is running");
    auto plan = resolveLoadingPlan();
    if (!plan.ok() || !plan->Valid || plan->Steps.empty()) {
      return Error("no active cylinder loading plan to reset");
    }
    clearProgress(&*plan);
    savePlanProgress(&*plan);
    steps = static_cast<int>(plan->Steps.size());
  }
  logf("[Load] Execution progress reset to Step 1 (0/%d steps completed).", steps);
  return common::OkStatus();
}

Status LoadWorkflow::Restart(std::optional<bool> stepMode) {
  // Held across both: a restart refused because a scan runs must not have
  // wiped the plan's progress first.
  MotionClaim claim(motion_.get(), MotionSequence::kLoad);
  if (!claim.status().ok()) return claim.status();
  auto st = ResetProgress();
  if (!st.ok()) return st;
  // StartFromStep makes its own kLoad claim while this one is held, so a claim must admit the same
  // sequence twice. A start refused here leaves the progress already cleared.
  st = StartFromStep(1, stepMode);
  if (st.ok()) claim.Keep();  // the run holds the crane now
  return st;
}

int64_t LoadWorkflow::countCommands(const LoadingPlan& plan) {
  // Completed steps add nothing. With a scan start available, one completed step, one grabbed step
  // that is not square and one fresh square step, the count is 1 + 1 + 0 + 3 + 5 = 10.
  int64_t n = 1;  // the final release grab
  if (getScanStartXYMm().available) n++;
  for (const auto& s : plan.Steps) {
    if (s.Completed) continue;
    n += 3;
    if (!s.Grabbed) n++;
    if (s.Shape == kShapeSquare) n++;
  }
  return n;
}

void LoadWorkflow::reapRuns() {
  std::vector<RunTask> done;
  {
    std::lock_guard lk(runsMu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // A zero wait only asks whether the run has ended, so the list lock is not held for a run
      // still working.
      if (it->done->WaitFor(0ms)) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins tasks that have closed their end signal
}

// The start's banner: a fresh run, or where a resumed one picks up.
void LoadWorkflow::logRunStart(const LoadingPlan& plan, int first, bool resume, bool mode) {
  const int n = static_cast<int>(plan.Steps.size());
  logf("%s", kRuleEq.c_str());
  // `first` is a zero-based index and equals n when every step is placed, so the test against n
  // must come before Steps[first] is read.
  if (resume && first < n && plan.Steps[first].Grabbed) {
    logf(
        "[Load] [Resume] Resuming wagon loading at Step %d/%d (grab already completed -> "
        "resuming from Z lift to MAX) [Mode: %s]",
        first + 1, n, modeText(mode));
  } else if (resume && first < n) {
    logf(
        "[Load] [Resume] Resuming wagon loading at Step %d/%d (%d steps already placed) "
        "[Mode: %s]",
        first + 1, n, CountCompletedSteps(&plan), modeText(mode));
  } else if (resume) {
    logf("[Load] [Resume] All %d steps already placed; resuming at Final grab(0) [Mode: %s]", n,
         modeText(mode));
  } else {
    logf(
        "[Load] Starting wagon loading execution: %d grab steps (%d cylinders, alignment: %s) "
        "[Mode: %s]",
        n, plan.TotalCylinders, plan.Alignment.c_str(), modeText(mode));
  }
  logf("%s", kRuleEq.c_str());
}

Status LoadWorkflow::StartFromStep(int64_t startStep, std::optional<bool> stepMode) {
  // Done before mu_ is taken: reaping joins threads, and a task that still needed mu_ on its way
  // out would block the join for ever.
  reapRuns();
  std::unique_lock lk(mu_);
  if (running_) return Error("loading workflow already running");
  // Refused while a scan moves the crane: no fault, no register write, so
  // the PLC's trigger edge is re-armed.
  MotionClaim claim(motion_.get(), MotionSequence::kLoad);
  if (!claim.status().ok()) return claim.status();
  if (!mbConnected()) {
    // Recorded directly, since writeFaultReg would lock mu_ a second time and there is no link to
    // write the register over.
    lastFaultCode_ = kFaultLoadNotConnected;
    lastFaultReason_ = "modbus connection not established";
    return NewFaultError(kFaultLoadNotConnected, Error("modbus connection not established"));
  }
  if (grabMgr_ == nullptr) {
    // writeFaultReg takes mu_ itself, so each refusal that calls it unlocks first.
    lk.unlock();
    writeFaultReg(kFaultLoadNoGrabManager, "grab manager not initialized");
    return NewFaultError(kFaultLoadNoGrabManager, Error("grab manager not initialized"));
  }
  auto resolved = resolveLoadingPlan();
  if (!resolved.ok()) {
    lk.unlock();
    Error err = resolved.error();
    writeFaultReg(ExtractFaultCode(err, kFaultLoadNoPlan), err.Message());
    return err;
  }
  LoadingPlan plan = std::move(resolved).value();
  if (!plan.Valid || plan.Steps.empty()) {
    lk.unlock();
    writeFaultReg(kFaultLoadNoPlan, kNoPlanText);
    return NewFaultError(kFaultLoadNoPlan, Error(kNoPlanText));
  }
  // Arm the load trigger before anything of the plan changes: a run started
  // by the PLC finds 1 there already. A refused write would leave the PLC
  // reading 0, which the run's first check takes for the PLC's cancel and
  // clears the progress; it fails the start instead, the plan untouched.
  {
    auto v = mb_->ReadLoadTrigger();
    // Only a value read as below 1 is raised to 1. A failed read does not refuse the start, and a
    // value of 1 or more is left as it is.
    if (v.ok() && *v < 1) {
      auto st = mb_->WriteLoadTrigger(1);
      if (!st.ok()) {
        lk.unlock();
        writeFaultReg(kFaultLoadNotConnected, st.error().Message());
        return NewFaultError(kFaultLoadNotConnected, st.error());
      }
    }
  }

  const int n = static_cast<int>(plan.Steps.size());
  bool resume = false;
  if (startStep > 0) {
    // The range is checked before the cast to int: 4294967297 would otherwise shrink to 1 and be
    // accepted as step 1.
    Status st = startStep > INT_MAX
                    ? Status(Error::Format("step number %lld out of range (valid: 1..%d)",
                                           static_cast<long long>(startStep), n))
                    : SetStartStep(&plan, static_cast<int>(startStep));
    if (!st.ok()) {
      lk.unlock();
      writeFaultReg(kFaultLoadStartStep, st.error().Message());
      return NewFaultError(kFaultLoadStartStep, st.error());
    }
    savePlanProgress(&plan);
    resume = startStep > 1;
  } else if (plan.Completed) {
    // Without a start step, a plan that was finished begins again from its first step.
    clearProgress(&plan);
    savePlanProgress(&plan);
  } else {
    bool any = std::any_of(plan.Steps.begin(), plan.Steps.end(),
                           [](const LoadingStep& s) { return s.Grabbed || s.Completed; });
    // Any trace of progress makes this a resume, including a CurrentStep of 2 or more with no step
    // flagged. The progress is kept, and `resume` itself only picks the banner.
    resume = any || plan.CurrentStep >= 2 || plan.CompletedSteps > 0;
  }

  const bool mode = stepMode.value_or(settings_.GetDefaultStepMode());
  // Each run gets its own source, end signal and gate. An abort still holding the pointers of an
  // earlier run therefore cannot stop this one.
  auto cancel = std::make_shared<std::stop_source>();
  auto done = std::make_shared<RunDone>();
  auto gate = std::make_shared<CommandGate>();
  const uint64_t seq = ++runSeq_;
  running_ = true;
  aborted_ = false;
  lastFaultCode_ = kFaultNone;
  lastFaultReason_.clear();
  cancelFn_ = cancel;
  runDone_ = done;
  gate_ = gate;
  stepMode_ = mode;
  waitingStep_ = false;
  stepPrompt_.clear();
  stepCmdIndex_ = 0;
  totalCmdCount_ = countCommands(plan);
  // A confirmation left over from an earlier run would otherwise answer this run's first prompt.
  stepConfirmChan_.Drain();
  const int first = FirstIncompleteStepIndex(&plan);
  // Capped for a plan with all steps placed: with n = 5, first is 5 and the step shown stays 5,
  // not 6.
  currentStep_ = std::min(first + 1, n);
  totalSteps_ = n;
  currentSub_ = "Starting";
  startTime_ = SteadyClock::now();
  claim.Keep();
  // From here an abort finds running_ set together with this run's gate and source. Logging, the
  // state change and the hub messages then run without mu_.
  lk.unlock();

  logRunStart(plan, first, resume, mode);

  if (sm_) {
    sm_->TransitionTo(State::RUNNING,
                      common::Sprintf("Wagon loading sequence started (%s)", modeText(mode)));
  }
  if (hubLinked()) {
    if (auto cargo = getActiveCargoPlan()) sendHub(FormatCargoChat(&*cargo));
    if (plan.Valid) sendHub(FormatPlanChat(&plan));
  }

  std::lock_guard rl(runsMu_);
  // The thread starts last, after the banner and the RUNNING transition, and the plan is moved
  // only once the hub text has been built from it. If an abort came in between, the run begins
  // with a fired token and a stopped gate.
  runs_.push_back(RunTask{
      done, std::jthread([this, token = cancel->get_token(), seq, p = std::move(plan), done,
                          gate]() mutable { run(token, seq, std::move(p), done, gate); })});
  return common::OkStatus();
}

// ---- faults and aborts ----

void LoadWorkflow::writeFaultReg(FaultCode code, const std::string& reason) {
  // Callers must not hold mu_. The fault is stored before the register is written, so the getters
  // have it even if that write fails.
  if (code <= 0) code = kFaultLoadStopped;
  {
    std::lock_guard lk(mu_);
    lastFaultCode_ = code;
    lastFaultReason_ = reason;
  }
  reporter_.WriteFault(code, reason);
}

void LoadWorkflow::abortWithFault(FaultCode code, const std::string& reason) {
  logf("[Load] [ABORT] Loading workflow aborted (fault=%d: %s): %s", code,
       Description(code).c_str(), reason.c_str());
  // These writes bypass the run's gate, which both callers have stopped by now and which would
  // refuse them. Their results are dropped so that a failed stop does not keep the fault, the
  // grab's cancel and the reports from following.
  if (mbConnected()) {
    (void)mb_->StopAxis("all");
    (void)mb_->WriteTransformTrigger(0);
  }
  writeFaultReg(code, reason);
  if (grabMgr_) grabMgr_->Cancel(reason);
  sendHub(common::Sprintf("crane ack load ABORTED fault=%d reason=%s", code, reason.c_str()));
  if (sm_) {
    sm_->TransitionTo(State::READY,
                      common::Sprintf("Loading aborted (fault %d): %s", code, reason.c_str()));
  }
}

void LoadWorkflow::stopRunGate() {
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    gate = gate_;
  }
  // Outside the lock: waiting for a command in flight must not hold up the
  // status getters (the PLC trigger gate among them).
  if (gate) gate->Stop();
}

bool LoadWorkflow::stopRequested() const {
  std::lock_guard lk(mu_);
  // Reads the atomic flag rather than Stopped(), which would wait under mu_ for a command in
  // flight. Before the first run there is no gate and the answer is false.
  return gate_ && gate_->StopRequested();
}

void LoadWorkflow::failAndAbortWithFault(FaultCode code, const std::string& reason) {
  bool was;
  {
    std::lock_guard lk(mu_);
    // The first abort to set aborted_ does the writes and reports; later ones do not repeat them.
    // Unlike AbortWithFault this neither cancels the source nor waits for RunDone, so the run's
    // own task can call it without waiting for itself. It must not be called from inside a gated
    // command, because stopping the gate waits for that command.
    was = aborted_;
    aborted_ = true;
  }
  if (was) return;
  stopRunGate();
  abortWithFault(code, reason);
}

void LoadWorkflow::AbortWithFault(FaultCode code, const std::string& reason) {
  bool was;
  std::shared_ptr<std::stop_source> cancel;
  std::shared_ptr<RunDone> done;
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    // Nothing is written or reported when no run is active. If another abort came first, this call
    // still stops the gate, ends the waits and waits for the run, but skips the writes.
    if (!running_) return;
    was = aborted_;
    aborted_ = true;
    cancel = cancelFn_;
    done = runDone_;
    gate = gate_;
  }
  // The run is stopped before its waits end and before the abort writes, so
  // a command of the run never lands after the abort's stops.
  if (gate) gate->Stop();
  if (cancel) cancel->request_stop();
  if (!was) abortWithFault(code, reason);
  // A run that has not ended within 500 ms is given up: running_ and the crane's claim are
  // released so that a new start is possible. Its gate stays stopped for good, so the old task can
  // send nothing through it, and its thread is joined later by reapRuns or the destructor.
  if (done && !done->WaitFor(500ms)) {
    std::lock_guard lk(mu_);
    running_ = false;
    cancelFn_.reset();
    if (motion_) motion_->Release(MotionSequence::kLoad);
  }
}

}  // namespace crane
