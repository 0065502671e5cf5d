// The load workflow's settings (LoadSettings') and its status getters, read
// under the run-state lock.
#include "crane/workflows/load_workflow.h"

namespace crane {

// ---- settings ----

void LoadWorkflow::SetSpeedHz(double hz) {
  // The settings calls forward without taking mu_, because settings_ has its own lock.
  settings_.SetSpeedHz(hz);
}
void LoadWorkflow::SetPosToleranceXYMm(double mm) {
  settings_.SetPosToleranceXYMm(mm);
}
void LoadWorkflow::SetPosToleranceZMm(double mm) {
  settings_.SetPosToleranceZMm(mm);
}
void LoadWorkflow::SetVelToleranceMmS(double mm_s) {
  settings_.SetVelToleranceMmS(mm_s);
}
void LoadWorkflow::SetAxisTimeout(std::chrono::nanoseconds d) {
  settings_.SetAxisTimeout(d);
}
std::chrono::nanoseconds LoadWorkflow::GetAxisTimeout() const {
  return settings_.GetAxisTimeout();
}
void LoadWorkflow::SetTransformTimeout(std::chrono::nanoseconds d) {
  settings_.SetTransformTimeout(d);
}
void LoadWorkflow::SetDefaultStepMode(bool on) {
  settings_.SetDefaultStepMode(on);
}
bool LoadWorkflow::GetDefaultStepMode() const {
  return settings_.GetDefaultStepMode();
}
void LoadWorkflow::SetPollInterval(std::chrono::nanoseconds d) {
  settings_.SetPollInterval(d);
}
int32_t LoadWorkflow::getAxisToleranceRaw(const std::string& axis) const {
  return settings_.AxisToleranceRaw(axis);
}

// ---- status ----

bool LoadWorkflow::IsStepMode() const {
  std::lock_guard lk(mu_);
  // running_ gates the flag, so a stepMode_ value left from an earlier run reads as false.
  return running_ && stepMode_;
}
bool LoadWorkflow::IsWaitingStep() const {
  std::lock_guard lk(mu_);
  return running_ && waitingStep_;
}
std::string LoadWorkflow::GetStepPrompt() const {
  std::lock_guard lk(mu_);
  // Not gated: answering a prompt clears waitingStep_ but leaves this text, so ask IsWaitingStep
  // whether it is still pending.
  return stepPrompt_;
}
bool LoadWorkflow::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}
LoadStatus LoadWorkflow::GetStatus() const {
  std::lock_guard lk(mu_);
  // When idle, the default status is returned, so counters left from an earlier run don't show.
  if (!running_) return {};
  LoadStatus s;
  s.running = true;
  s.step = currentStep_;
  s.total = totalSteps_;
  // A pending prompt takes the place of the sub-step text, which shows again once waitingStep_ is
  // cleared.
  s.sub = waitingStep_ ? "[WAITING USER INPUT] " + stepPrompt_ : currentSub_;
  s.elapsed = SteadyClock::now() - startTime_;
  return s;
}
LoadFault LoadWorkflow::GetLastFault() const {
  std::lock_guard lk(mu_);
  // Code and reason are read under one lock, so they match, and they stay readable after the run
  // ends.
  return LoadFault{lastFaultCode_, lastFaultReason_};
}

void LoadWorkflow::setSub(const std::string& sub) {
  std::lock_guard lk(mu_);
  // Takes mu_ itself. Text set during a prompt is stored but stays hidden from GetStatus until the
  // wait is over.
  currentSub_ = sub;
}

}  // namespace crane
