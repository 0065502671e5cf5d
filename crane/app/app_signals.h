// app_signals.h: the interrupt (SIGINT), terminate (SIGTERM) and hang-up
// (SIGHUP: the operator's terminal closed) notifications of crane, delivered
// as signal values into the main task's exit-request queue by a watcher task
// (a full queue drops the notification). All three lead to the same orderly
// shutdown.
//
// BlockExitSignals must run on the main thread before any other thread
// starts, so that every thread inherits the block and only the watcher takes
// the three signals. It also ignores SIGPIPE.
#pragma once

#include <memory>
#include <thread>

#include "libcommon/bounded_queue.h"

namespace crane {

void BlockExitSignals();

// How crane names a signal in its log: "interrupt", "terminated", "hangup",
// else "signal N".
std::string SignalName(int sig);

class ExitSignalWatcher {
 public:
  explicit ExitSignalWatcher(std::shared_ptr<common::BoundedQueue<int>> queue);
  ~ExitSignalWatcher();  // stops the watcher task
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  std::jthread task_;
};

}  // namespace crane
