// wait_until.h: the test kit's one way to wait for something observable.
// Test code only.
#pragma once

#include <chrono>
#include <thread>

namespace common::testing {

// Long enough for a sanitizer build on a busy machine; a passing test never
// waits it out.
inline constexpr std::chrono::milliseconds kWaitDefault{10000};

// Polls `pred` every 2 ms until it holds or `timeout` has passed; true when
// it held (checked once more at the deadline).
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = kWaitDefault) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return static_cast<bool>(pred());
}

}  // namespace common::testing
