/*
 * Checks that a full queue refuses a push at once, that items leave in push order, and that Close
 * ends a waiting Pop and refuses later pushes, yet leaves queued items to be taken.
 */
#include "libcommon/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace common {
namespace {

TEST(BoundedQueueTest, DropsWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, PopTimesOutAndCloseWakesWaiters) {
  BoundedQueue<int> q(4);
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(10)), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Close();
  });
  // A time-out also gives nullopt, so the elapsed time tells them apart: Close comes after about
  // 20 ms, the time-out after 10 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.Pop(std::chrono::seconds(10)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  t.join();
  EXPECT_FALSE(q.TryPush(1));
}

TEST(BoundedQueueTest, CloseLetsConsumersDrain) {
  BoundedQueue<std::string> q(4);
  ASSERT_TRUE(q.TryPush("a"));
  q.Close();
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(1)), "a");
  EXPECT_EQ(q.Pop(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace common
