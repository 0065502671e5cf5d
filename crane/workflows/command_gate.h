// command_gate.h: CommandGate, the one gate between a run's PLC commands and
// its abort. The run sends each command (a move with all its writes, a grab
// start with its two writes, one register write) through Send; the abort
// calls Stop first. Stop waits for a command in flight and marks the run
// stopped, so once it returns nothing of the run reaches the PLC and the
// abort's own stop writes are the last word.
//
// One per run, shared by pointer between the run and whoever may abort it;
// any thread. The command runs under the gate's lock: it must take no lock
// that an abort holds while it stops the gate.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "libcommon/error.h"

namespace crane {

class CommandGate {
 public:
  // Runs `command` unless the run is stopped; a stopped run gets the
  // cancellation ("context canceled") and nothing is sent.
  common::Status Send(const std::function<common::Status()>& command);
  // Marks the run stopped once a command in flight has ended. True for the
  // call that stopped it.
  bool Stop();
  bool Stopped() const;
  // True from the moment a Stop has begun, also while it waits.
  bool StopRequested() const { return stopRequested_.load(); }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace crane
