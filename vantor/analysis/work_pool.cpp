#include "vantor/analysis/work_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::pool_detail {

namespace {

// How long a thread spins before it sleeps: the growth's layers come a
// fraction of a millisecond apart, and a worker woken from sleep would come
// too late; longer spins only burn what other programs could use.
constexpr auto kSpinTime = std::chrono::microseconds(200);
constexpr int kMaxWorkers = 255;
constexpr int kRecords = 64;  // calls in progress at once; more run on their callers alone

// A call's state in one word, so that joining it is one compare-and-swap:
// the record's use (generation), whether it still takes threads, the slots
// handed out and the workers at its items.
constexpr uint64_t kInsideMask = 0xFFFF;
constexpr int kJoinedShift = 16;
constexpr uint64_t kJoinedMask = uint64_t(0x7FFF) << kJoinedShift;
constexpr uint64_t kOpen = uint64_t(1) << 31;
constexpr int kGenShift = 32;

// A call in progress. The records belong to the pool and live as long as
// it, so a worker may read a record's word at any time; the rest is the
// call's, and is read only by a worker that joined the call.
struct alignas(64) Record {
  std::atomic<uint64_t> state{0};
  std::atomic<bool> busy{false};  // claimed by a caller
  std::atomic<int> maxThreads{1};
  uint32_t gen = 0;  // the claiming caller's
  ItemFn fn = nullptr;
  void* ctx = nullptr;
  size_t count = 0, grab = 1;
  std::atomic<size_t> next{0};
};

// Spins until ready() holds or the spin time is up; false then.
template <typename P>
bool spinUntil(P ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    std::this_thread::yield();
    if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void workOn(Record& r, int slot) {
  for (;;) {
    const size_t b = r.next.fetch_add(r.grab, std::memory_order_relaxed);
    if (b >= r.count) return;
    const size_t e = std::min(b + r.grab, r.count);
    for (size_t k = b; k < e; ++k) r.fn(r.ctx, k, slot);
  }
}

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    std::vector<std::thread> workers;
    {
      // Joined outside the lock: an item still running may start a call.
      std::lock_guard lk(startMu_);
      stop_.store(true, std::memory_order_seq_cst);
      workers.swap(workers_);
    }
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.notify_all();
    for (std::thread& t : workers) t.join();
  }

  void run(int threads, size_t count, size_t grab, ItemFn fn, void* ctx) {
    Record* r = claim();
    if (r == nullptr) {  // too many calls at once: this one alone
      for (size_t k = 0; k < count; ++k) fn(ctx, k, 0);
      return;
    }
    startWorkers(threads - 1);
    r->fn = fn;
    r->ctx = ctx;
    r->count = count;
    r->grab = std::max<size_t>(grab, 1);
    r->next.store(0, std::memory_order_relaxed);
    r->maxThreads.store(threads, std::memory_order_relaxed);
    r->gen = (r->gen + 1) & 0xFFFFFFFFu;
    r->state.store((uint64_t(r->gen) << kGenShift) | kOpen | (uint64_t(1) << kJoinedShift),
                   std::memory_order_release);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) epoch_.notify_all();
    // An item that throws (out of memory) on the caller: no item is taken
    // after it, and the call still waits for the workers before it goes on.
    std::exception_ptr thrown;
    try {
      workOn(*r, 0);
    } catch (...) {
      thrown = std::current_exception();
      r->next.store(r->count, std::memory_order_relaxed);
    }
    // No item is left to take: wait for those other threads are at.
    uint64_t st = r->state.fetch_and(~kOpen, std::memory_order_acq_rel) & ~kOpen;
    if ((st & kInsideMask) != 0) {
      spinUntil([&] {
        st = r->state.load(std::memory_order_acquire);
        return (st & kInsideMask) == 0;
      });
    }
    while ((st & kInsideMask) != 0) {
      r->state.wait(st, std::memory_order_acquire);
      st = r->state.load(std::memory_order_acquire);
    }
    r->busy.store(false, std::memory_order_release);
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  Record* claim() {
    for (Record& r : records_) {
      if (!r.busy.load(std::memory_order_relaxed) &&
          !r.busy.exchange(true, std::memory_order_acquire)) {
        return &r;
      }
    }
    return nullptr;
  }

  void startWorkers(int wanted) {
    wanted = std::min(wanted, kMaxWorkers);
    if (started_.load(std::memory_order_acquire) >= wanted) return;
    std::lock_guard lk(startMu_);
    if (stop_.load(std::memory_order_relaxed)) return;
    while (int(workers_.size()) < wanted) workers_.emplace_back([this] { loop(); });
    started_.store(int(workers_.size()), std::memory_order_release);
  }

  // Joins a call that still takes threads, works on it and leaves; false
  // when there was none.
  bool joinOne() {
    for (Record& r : records_) {
      // Acquire: a word of this use comes with the use's thread bound.
      uint64_t st = r.state.load(std::memory_order_acquire);
      for (;;) {
        if (!(st & kOpen)) break;
        const int joined = int((st & kJoinedMask) >> kJoinedShift);
        if (joined >= r.maxThreads.load(std::memory_order_relaxed)) break;
        const uint64_t want = st + (uint64_t(1) << kJoinedShift) + 1;
        if (!r.state.compare_exchange_weak(st, want, std::memory_order_acquire,
                                           std::memory_order_acquire)) {
          continue;
        }
        workOn(r, joined);
        // The call's caller may reuse the record once no worker is inside:
        // only the word is touched after this.
        const uint64_t before = r.state.fetch_sub(1, std::memory_order_release);
        if ((before & kInsideMask) == 1 && !(before & kOpen)) r.state.notify_all();
        return true;
      }
    }
    return false;
  }

  void loop() {
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return;
      const uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      if (joinOne()) continue;
      if (spinUntil([&] { return epoch_.load(std::memory_order_acquire) != seen; })) continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen)
        epoch_.wait(seen, std::memory_order_seq_cst);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  Record records_[kRecords];
  std::atomic<uint32_t> epoch_{0};  // counts calls published
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::mutex startMu_;
  std::vector<std::thread> workers_;  // under startMu_; joined by the destructor
};

Pool& sharedPool() {
  static Pool pool;
  return pool;
}

}  // namespace

void RunShared(int threads, size_t count, size_t grab, ItemFn fn, void* ctx) {
  const int bound = int(std::min<size_t>(size_t(std::min(threads, kMaxWorkers + 1)), count));
  sharedPool().run(bound, count, grab, fn, ctx);
}

}  // namespace vantor::pool_detail
