/*
 * Provides a clock that follows real steady time and one that moves only when advanced. Both sleep
 * in a condition variable wait that a stop token can end; the manual clock's mutex guards its time
 * and its sleeper count.
 */
#include "libcommon/platform/clock.h"

namespace common {

namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Only the stop token can end this wait early.
    (void)cv.wait_until(lk, stop, deadline, [] { return false; });
    // A stop requested by now gives false even if the deadline has passed as well; ManualClock
    // returns true in that case.
    return !stop.stop_requested();
  }
};

}  // namespace

const Clock& SteadyClock() {
  static const Steady clock;
  return clock;
}

ManualClock::ManualClock() : now_(time_point{} + std::chrono::hours(1000)) {}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(time_point deadline, std::stop_token stop) const {
  std::unique_lock lk(mu_);
  // Counted under the lock that the wait releases, so whoever sees the count also knows that a
  // later Advance reaches this sleeper.
  ++sleepers_;
  const bool reached = cv_.wait(lk, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  return reached;
}

void ManualClock::Advance(duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace common
