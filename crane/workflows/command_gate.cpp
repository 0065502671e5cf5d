/*
 * Serialises commands and the stop on one non-recursive mutex, so a command that calls Send, Stop
 * or Stopped on its own gate would deadlock.
 */
#include "crane/workflows/command_gate.h"

namespace crane {

common::Status CommandGate::Send(const std::function<common::Status()>& command) {
  std::lock_guard lk(mu_);
  if (stopped_) return common::Error("context canceled", common::ErrorKind::kCancelled);
  return command();
}

bool CommandGate::Stop() {
  stopRequested_ = true;
  std::lock_guard lk(mu_);
  const bool first = !stopped_;
  stopped_ = true;
  return first;
}

bool CommandGate::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace crane
