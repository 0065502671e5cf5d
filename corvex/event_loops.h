// event_loops.h: the relay's network threads. A fixed number of loops, each
// one thread running its own Asio context, however many clients there are.
// Every connection lives on one loop for good: its reads, its writes and the
// closing of its socket all run on that loop's thread, so handing a
// connection work wakes that one thread and no other.
//
// Work handed to a loop from other threads goes either through Asio (a post
// always wakes the loop) or through Defer, which wakes it only when it is
// asleep: a loop that is working or looking for work finds deferred work on
// its next turn, so a busy stream costs its receivers' loops no wake-up
// (a system call on the sending thread, a thread wake-up) per chunk.
//
// Pick, Defer and Stop may be called from any thread. Stop (also done by the
// destructor) ends every loop and joins its thread; handlers and deferred
// work still queued are destroyed without running.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return ctx_; }
  // Connections living on this loop; for spreading new ones evenly.
  std::atomic<int>& connections() { return connections_; }

  void Start();
  void Stop();

  // Runs `fn` on the loop's thread soon, after what is queued before it.
  void Defer(std::function<void()> fn);

  // How long a loop that ran out of work looks for more before it sleeps.
  static constexpr std::chrono::microseconds kSpin{50};

 private:
  void runSpinning();
  // Runs the work deferred so far; how many pieces ran.
  size_t runDeferred();
  bool hasDeferred();

  std::atomic<int> connections_{0};  // before ctx_: its handlers' clients count out
  std::mutex deferred_mu_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> running_;  // the loop's own
  std::atomic<bool> any_deferred_{false};  // a hint; deferred_ under the lock decides
  std::atomic<bool> asleep_{false};        // set while the loop waits in the system
  asio::io_context ctx_{1};          // one thread per context
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class EventLoops {
 public:
  static constexpr size_t kMaxLoops = 16;
  static constexpr size_t kLoopDescriptors = 3;  // epoll, wake-up, timer
  // `count` 0: one loop per processor, at least 2 and at most kMaxLoops,
  // and fewer under a low descriptor limit (which connections need).
  explicit EventLoops(size_t count = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop with the fewest connections, for a new one.
  EventLoop& Pick();
  size_t size() const { return loops_.size(); }
  void Stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

}  // namespace corvex
