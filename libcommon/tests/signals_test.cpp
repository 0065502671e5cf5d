#include "libcommon/platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<SignalQueue> NewQueue(size_t capacity) {
  auto q = SignalQueue::Create(capacity);
  EXPECT_TRUE(q.ok());
  return q.ok() ? std::move(*q) : nullptr;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(SignalQueueTest, PushedValuesKeepOrderUpToCapacityAndShowOnTheDescriptor) {
  auto q = NewQueue(2);
  ASSERT_TRUE(q);
  EXPECT_FALSE(Readable(q->fd()));
  EXPECT_TRUE(q->TryPush(ExitSignal::kHangup));
  EXPECT_TRUE(q->TryPush(ExitSignal::kInterrupt));
  EXPECT_FALSE(q->TryPush(ExitSignal::kTerminate));  // full: dropped
  EXPECT_TRUE(Readable(q->fd()));
  EXPECT_EQ(q->TryPop(), ExitSignal::kHangup);
  EXPECT_TRUE(q->TryPush(ExitSignal::kTerminate));  // a slot again
  EXPECT_EQ(q->Pop(1s), ExitSignal::kInterrupt);
  EXPECT_EQ(q->Pop(1s), ExitSignal::kTerminate);
  EXPECT_FALSE(Readable(q->fd()));
  EXPECT_EQ(q->Pop(10ms), std::nullopt);
}

TEST(SignalQueueTest, PopWakesOnAPushFromAnotherTaskAndNotAfterClose) {
  auto q = NewQueue(2);
  ASSERT_TRUE(q);
  std::thread pusher([&] { EXPECT_TRUE(q->TryPush(ExitSignal::kTerminate)); });
  EXPECT_EQ(q->Pop(60s), ExitSignal::kTerminate);
  pusher.join();

  q->Close();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(q->TryPush(ExitSignal::kInterrupt));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q->Pop(60s), std::nullopt);  // closed and empty: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SignalQueueTest, Names) {
  EXPECT_STREQ(ExitSignalName(ExitSignal::kInterrupt), "interrupt");
  EXPECT_STREQ(ExitSignalName(ExitSignal::kTerminate), "terminated");
  EXPECT_STREQ(ExitSignalName(ExitSignal::kHangup), "hangup");
}

// The signals of the system, in a child that runs only this test (a signal
// mask is process-wide in effect, so it needs a process without other tasks).
// The child exits 0 only when every step held.
int WatchedSignalsArriveAsValues() {
  auto created = SignalQueue::Create(2);
  if (!created.ok()) return 10;
  SignalQueue& q = **created;
  if (!q.Watch({ExitSignal::kHangup, ExitSignal::kTerminate}).ok()) return 11;
  if (q.Watch({ExitSignal::kInterrupt}).ok()) return 12;  // once per queue
  if (!q.TryPush(ExitSignal::kInterrupt)) return 13;
  // Process-directed, as a terminal or kill(1) sends them.
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGPIPE);  // ignored: the process lives on
  if (!Readable(q.fd())) return 14;
  // The system's notification comes first, then the pushed value.
  if (q.Pop(10s) != ExitSignal::kHangup) return 15;
  std::thread other([] { ::kill(::getpid(), SIGTERM); });
  other.join();
  if (q.Pop(10s) != ExitSignal::kTerminate) return 16;
  if (q.Pop(10s) != ExitSignal::kInterrupt) return 17;
  if (q.Pop(20ms) != std::nullopt) return 18;
  return 0;
}

TEST(SignalQueueDeathTest, WatchedSignalsArriveAsValuesAndBrokenPipeIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(WatchedSignalsArriveAsValues()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common
