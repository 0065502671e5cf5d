// The load workflow's record, settings, start, plan resolution and aborts.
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
constexpr uint16_t kDefaultLoadTriggerReg = 1223;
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
  return "UNKNOWN";
}

// ---- small queues ----

bool StepConfirmQueue::TryPush(StepAction a) {
  {
    std::lock_guard lk(mu_);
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
  if (!cv_.wait(lk, token, [&] { return slot_.has_value(); })) return std::nullopt;
  auto a = slot_;
  slot_.reset();
  return a;
}

void RunDone::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool RunDone::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

// ---- record ----

LoadWorkflow::LoadWorkflow(LoadDeps deps)
    : mb_(std::move(deps.mb)),
      hub_(std::move(deps.hub)),
      grabMgr_(deps.grab),
      scanWf_(std::move(deps.scan)),
      sm_(deps.sm),
      logFn_(std::move(deps.logFn)),
      referenceTruck_(std::move(deps.referenceTruck)),
      motion_(std::move(deps.motion)) {}

LoadWorkflow::~LoadWorkflow() {
  std::shared_ptr<std::stop_source> cancel;
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    cancel = cancelFn_;
    gate = gate_;
  }
  if (gate) gate->Stop();
  if (cancel) cancel->request_stop();
  std::vector<RunTask> runs;
  {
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

// ---- settings and status ----

void LoadWorkflow::SetSpeedHz(double hz) {
  std::lock_guard lk(mu_);
  if (hz > 0) speedHz_ = hz;
}
void LoadWorkflow::SetPosToleranceXYMm(double mm) {
  std::lock_guard lk(mu_);
  if (mm > 0) posTolXYMm_ = mm;
}
void LoadWorkflow::SetPosToleranceZMm(double mm) {
  std::lock_guard lk(mu_);
  if (mm > 0) posTolZMm_ = mm;
}
void LoadWorkflow::SetVelToleranceMmS(double mm_s) {
  std::lock_guard lk(mu_);
  if (mm_s > 0) velTolMmS_ = mm_s;
}
void LoadWorkflow::SetAxisTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  if (d.count() > 0) axisTimeout_ = d;
}
std::chrono::nanoseconds LoadWorkflow::GetAxisTimeout() const {
  std::lock_guard lk(mu_);
  return axisTimeout_;
}
void LoadWorkflow::SetTransformTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  if (d.count() > 0) transformTimeout_ = d;
}
void LoadWorkflow::SetDefaultStepMode(bool on) {
  std::lock_guard lk(mu_);
  defaultStepMode_ = on;
}
bool LoadWorkflow::GetDefaultStepMode() const {
  std::lock_guard lk(mu_);
  return defaultStepMode_;
}
void LoadWorkflow::SetPollInterval(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  pollInterval_ = d;
}
bool LoadWorkflow::IsStepMode() const {
  std::lock_guard lk(mu_);
  return running_ && stepMode_;
}
bool LoadWorkflow::IsWaitingStep() const {
  std::lock_guard lk(mu_);
  return running_ && waitingStep_;
}
std::string LoadWorkflow::GetStepPrompt() const {
  std::lock_guard lk(mu_);
  return stepPrompt_;
}
bool LoadWorkflow::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}
LoadStatus LoadWorkflow::GetStatus() const {
  std::lock_guard lk(mu_);
  if (!running_) return {};
  LoadStatus s;
  s.running = true;
  s.step = currentStep_;
  s.total = totalSteps_;
  s.sub = waitingStep_ ? "[WAITING USER INPUT] " + stepPrompt_ : currentSub_;
  s.elapsed = SteadyClock::now() - startTime_;
  return s;
}
LoadFault LoadWorkflow::GetLastFault() const {
  std::lock_guard lk(mu_);
  return LoadFault{lastFaultCode_, lastFaultReason_};
}

void LoadWorkflow::setSub(const std::string& sub) {
  std::lock_guard lk(mu_);
  currentSub_ = sub;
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
  if (taken && action == StepAction::ABORT && done) (void)done->WaitFor(200ms);
  return taken;
}

// ---- plan resolution and progress ----

void LoadWorkflow::clearProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  plan->CompletedSteps = 0;
  plan->CurrentStep = 0;
  plan->Completed = false;
  for (auto& s : plan->Steps) {
    s.Grabbed = false;
    s.Completed = false;
  }
}

