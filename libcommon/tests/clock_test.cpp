/*
 * Tests the sleeping clocks: the manual one, whose time moves only by Advance, and the real steady
 * one. Each sleep reports true when its deadline came and false when a stop token ended it. The
 * manual tests sleep in a second thread and use Sleepers() to learn when it has really gone to
 * sleep.
 */
#include "libcommon/platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

// Waits (really) until `pred` holds; a test's guard, not its timing.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ManualClockTest, StandsStillAndWakesASleeperOnlyPastItsDeadline) {
  ManualClock clock;
  const Clock::time_point t0 = clock.Now();
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_GT(t0, Clock::time_point{});

  // -1 stands for still asleep, 1 for deadline reached, 0 for stopped.
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.SleepFor(10s, std::stop_token{}) ? 1 : 0; });
  // Without this wait the clock could advance first; the sleeper would then count its 10 s from t0
  // + 9 s, and the last 1 s would not wake it.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1);  // still before its deadline
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Now() - t0, 10s);
}

TEST(ManualClockTest, StopEndsTheSleepEarly) {
  ManualClock clock;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.SleepFor(1h, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(SteadyClockTest, SleepsUntilTheDeadlineUnlessStopped) {
  const Clock& clock = SteadyClock();
  const auto start = clock.Now();
  EXPECT_TRUE(clock.SleepFor(5ms, std::stop_token{}));
  EXPECT_GE(clock.Now() - start, 5ms);

  std::stop_source stop;
  // The stop may come before or during the sleep; either way SleepFor must return false.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(clock.SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace common
