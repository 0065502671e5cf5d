#include "vantor/analysis/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "libcommon/testing/wait_until.h"
#include "vantor/analysis/parallel.h"

namespace vantor {
namespace {

int allThreads() {
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Threads of this process, as the kernel lists them.
int processThreads() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Runs one call and checks that every item ran once, with a slot below the
// call's thread bound that no other item held at the same time.
void checkCall(int threads, size_t count, size_t grab) {
  std::vector<std::atomic<int>> runs(count);
  const size_t slots = std::max<size_t>(1, std::min<size_t>(size_t(threads), count));
  std::vector<std::atomic<int>> busy(slots);
  std::atomic<int> badSlot{0}, shared{0};
  RunShared(threads, count, grab, [&](size_t k, int slot) {
    if (slot < 0 || size_t(slot) >= slots) {
      badSlot.fetch_add(1);
      return;
    }
    if (busy[slot].fetch_add(1) != 0) shared.fetch_add(1);
    runs[k].fetch_add(1);
    busy[slot].fetch_sub(1);
  });
  EXPECT_EQ(badSlot.load(), 0);
  EXPECT_EQ(shared.load(), 0) << "a slot was held by two items at once";
  for (size_t k = 0; k < count; ++k) ASSERT_EQ(runs[k].load(), 1) << "item " << k;
}

TEST(WorkPool, EveryItemOnceWithASlotOfItsOwn) {
  struct Case {
    size_t count, grab;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 3}, {1000, 1}, {1000, 64}, {100000, 7}};
  for (int threads : {1, 2, 7, allThreads()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << c.count << " items");
      checkCall(threads, c.count, c.grab);
    }
  }
}

TEST(WorkPool, OneThreadStartsNothing) {
  const int before = processThreads();
  ASSERT_GT(before, 0);
  std::atomic<int> sum{0};
  RunShared(1, 1000, 1, [&](size_t k, int) { sum += int(k); });
  ParallelSlices(1, 1000000, [&](size_t, size_t, int) { ++sum; });
  RunShared(allThreads(), 1, 1, [&](size_t, int) { ++sum; });  // one item: the caller alone
  EXPECT_EQ(processThreads(), before);
  EXPECT_EQ(sum.load(), 999 * 1000 / 2 + 2);
}

// Items that start calls of their own, down two levels, while the pool is
// shared: no call waits for a worker, so none can hang.
TEST(WorkPool, NestedCallsFinish) {
  for (int threads : {2, 7, allThreads()}) {
    std::atomic<int64_t> total{0};
    RunShared(threads, 16, 1, [&](size_t, int) {
      RunShared(threads, 16, 1, [&](size_t, int) {
        RunShared(threads, 64, 4, [&](size_t k, int) { total += int64_t(k); });
      });
    });
    EXPECT_EQ(total.load(), 16 * 16 * (63 * 64 / 2)) << threads << " threads";
    // Side by side, each side a call of all threads.
    std::atomic<int64_t> a{0}, b{0};
    RunBoth(
        threads, [&] { RunShared(threads, 1000, 1, [&](size_t k, int) { a += int64_t(k); }); },
        [&] {
          ParallelSlices(
              threads, 1 << 20, [&](size_t s, size_t e, int) { b += int64_t(e - s); }, 1);
        });
    EXPECT_EQ(a.load(), 999 * 1000 / 2);
    EXPECT_EQ(b.load(), 1 << 20);
  }
}

TEST(WorkPool, SeveralCallersAtOnce) {
  const int threads = allThreads();
  constexpr int kCallers = 4, kCalls = 200;
  std::vector<int64_t> got(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kCalls; ++i) {
          std::vector<int64_t> part(size_t(threads), 0);  // one per slot
          RunShared(threads, 500, 2, [&](size_t k, int slot) { part[slot] += int64_t(k); });
          for (int64_t x : part) got[c] += x;
        }
      });
    }
  }
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(got[c], int64_t(kCalls) * (499 * 500 / 2)) << c;
}

// An item that throws on the caller (out of memory, say): the call stops
// handing out items, waits for those under way and passes the exception on.
// The caller throws once a worker is at an item, which holds until then.
TEST(WorkPool, ThrowOnTheCallerWaitsForTheOthers) {
  const int threads = std::max(2, allThreads());
  // The first throw of a process reads the unwind tables: slow enough to
  // hide a call that returns too early.
  try {
    throw std::runtime_error("warm up");
  } catch (const std::exception&) {
  }
  std::atomic<int> running{0};
  std::atomic<bool> callerIn{false}, gateTimedOut{false};
  auto call = [&] {
    RunShared(threads, 10000, 1, [&](size_t, int slot) {
      running.fetch_add(1);
      if (slot == 0) {
        if (!common::testing::WaitUntil([&] { return running.load() >= 2; })) gateTimedOut = true;
        const bool first = !callerIn.exchange(true);
        running.fetch_sub(1);
        if (first) throw std::runtime_error("out of memory");
        return;
      }
      if (!common::testing::WaitUntil([&] { return callerIn.load(); })) gateTimedOut = true;
      running.fetch_sub(1);
    });
  };
  EXPECT_THROW(call(), std::runtime_error);
  EXPECT_FALSE(gateTimedOut.load());
  EXPECT_EQ(running.load(), 0) << "an item was still running when the call returned";
  checkCall(threads, 1000, 1);  // the pool still works
}

}  // namespace
}  // namespace vantor
