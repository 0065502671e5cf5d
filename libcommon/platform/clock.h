// clock.h: the monotonic clock behind an interface, so that time-outs and
// periods can be tested without waiting for them.
//
// SteadyClock() is the real clock. ManualClock stands still until a test
// advances it; a task sleeping on it wakes when the clock passes its
// deadline or when its stop token is ended. Both are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace common {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits until `deadline`; false when `stop` ended the wait first.
  virtual bool SleepUntil(time_point deadline, std::stop_token stop) const = 0;
  bool SleepFor(duration d, std::stop_token stop) const { return SleepUntil(Now() + d, stop); }
};

// std::chrono::steady_clock.
const Clock& SteadyClock();

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point (not at steady_clock's epoch, so a
  // "never" of time_point{} stays in the past).
  ManualClock();

  time_point Now() const override;
  bool SleepUntil(time_point deadline, std::stop_token stop) const override;

  // Moves the clock on and wakes the sleepers whose deadline it passed.
  void Advance(duration d);
  // Tasks sleeping on this clock now (for a test to wait until a task waits).
  int Sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  time_point now_;
  mutable int sleepers_ = 0;
};

}  // namespace common
