/*
 * Waits on many descriptors through epoll, with an eventfd in the same set that lets another
 * thread end the wait. Opening yields both descriptors or neither, and the object owns them until
 * it is destroyed or moved from. Registrations are level-triggered, so a condition that was not
 * handled, or did not fit the caller's array, shows up again in a later wait. The eventfd is
 * reported by a flag of its own and not as a ready entry.
 */
#include "libcommon/platform/event_poll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace common::platform {

namespace {

// Must be given the system call's result directly, since errno is read here.
std::optional<SysError> option(int rc) {
  if (rc == 0) return std::nullopt;
  return SysError(errno);
}

uint32_t EventsOf(Interest interest) {
  switch (interest) {
    case Interest::kRead:
      // EPOLLRDHUP has to be asked for, unlike EPOLLHUP and EPOLLERR, which epoll reports in any
      // case.
      return EPOLLIN | EPOLLRDHUP;
    case Interest::kWrite:
      return EPOLLOUT;
    case Interest::kReadWrite:
      return EPOLLIN | EPOLLRDHUP | EPOLLOUT;
  }
  return EPOLLIN | EPOLLRDHUP;
}

}  // namespace

Result<EventPoll> EventPoll::Open() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return SysError(errno).ToError("event poll");
  // Non-blocking, so neither the read in Wait nor the write in Wake can stall its thread.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(ep);
    return SysError(err).ToError("event poll");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int err = errno;
    ::close(wake);
    ::close(ep);
    return SysError(err).ToError("event poll");
  }
  return EventPoll(ep, wake);
}

EventPoll::~EventPoll() {
  closeAll();
}

// The source is left with -1 in both fields, so its destructor closes nothing.
EventPoll::EventPoll(EventPoll&& other) noexcept
    : ep_(std::exchange(other.ep_, -1)), wake_(std::exchange(other.wake_, -1)) {}

EventPoll& EventPoll::operator=(EventPoll&& other) noexcept {
  if (this != &other) {
    closeAll();
    ep_ = std::exchange(other.ep_, -1);
    wake_ = std::exchange(other.wake_, -1);
  }
  return *this;
}

void EventPoll::closeAll() {
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
  ep_ = wake_ = -1;
}

std::optional<SysError> EventPoll::Add(int fd, Interest interest) {
  epoll_event ev{};
  ev.events = EventsOf(interest);
  ev.data.fd = fd;
  return option(::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev));
}

std::optional<SysError> EventPoll::Modify(int fd, Interest interest) {
  epoll_event ev{};
  ev.events = EventsOf(interest);
  ev.data.fd = fd;
  return option(::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev));
}

std::optional<SysError> EventPoll::Remove(int fd) {
  return option(::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr));
}

PollWait EventPoll::Wait(std::span<ReadyFd> ready, std::chrono::milliseconds timeout) {
  PollWait out;
  // One more slot than asked for, so the wake-up never takes a caller's.
  const size_t cap = std::min<size_t>(ready.size(), 1024) + 1;
  std::vector<epoll_event> evs(cap);
  // Negative timeouts become -1, a wait without end. Long ones are cut to 2^30 ms, about 12 days,
  // so that the value fits an int.
  const int ms = timeout.count() < 0
                     ? -1
                     : static_cast<int>(std::min<int64_t>(timeout.count(), int64_t{1} << 30));
  const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(cap), ms);
  if (n < 0) {
    out.error = SysError(errno);
    out.state = out.error.code() == EINTR ? IoState::kInterrupted : IoState::kFailed;
    return out;
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = evs[static_cast<size_t>(i)];
    if (ev.data.fd == wake_) {
      // The read sets the counter back to zero, so several Wake calls made before it are reported
      // as one.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      out.woken = true;
      continue;
    }
    if (out.ready >= ready.size()) continue;  // reported again by the next wait
    ReadyFd& r = ready[out.ready++];
    r.fd = ev.data.fd;
    r.readable = (ev.events & EPOLLIN) != 0;
    r.writable = (ev.events & EPOLLOUT) != 0;
    r.hangup = (ev.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
    r.error = (ev.events & EPOLLERR) != 0;
  }
  return out;
}

std::optional<SysError> EventPoll::Wake() {
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return std::nullopt;
  // A counter at its maximum still wakes the waiter.
  if (errno == EAGAIN) return std::nullopt;
  return SysError(errno);
}

}  // namespace common::platform
