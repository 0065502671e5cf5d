// event_poll.h: one set of descriptors a thread waits on (an epoll set),
// with a wake-up that another thread rings to end the wait early.
//
// The set only watches: the descriptors stay the caller's to read, write and
// close (remove one before closing it). Add, Modify, Remove and Wake may be
// called from any thread, also while another thread waits; Wait is meant for
// one thread at a time (a wake ends the one wait running, or the next one).
// Failures come back as io.h's values.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "libcommon/error.h"
#include "libcommon/platform/io.h"

namespace common::platform {

enum class Interest {
  kRead,  // data, or the other end's close
  kWrite,
  kReadWrite,
};

// One descriptor that Wait found ready.
struct ReadyFd {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool hangup = false;  // the other end closed (either direction)
  bool error = false;   // a pending error on the descriptor
};

// What one Wait did: `ready` entries filled in, and whether the wake-up was
// rung (it is reset by the wait that reports it).
struct PollWait {
  IoState state = IoState::kDone;  // kInterrupted: a signal cut the wait short
  size_t ready = 0;
  bool woken = false;
  SysError error;
  bool done() const { return state == IoState::kDone; }
};

class EventPoll {
 public:
  // A new empty set with its wake-up; the error says "event poll: <reason>".
  static Result<EventPoll> Open();
  ~EventPoll();
  EventPoll(EventPoll&& other) noexcept;
  EventPoll& operator=(EventPoll&& other) noexcept;
  EventPoll(const EventPoll&) = delete;
  EventPoll& operator=(const EventPoll&) = delete;

  std::optional<SysError> Add(int fd, Interest interest = Interest::kRead);
  std::optional<SysError> Modify(int fd, Interest interest);
  std::optional<SysError> Remove(int fd);

  // Waits up to `timeout` (negative: without end) until a descriptor of the
  // set is ready or the wake-up is rung; fills at most `ready.size()` entries.
  PollWait Wait(std::span<ReadyFd> ready, std::chrono::milliseconds timeout);
  // Ends the wait running now, or else the next one.
  std::optional<SysError> Wake();

 private:
  EventPoll(int ep, int wake) : ep_(ep), wake_(wake) {}
  void closeAll();

  int ep_ = -1;
  int wake_ = -1;
};

}  // namespace common::platform