void LoadWorkflow::savePlanProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  if (plan->TotalSteps == 0 && !plan->Steps.empty()) {
    plan->TotalSteps = static_cast<int>(plan->Steps.size());
  }
  if (scanWf_ && scanWf_->SetLastLoadingPlan) {
    scanWf_->SetLastLoadingPlan(*plan);
  } else {
    (void)SaveLoadingPlan(plan);  // a failed progress write never ends a load
  }
}

std::optional<CargoPlan> LoadWorkflow::getActiveCargoPlan() {
  if (scanWf_ && scanWf_->GetLastCargo) {
    auto c = scanWf_->GetLastCargo();
    if (c && c->Valid) return c;
  }
  auto f = LoadCargoPlan();
  if (f.ok() && f->Valid) return std::move(f).value();
  return std::nullopt;
}

common::Result<LoadingPlan> LoadWorkflow::resolveLoadingPlan() {
  // 1. The scan workflow's plan, with its progress.
  if (scanWf_ && scanWf_->GetLastLoadingPlan) {
    auto p = scanWf_->GetLastLoadingPlan();
    if (p && p->Valid) return std::move(*p);
  }
  // 2. loading_plan.json.
  if (auto f = LoadLoadingPlan(); f.ok() && f->Valid) {
    if (scanWf_ && scanWf_->SetLastLoadingPlan) scanWf_->SetLastLoadingPlan(*f);
    return std::move(f).value();
  }
  auto clearScanStep = [&] {
    if (scanWf_ && scanWf_->UpdateStepReg) {
      scanWf_->UpdateStepReg(0);
    } else if (mbConnected()) {
      (void)mb_->WriteScanTrigger(0);
    }
  };
  // 3. The last cargo layout: its own plan, else a new plan from it.
  if (auto cargo = getActiveCargoPlan()) {
    if (cargo->LoadingPlan && cargo->LoadingPlan->Valid && !cargo->LoadingPlan->Steps.empty()) {
      LoadingPlan plan = *cargo->LoadingPlan;
      savePlanProgress(&plan);
      return plan;
    }
    if (mbConnected()) (void)mb_->SyncConveyorDirFromPLC();
    auto plan = ComputeLoadingPlan(&*cargo, GetCargoSettings());
    if (!plan.ok()) {
      return NewFaultError(kFaultLoadAutoPlan,
                           plan.error().Wrap("loading plan calculation failed"));
    }
    if (plan->Valid) {
      savePlanProgress(&*plan);
      clearScanStep();
      return std::move(plan).value();
    }
  }
  // 4. A new layout and plan from the PLC's parameters.
  if (mbConnected()) {
    (void)mb_->SyncConveyorDirFromPLC();
    (void)mb_->SyncLoadDirFromPLC();
    auto params = mb_->ReadPLCPlacePlanParams();
    if (params.ok() && params->diameter > 100 && params->height > 100 && params->bag_quantity > 0) {
      const auto& p = *params;
      const double fenceSetting = GetLoadMargin();
      const double gapSetting = GetLayer1CenterGap();
      if (p.rope_length >= 0) SetRopeLength(p.rope_length);
      if (p.layer2_settle >= 0) SetLayer2Settle(p.layer2_settle);

      std::optional<TruckResult> truck;
      if (scanWf_ && scanWf_->GetLastTruck) {
        auto t = scanWf_->GetLastTruck();
        if (t && t->Valid) truck = std::move(t);
      }
      if (!truck && referenceTruck_) {
        auto t = referenceTruck_();
        if (t && t->Valid) truck = std::move(t);
      }
      if (!truck) {
        return NewFaultError(kFaultLoadNoPlan,
                             Error("no valid truck scan result available; run 'scan' first"));
      }
      const double fence = p.fence_gap >= 0 ? p.fence_gap : fenceSetting;
      const double gap = p.layer1_center_gap >= 0 ? p.layer1_center_gap : gapSetting;
      const CargoSettings settings = GetCargoSettings();
      auto cargo = ComputeCargoPlacementWithOptions(*truck, p.bag_quantity, p.diameter, p.height,
                                                    settings.Alignment, fence, gap, settings);
      if (!cargo.ok()) {
        return NewFaultError(
            kFaultLoadAutoPlace,
            cargo.error().WrapFormat("cylinder placement calculation failed (PLC reg "
                                     "1110=%dmm, 1111=%dmm, 1230=%d, 1114=%dmm, 1115=%dmm)",
                                     p.diameter, p.height, p.bag_quantity, p.layer1_center_gap,
                                     p.fence_gap));
      }
      if (cargo->Valid) {
        auto plan = ComputeLoadingPlan(&*cargo, settings);
        if (!plan.ok()) {
          return NewFaultError(kFaultLoadAutoPlan,
                               plan.error().Wrap("loading plan calculation failed"));
        }
        if (plan->Valid) {
          cargo->LoadingPlan = *plan;
          if (scanWf_ && scanWf_->SetLastCargo) {
            (void)scanWf_->SetLastCargo(*cargo);
          } else {
            (void)SaveCargoPlan(&*cargo);
          }
          savePlanProgress(&*plan);
          clearScanStep();
          if (hubLinked() && hub_->SendRawOrChat) {
            try {
              hub_->SendRawOrChat(FormatCargoChat(&*cargo));
              hub_->SendRawOrChat(FormatPlanChat(&*plan));
            } catch (...) {
            }
          }
          return std::move(plan).value();
        }
      }
    }
  }
  // 5. Nothing to run.
  return NewFaultError(kFaultLoadNoPlan, Error(kNoPlanText));
}

