#include "corvex/event_loops.h"

#include <pthread.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "libcommon/logger.h"
#include "libcommon/platform/os.h"

namespace corvex {

EventLoop::EventLoop() : work_(asio::make_work_guard(ctx_)) {
  // Asio opens a loop's descriptors with its first socket or timer; opening
  // them now keeps the idle relay's descriptor count what it is under load.
  asio::steady_timer open_reactor(ctx_);
}

EventLoop::~EventLoop() {
  Stop();
}

void EventLoop::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "relay-io");  // for ps and debuggers
    for (;;) {
      try {
        runSpinning();
        return;
      } catch (const std::exception& e) {
        // A handler that throws loses its own work only; the loop goes on.
        common::Logf("relay-io: %s", e.what());
      }
    }
  });
}

void EventLoop::runSpinning() {
  // While a stream flows the next piece of work is microseconds away:
  // looking for it awake for a moment spares a thread wake-up per chunk,
  // and the work posted meanwhile needs no wake-up either. An idle loop
  // sleeps in the system until it has work.
  auto last_work = std::chrono::steady_clock::now();
  while (!ctx_.stopped()) {
    // One handler at a time, each followed by the work deferred meanwhile:
    // a writer handed over while a handler ran goes next, not behind
    // everything else that is ready (a receiver's queue could fill up
    // while its writer waits its turn).
    size_t ran = runDeferred();
    while (ctx_.poll_one() > 0) ran += 1 + runDeferred();
    if (ran > 0) {
      last_work = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - last_work < kSpin) {
      std::this_thread::yield();
      continue;
    }
    // Work deferred after this store finds the loop asleep and wakes it;
    // work deferred before it is seen here.
    asleep_.store(true);
    if (!hasDeferred()) ctx_.run_one();
    asleep_.store(false);
    last_work = std::chrono::steady_clock::now();
  }
}

void EventLoop::Defer(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(deferred_mu_);
    deferred_.push_back(std::move(fn));
    any_deferred_.store(true, std::memory_order_relaxed);
  }
  if (asleep_.exchange(false)) asio::post(ctx_, [] {});  // the wake-up: run_one returns
}

bool EventLoop::hasDeferred() {
  std::lock_guard<std::mutex> lk(deferred_mu_);
  return !deferred_.empty();
}

size_t EventLoop::runDeferred() {
  // Looked at after every handler: most of the time there is nothing, and
  // finding that out takes no lock. Work deferred from another thread just
  // now is found on the next look.
  if (!any_deferred_.load(std::memory_order_relaxed)) return 0;
  {
    std::lock_guard<std::mutex> lk(deferred_mu_);
    any_deferred_.store(false, std::memory_order_relaxed);
    if (deferred_.empty()) return 0;
    running_.swap(deferred_);
  }
  const size_t n = running_.size();
  for (auto& fn : running_) {
    try {
      fn();
    } catch (const std::exception& e) {
      common::Logf("relay-io: %s", e.what());  // that piece of work only; the rest goes on
    }
  }
  running_.clear();
  return n;
}

void EventLoop::Stop() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lk(deferred_mu_);
    left.swap(deferred_);
  }
  running_.clear();
  // `left` lets go of its clients here, outside the lock.
}

EventLoops::EventLoops(size_t count) {
  if (count == 0) {
    count = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, kMaxLoops);
    // The loops' own descriptors take at most a quarter of what the process
    // may open; the rest is for connections.
    if (const size_t limit = common::OpenFileLimit(); limit > 0) {
      count = std::clamp<size_t>(limit / 4 / kLoopDescriptors, 1, count);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
    loops_.back()->Start();
  }
}

EventLoops::~EventLoops() {
  Stop();
}

EventLoop& EventLoops::Pick() {
  EventLoop* best = loops_.front().get();
  for (auto& l : loops_) {
    if (l->connections().load(std::memory_order_relaxed) <
        best->connections().load(std::memory_order_relaxed)) {
      best = l.get();
    }
  }
  return *best;
}

void EventLoops::Stop() {
  for (auto& l : loops_) l->Stop();
}

}  // namespace corvex
