// task_group.h: the relay's tasks (manager, listener, one reader and one
// writer per connection) and their count. Every change of the count is
// logged as "thread count=%d". The manager and the listener are threads of
// their own (Spawn); a connection's reader and writer run on an event loop
// and are counted with Enter and Exit. A task is counted in before it
// starts, so the count never touches 0 while a task is still being started.
// Safe to call from any thread; the destructor joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own, counted while it runs. An exception
  // out of `fn` is caught and logged with `name`. False (logged) when the
  // system has no thread to give.
  bool Spawn(const char* name, std::function<void()> fn);
  // Counts the calling task out before it returns, so that it can still log
  // after leaving the count. Only from inside a task of this group; once.
  void Leave();
  // Counts a task that runs on an event loop in and out.
  void Enter();
  void Exit();
  int64_t Count() const;
  // Waits until the count is 0 or `timeout` passed; returns the count.
  int64_t WaitIdle(std::chrono::milliseconds timeout);
  // Joins every thread; the tasks must be ending.
  void JoinAll();

 private:
  void adjust(int step);  // under mu_, logs the new count
  void reapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  int64_t count_ = 0;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace corvex
