/*
 * Runs named threads and keeps a count of running tasks, which is separate from the set of threads
 * still to be joined. Under mu_, Spawn counts a task in and stores its thread; the ending task
 * counts itself out and queues its key, and a later Spawn or JoinAll joins it.
 */
#include "corvex/task_group.h"

#include <pthread.h>

#include <exception>

#include "libcommon/logger.h"

namespace corvex {
namespace {

thread_local bool left_early = false;  // this task called Leave()

}  // namespace

TaskGroup::~TaskGroup() {
  JoinAll();
}

void TaskGroup::adjust(int step) {
  count_ += step;
  common::Logf("thread count=%lld", static_cast<long long>(count_));
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t key : finished_) {
    auto it = threads_.find(key);
    // JoinAll may have taken this thread out of the map before its task queued the key.
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

bool TaskGroup::Spawn(const char* name, std::function<void()> fn) {
  std::vector<std::thread> done;
  bool started = true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked(done);
    // mu_ is held until the thread is in the map, so even a task that ends at once cannot queue
    // its key earlier.
    adjust(+1);
    uint64_t key = next_++;
    try {
      threads_.emplace(key, std::thread([this, key, name, fn = std::move(fn)] {
                         pthread_setname_np(pthread_self(), name);  // for ps and debuggers
                         try {
                           fn();
                         } catch (const std::exception& e) {
                           common::Logf("%s: %s", name, e.what());
                         } catch (...) {
                           common::Logf("%s: unknown exception", name);
                         }
                         std::lock_guard<std::mutex> lk(mu_);
                         // After Leave took the count from 2 to 1, the end of the task must not
                         // take it to 0.
                         if (!left_early) adjust(-1);
                         finished_.push_back(key);
                         if (count_ == 0) idle_cv_.notify_all();
                       }));
    } catch (const std::exception& e) {
      common::Logf("start %s task: %s", name, e.what());
      adjust(-1);
      if (count_ == 0) idle_cv_.notify_all();
      started = false;
    }
  }
  for (auto& t : done) t.join();  // each has finished its work already
  return started;
}

void TaskGroup::Leave() {
  if (left_early) return;
  left_early = true;
  std::lock_guard<std::mutex> lk(mu_);
  adjust(-1);
  if (count_ == 0) idle_cv_.notify_all();
}

void TaskGroup::Enter() {
  std::lock_guard<std::mutex> lk(mu_);
  adjust(+1);
}

void TaskGroup::Exit() {
  std::lock_guard<std::mutex> lk(mu_);
  adjust(-1);
  if (count_ == 0) idle_cv_.notify_all();
}

int64_t TaskGroup::Count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return count_;
}

int64_t TaskGroup::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  idle_cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
  return count_;
}

void TaskGroup::JoinAll() {
  for (;;) {
    // Joined without mu_, which ending tasks need; the loop repeats for threads spawned meanwhile.
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [key, t] : all) t.join();
  }
}

}  // namespace corvex
