// The load run's waits on its own state: the PLC cancel probe and the
// single-step prompt (the motion waits are LoadMotionWaits').
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/machine/statemachine.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

using common::Error;
using common::Status;
using namespace std::chrono_literals;

namespace {

const std::string kRuleDash(76, '-');

}  // namespace

// Returns true when the caller must leave the run, either because the trigger register went to 0
// or because the gate is already stopped. plan and gate may both be null.
bool LoadWorkflow::checkAndHandleTriggerCancel(LoadingPlan* plan, const std::string& before,
                                               CommandGate* gate) {
  if (!mbConnected()) return false;
  auto v = mb_->ReadLoadTrigger();
  // Only a successful read of exactly 0 counts as a cancel; a failed read, like a lost connection,
  // lets the run go on.
  if (!v.ok() || *v != 0) return false;
  // An abort stopped the run meanwhile: it ends the run and reports it.
  if (gate != nullptr && gate->Stopped()) return true;

  const uint16_t reg = mb_->GetLoadTriggerReg();
  logf(
      "[Load] [Cancel] PLC trigger register %d is %d (cancelled before %s); exiting load and "
      "clearing previous state as completed.",
      reg, 0, before.c_str());
  // The write goes through the gate when there is one. Its result is ignored, so the cleanup below
  // runs even if the write fails.
  auto clear = [&] { return mb_->WriteTransformTrigger(0); };
  (void)(gate != nullptr ? gate->Send(clear) : clear());
  if (grabMgr_) grabMgr_->Cancel("cancelled by PLC load trigger register");
  if (plan) {
    // Clear before saving, so that the saved plan holds the cleared progress.
    clearProgress(plan);
    savePlanProgress(plan);
  }
  {
    // One lock covers the whole reset, so status readers never see it half done. No fault is left
    // behind, which keeps a PLC cancel distinct from an abort. running_ is not touched here.
    std::lock_guard lk(mu_);
    aborted_ = false;
    currentStep_ = 0;
    totalSteps_ = 0;
    currentSub_ = "Idle";
    waitingStep_ = false;
    stepPrompt_.clear();
    lastFaultCode_ = kFaultNone;
    lastFaultReason_.clear();
  }
  mb_->ResetLoadTriggerEdge();
  sendHub(common::Sprintf("crane ack load CANCELLED_BY_PLC reg=%d before=%s", reg,
                          common::Quote(before).c_str()));
  if (sm_) {
    // READY comes last, after the progress, counters and fault have been reset.
    sm_->TransitionTo(State::READY,
                      common::Sprintf("Wagon loading sequence cancelled by PLC reg %d=0 before %s",
                                      reg, before.c_str()));
  }
  return true;
}

// Holds the next command until the user answers. It proceeds at once outside step mode, and
// otherwise returns false with an error on cancellation or abort. mu_ is released before the
// logging, the hub message and the wait, so the status getters keep working meanwhile.
LoadWorkflow::Proceed LoadWorkflow::waitStepConfirm(const CancelToken& token,
                                                    const std::string& prompt) {
  int64_t idx, total;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !stepMode_) return Proceed{true, std::nullopt};
    // An answer that slipped in after the previous prompt took its own
    // belongs to that prompt; it must not confirm this command.
    stepConfirmChan_.Drain();
    waitingStep_ = true;
    stepPrompt_ = prompt;
    // Only commands that really prompt advance the index. The copy lets WAIT_STEP and CONFIRM_STEP
    // carry the same number: from 4, both report 5.
    idx = ++stepCmdIndex_;
    total = totalCmdCount_;
  }
  logf("%s", kRuleDash.c_str());
  logf(">>> [Step Mode] Next Command [%lld/%lld]: %s", static_cast<long long>(idx),
       static_cast<long long>(total), prompt.c_str());
  logf(">>> Press [Enter] or 'y' to continue, 'n' to abort, 'auto' for auto mode:");
  sendHub(common::Sprintf("crane ack load WAIT_STEP idx=%lld total=%lld desc=%s",
                          static_cast<long long>(idx), static_cast<long long>(total),
                          common::Quote(prompt).c_str()));

  auto answer = stepConfirmChan_.Pop(token);
  // No answer means the token was cancelled, and the prompt must stop showing as pending.
  if (!answer) {
    std::lock_guard lk(mu_);
    waitingStep_ = false;
    return Proceed{false, CancelledError()};
  }
  {
    std::lock_guard lk(mu_);
    waitingStep_ = false;
    // Later calls then return at the first check, while this command still proceeds as confirmed.
    if (*answer == StepAction::AUTO) stepMode_ = false;
  }
  if (*answer == StepAction::AUTO) {
    logf("[Step Mode] Switched to AUTO mode: executing remaining commands without prompts.");
  }
  sendHub(common::Sprintf("crane ack load CONFIRM_STEP idx=%lld action=%s",
                          static_cast<long long>(idx), StepActionName(*answer)));
  if (*answer == StepAction::ABORT) {
    // The hub has already been told of the answer, and mu_ is free again at this point.
    failAndAbortWithFault(kFaultLoadStopped, "User aborted at command: " + prompt);
    return Proceed{false, Error("aborted by user")};
  }
  logf("[Step Mode] User confirmed: CONTINUE -> Executing command...");
  return Proceed{true, std::nullopt};
}

}  // namespace crane
