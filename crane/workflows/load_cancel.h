// load_cancel.h: cancellation of the long waits of a grab or a load run.
// A run owns a std::stop_source and hands its token to every wait; ending the
// source ends each wait at once with CancelledError(). A default-constructed
// token never fires (remote and console grabs pass one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "libcommon/error.h"

namespace crane {

using CancelToken = std::stop_token;
using SteadyClock = std::chrono::steady_clock;

// The error a cancelled wait returns: "context canceled", kind kCancelled.
common::Error CancelledError();

// Sleeps until `deadline` or until the token fires; true when it fired.
bool SleepUntilOrCancelled(const CancelToken& token, SteadyClock::time_point deadline);

// A cancel source that also fires when a parent token fires. The link to the
// parent ends with this object, so parents never collect stale children.
class ChildCancel {
 public:
  explicit ChildCancel(const CancelToken& parent);
  ~ChildCancel();
  ChildCancel(const ChildCancel&) = delete;
  ChildCancel& operator=(const ChildCancel&) = delete;

  CancelToken Token() const { return src_.get_token(); }
  void Cancel() { src_.request_stop(); }

 private:
  std::stop_source src_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace crane