Status LoadWorkflow::ResetProgress() {
  int steps = 0;
  {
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
  st = StartFromStep(1, stepMode);
  if (st.ok()) claim.Keep();  // the run holds the crane now
  return st;
}

int64_t LoadWorkflow::countCommands(const LoadingPlan& plan) {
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
  reapRuns();
  std::unique_lock lk(mu_);
  if (running_) return Error("loading workflow already running");
  // Refused while a scan moves the crane: no fault, no register write, so
  // the PLC's trigger edge is re-armed.
  MotionClaim claim(motion_.get(), MotionSequence::kLoad);
  if (!claim.status().ok()) return claim.status();
  if (!mbConnected()) {
    lastFaultCode_ = kFaultLoadNotConnected;
    lastFaultReason_ = "modbus connection not established";
    return NewFaultError(kFaultLoadNotConnected, Error("modbus connection not established"));
  }
  if (grabMgr_ == nullptr) {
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
    clearProgress(&plan);
    savePlanProgress(&plan);
  } else {
    bool any = std::any_of(plan.Steps.begin(), plan.Steps.end(),
                           [](const LoadingStep& s) { return s.Grabbed || s.Completed; });
    resume = any || plan.CurrentStep >= 2 || plan.CompletedSteps > 0;
  }

  const bool mode = stepMode.value_or(defaultStepMode_);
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
  stepConfirmChan_.Drain();
  const int first = FirstIncompleteStepIndex(&plan);
  currentStep_ = std::min(first + 1, n);
  totalSteps_ = n;
  currentSub_ = "Starting";
  startTime_ = SteadyClock::now();
  claim.Keep();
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
  runs_.push_back(RunTask{
      done, std::jthread([this, token = cancel->get_token(), seq, p = std::move(plan), done,
                          gate]() mutable { run(token, seq, std::move(p), done, gate); })});
  return common::OkStatus();
}

// ---- faults and aborts ----

void LoadWorkflow::writeFaultReg(FaultCode code, const std::string& reason) {
  if (code <= 0) code = kFaultLoadStopped;
  {
    std::lock_guard lk(mu_);
    lastFaultCode_ = code;
    lastFaultReason_ = reason;
  }
  const uint16_t reg = mb_ ? mb_->GetLoadTriggerReg() : kDefaultLoadTriggerReg;
  const int16_t value = static_cast<int16_t>(-code);
  logf("[Load] [FAULT] Code=%d (Reg %d=%d) [%s]: %s", code, reg, value, Description(code).c_str(),
       reason.c_str());
  if (mbConnected()) {
    auto st = mb_->WriteLoadTrigger(value);
    if (!st.ok()) {
      logf("[Load] Warning: failed to write fault code %d to register %d: %s", value, reg,
           st.error().Message().c_str());
    }
  }
}

void LoadWorkflow::abortWithFault(FaultCode code, const std::string& reason) {
  logf("[Load] [ABORT] Loading workflow aborted (fault=%d: %s): %s", code,
       Description(code).c_str(), reason.c_str());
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
  return gate_ && gate_->StopRequested();
}

void LoadWorkflow::failAndAbortWithFault(FaultCode code, const std::string& reason) {
  bool was;
  {
    std::lock_guard lk(mu_);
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
  if (done && !done->WaitFor(500ms)) {
    std::lock_guard lk(mu_);
    running_ = false;
    cancelFn_.reset();
    if (motion_) motion_->Release(MotionSequence::kLoad);
  }
}

}  // namespace crane
