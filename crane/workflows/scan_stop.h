// scan_stop.h: the stop signal of one scan run. Another task ends it; every
// wait inside the run watches it and returns its cancellation at once.
// Shared by pointer between the run and whoever may stop it; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "libcommon/error.h"

namespace crane {

class ScanStopSignal {
 public:
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  // Sleeps until `deadline` or the stop; true when stopped.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [this] { return stopped_; });
  }
  bool WaitFor(std::chrono::steady_clock::duration d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }
  // What a wait returns once the run is stopped.
  static common::Error Cancelled() {
    return common::Error("context canceled", common::ErrorKind::kCancelled);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace crane
