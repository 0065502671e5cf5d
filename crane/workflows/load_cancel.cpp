#include "crane/workflows/load_cancel.h"

#include <condition_variable>
#include <mutex>

namespace crane {

common::Error CancelledError() {
  return common::Error("context canceled", common::ErrorKind::kCancelled);
}

bool SleepUntilOrCancelled(const CancelToken& token, SteadyClock::time_point deadline) {
  // A private lock and condition: only the token's callback or the deadline wake it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return cv.wait_until(lk, token, deadline, [] { return false; }) || token.stop_requested();
}

ChildCancel::ChildCancel(const CancelToken& parent) {
  if (parent.stop_possible()) {
    link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent, std::function<void()>([src = src_]() mutable { src.request_stop(); }));
  }
}

ChildCancel::~ChildCancel() {
  link_.reset();  // unlinks from the parent before the source goes
}

}  // namespace crane
