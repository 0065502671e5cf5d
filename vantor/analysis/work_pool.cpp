#include "vantor/analysis/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::pool_detail {

namespace {

// Yields before a thread sleeps: the growth's layers come a fraction of a
// millisecond apart, and a worker woken from sleep would come too late.
constexpr int kSpins = 4000;
constexpr int kMaxWorkers = 255;

// One call in progress, on its caller's stack.
struct Job {
  ItemFn fn = nullptr;
  void* ctx = nullptr;
  size_t count = 0, grab = 1;
  int maxThreads = 1;
  std::atomic<size_t> next{0};
  std::atomic<int> inside{0};  // workers at its items; changed under the pool's lock
  int joined = 1;              // under the lock: slots handed out, the caller's 0 first
  bool waiting = false;        // under the lock: the caller sleeps until inside is 0
};

void workOn(Job& j, int slot) {
  for (;;) {
    const size_t b = j.next.fetch_add(j.grab, std::memory_order_relaxed);
    if (b >= j.count) return;
    const size_t e = std::min(b + j.grab, j.count);
    for (size_t k = b; k < e; ++k) j.fn(j.ctx, k, slot);
  }
}

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      epoch_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void run(Job& j) {
    {
      std::lock_guard lk(mu_);
      startWorkers(j.maxThreads - 1);
      jobs_.push_back(&j);
      epoch_.fetch_add(1, std::memory_order_release);
      if (sleepers_ > 0) wake_.notify_all();
    }
    workOn(j, 0);
    {
      std::lock_guard lk(mu_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &j));
    }
    // No item is left to take: wait for those other threads are at.
    for (int s = 0; s < kSpins && j.inside.load(std::memory_order_acquire) != 0; ++s) {
      std::this_thread::yield();
    }
    if (j.inside.load(std::memory_order_acquire) == 0) return;
    std::unique_lock lk(mu_);
    j.waiting = true;
    done_.wait(lk, [&] { return j.inside.load(std::memory_order_acquire) == 0; });
  }

 private:
  void startWorkers(int wanted) {
    wanted = std::min(wanted, kMaxWorkers);
    while (int(workers_.size()) < wanted) workers_.emplace_back([this] { loop(); });
  }

  // The newest job with an item left and a slot free (nested calls first:
  // their callers hold up the calls around them).
  Job* pick(int& slot) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      Job* j = *it;
      if (j->joined >= j->maxThreads || j->next.load(std::memory_order_relaxed) >= j->count) {
        continue;
      }
      slot = j->joined++;
      j->inside.fetch_add(1, std::memory_order_relaxed);
      return j;
    }
    return nullptr;
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (stop_) return;
      int slot = 0;
      if (Job* j = pick(slot)) {
        lk.unlock();
        workOn(*j, slot);
        lk.lock();
        // The job's caller may return as soon as inside is 0: the last touch.
        const bool wake = j->waiting;
        j->inside.fetch_sub(1, std::memory_order_release);
        if (wake) done_.notify_all();
        continue;
      }
      const uint64_t seen = epoch_.load(std::memory_order_acquire);
      lk.unlock();
      for (int s = 0; s < kSpins && epoch_.load(std::memory_order_acquire) == seen; ++s) {
        std::this_thread::yield();
      }
      lk.lock();
      if (epoch_.load(std::memory_order_acquire) != seen) continue;
      ++sleepers_;
      wake_.wait(lk, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
      --sleepers_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // workers: a job came or the pool stops
  std::condition_variable done_;  // callers: their last worker left
  std::atomic<uint64_t> epoch_{0};  // counts jobs published; changed under mu_
  std::vector<Job*> jobs_;          // under mu_
  int sleepers_ = 0;                // under mu_
  bool stop_ = false;               // under mu_
  std::vector<std::thread> workers_;  // under mu_; joined by the destructor
};

Pool& sharedPool() {
  static Pool pool;
  return pool;
}

}  // namespace

void RunShared(int threads, size_t count, size_t grab, ItemFn fn, void* ctx) {
  Job j;
  j.fn = fn;
  j.ctx = ctx;
  j.count = count;
  j.grab = std::max<size_t>(grab, 1);
  j.maxThreads = int(std::min<size_t>(size_t(threads), count));
  sharedPool().run(j);
}

}  // namespace vantor::pool_detail
