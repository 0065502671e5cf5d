// statemachine.h: the controller's one state for the whole program.
// Any state may follow any other; the callers decide. Every change is logged
// with its reason. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>

#include "libcommon/platform/clock.h"

namespace crane {

enum class State : int {
  INIT = 0,
  CONNECTING = 1,
  READY = 2,
  RUNNING = 3,
  PAUSED = 4,
  FAULT = 5,
};

// "INIT", "CONNECTING", ... or "UNKNOWN" for any other value.
const char* String(State s);

struct StateInfo {
  State state = State::INIT;
  std::chrono::steady_clock::duration since_change{};  // time since the last change
  std::string fault_reason;                            // empty unless in FAULT
};

class StateMachine {
 public:
  // Starts in INIT with an empty fault reason. The time since the last
  // change is read from `clock`, which must outlive the state machine.
  explicit StateMachine(const common::Clock& clock = common::SteadyClock());

  State GetState() const;
  StateInfo GetStateInfo() const;

  // Changes to `next` and logs "[StateMachine] Transition: ..."; returns false
  // (and logs nothing) when already in `next`. A change to FAULT stores the
  // reason; a change away from FAULT empties it.
  bool TransitionTo(State next, const std::string& reason);
  void SetFault(const std::string& reason);
  // Back to READY from any state.
  void ClearFault();

 private:
  const common::Clock& clock_;
  mutable std::shared_mutex mu_;
  State current_ = State::INIT;
  std::chrono::steady_clock::time_point last_changed_;
  std::string fault_reason_;
};

}  // namespace crane
