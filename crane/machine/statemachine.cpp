/*
 * Holds the current state, the time it was entered and the fault reason behind a reader-writer
 * lock. SetFault and ClearFault go through TransitionTo, the one place where the state changes.
 */
#include "crane/machine/statemachine.h"

#include <mutex>

#include "libcommon/logger.h"

namespace crane {

const char* String(State s) {
  switch (s) {
    case State::INIT:
      return "INIT";
    case State::CONNECTING:
      return "CONNECTING";
    case State::READY:
      return "READY";
    case State::RUNNING:
      return "RUNNING";
    case State::PAUSED:
      return "PAUSED";
    case State::FAULT:
      return "FAULT";
  }
  return "UNKNOWN";
}

StateMachine::StateMachine(const common::Clock& clock)
    : clock_(clock), last_changed_(clock.Now()) {}

State StateMachine::GetState() const {
  std::shared_lock lock(mu_);
  return current_;
}

StateInfo StateMachine::GetStateInfo() const {
  // One lock covers all three values, so a fault reason is never paired with another state.
  std::shared_lock lock(mu_);
  return StateInfo{current_, clock_.Now() - last_changed_, fault_reason_};
}

bool StateMachine::TransitionTo(State next, const std::string& reason) {
  State old;
  {
    std::unique_lock lock(mu_);
    // A repeated fault changes nothing: after SetFault("a"), SetFault("b") keeps "a" and the
    // original time.
    if (next == current_) return false;
    old = current_;
    current_ = next;
    last_changed_ = clock_.Now();
    if (next == State::FAULT) {
      fault_reason_ = reason;
    } else if (old == State::FAULT) {
      // Reasons for other states are only logged, never stored.
      fault_reason_.clear();
    }
  }
  // Logged without the lock so a slow sink never holds up the state readers.
  common::Logf("[StateMachine] Transition: %s -> %s (Reason: %s)", String(old), String(next),
               reason.c_str());
  return true;
}

void StateMachine::SetFault(const std::string& reason) {
  TransitionTo(State::FAULT, reason);
}

void StateMachine::ClearFault() {
  TransitionTo(State::READY, "Fault cleared by user/system");
}

}  // namespace crane
