// signals.h: the operating system's exit notifications as values in a queue.
//
// Interrupt (Ctrl+C), terminate and hang-up (the operator's terminal closed)
// are never handled asynchronously: Watch blocks them and they are read from
// a signal descriptor by whoever waits on the queue, so no handler runs and
// no other task sees an interrupted call. The program's own exit requests
// (a quit command) go into the same queue with TryPush.
//
// Watch must run on the main task before any other task starts, so that
// every task inherits the block. Any task may push; one task waits (Pop) or
// polls fd() and then takes (TryPop).
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "libcommon/error.h"

namespace common {

enum class ExitSignal { kInterrupt, kTerminate, kHangup };

// "interrupt", "terminated", "hangup".
const char* ExitSignalName(ExitSignal sig);

// Broken connections are errors of the write, not a signal that ends the
// program: every program calls this once at start.
void IgnoreBrokenPipe();

// Ends the program the way `sig` ends it when nobody takes it (the default
// action, so the parent sees the signal), for a program that watched `sig`
// only to finish something first.
[[noreturn]] void EndBySignal(ExitSignal sig);

class SignalQueue {
 public:
  // An empty queue of at most `capacity` pushed values, not yet fed by the
  // operating system.
  static Result<std::unique_ptr<SignalQueue>> Create(size_t capacity);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // From now on `which` arrive here instead of ending the program; also
  // ignores SIGPIPE. Once per queue, on the main task (see above).
  Status Watch(std::initializer_list<ExitSignal> which);

  // False when full or closed (the caller decides whether to wait).
  bool TryPush(ExitSignal sig);
  // Waits up to `timeout`; a notification of the system comes before pushed
  // values. Nullopt on time-out, and at once when closed and empty.
  std::optional<ExitSignal> Pop(std::chrono::steady_clock::duration timeout);
  std::optional<ExitSignal> TryPop();
  // Later pushes fail; notifications stay blocked, so a late one is taken
  // by nobody and changes nothing. Does not wake a waiter.
  void Close();
  bool Closed() const;
  // Readable while a value or a notification is waiting (for poll()).
  int fd() const;

 private:
  struct Fds;
  explicit SignalQueue(size_t capacity, std::unique_ptr<Fds> fds);
  const size_t cap_;
  std::unique_ptr<Fds> fds_;
  std::atomic<size_t> pushed_{0};  // values in the pipe
  std::atomic<bool> closed_{false};
};

}  // namespace common
