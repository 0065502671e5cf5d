/*
 * Merges two sources of exit requests into one queue: blocked signals read from a signalfd, and
 * values the program pushes through a pipe as single bytes. An epoll set holds both descriptors,
 * so a waiter needs just the one that fd() returns. Create sets up the pipe and the set, and Watch
 * later adds the signal descriptor. Pop loops over TryPop and sleeps on the set in between, while
 * the atomic pushed_ keeps the pipe within the capacity.
 */
#include "libcommon/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace common {

namespace {

int ToNumber(ExitSignal sig) {
  switch (sig) {
    case ExitSignal::kInterrupt:
      return SIGINT;
    case ExitSignal::kTerminate:
      return SIGTERM;
    case ExitSignal::kHangup:
      return SIGHUP;
  }
  return SIGTERM;
}

std::optional<ExitSignal> FromNumber(uint32_t n) {
  if (n == SIGINT) return ExitSignal::kInterrupt;
  if (n == SIGTERM) return ExitSignal::kTerminate;
  if (n == SIGHUP) return ExitSignal::kHangup;
  return std::nullopt;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

const char* ExitSignalName(ExitSignal sig) {
  switch (sig) {
    case ExitSignal::kInterrupt:
      return "interrupt";
    case ExitSignal::kTerminate:
      return "terminated";
    case ExitSignal::kHangup:
      return "hangup";
  }
  return "signal";
}

void IgnoreBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void EndBySignal(ExitSignal sig) {
  const int n = ToNumber(sig);
  // The default action must be back before the signal is unblocked, since one already pending is
  // delivered at that moment. Without the unblocking, the raise below would only leave the signal
  // pending.
  std::signal(n, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, n);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(n);
  _exit(128 + n);  // not reached: the default action of an exit signal ends the program
}

struct SignalQueue::Fds {
  int pipe_r = -1;
  int pipe_w = -1;
  int sig = -1;  // the signal descriptor once watched
  int ep = -1;   // readable when either of the others is
  ~Fds() {
    CloseFd(sig);
    CloseFd(ep);
    CloseFd(pipe_r);
    CloseFd(pipe_w);
  }
};

Result<std::unique_ptr<SignalQueue>> SignalQueue::Create(size_t capacity) {
  auto fds = std::make_unique<Fds>();
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Error::FromErrno(errno, "signal queue pipe");
  fds->pipe_r = p[0];
  fds->pipe_w = p[1];
  fds->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (fds->ep < 0) return Error::FromErrno(errno, "signal queue poll set");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fds->pipe_r;
  if (::epoll_ctl(fds->ep, EPOLL_CTL_ADD, fds->pipe_r, &ev) != 0) {
    return Error::FromErrno(errno, "signal queue poll set");
  }
  return std::unique_ptr<SignalQueue>(new SignalQueue(capacity, std::move(fds)));
}

SignalQueue::SignalQueue(size_t capacity, std::unique_ptr<Fds> fds)
    : cap_(capacity), fds_(std::move(fds)) {}

SignalQueue::~SignalQueue() = default;

Status SignalQueue::Watch(std::initializer_list<ExitSignal> which) {
  IgnoreBrokenPipe();
  if (fds_->sig >= 0) return Error("signal queue already watches");
  sigset_t set;
  sigemptyset(&set);
  for (ExitSignal s : which) sigaddset(&set, ToNumber(s));
  // Blocking comes before the signalfd is made: a signal that is not blocked would take its normal
  // action instead of waiting to be read.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error::FromErrno(rc, "block exit signals");
  }
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "signal descriptor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(fds_->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "signal queue poll set");
  }
  fds_->sig = fd;
  return OkStatus();
}

bool SignalQueue::TryPush(ExitSignal sig) {
  if (closed_.load()) return false;
  // Reserves a place before writing, so pushers on several threads cannot exceed the capacity
  // together. With a capacity of 2, the old counts 0 and 1 pass, while 2 is refused and the
  // increment taken back.
  if (pushed_.fetch_add(1) >= cap_) {
    pushed_.fetch_sub(1);
    return false;
  }
  const char b = static_cast<char>(sig);
  for (;;) {
    if (::write(fds_->pipe_w, &b, 1) == 1) return true;
    if (errno != EINTR) break;
  }
  // Nothing was written, for instance because the pipe itself is full, so the reserved place is
  // given back.
  pushed_.fetch_sub(1);
  return false;
}

std::optional<ExitSignal> SignalQueue::TryPop() {
  // System signals are read first, which puts them ahead of values pushed earlier. Repeats of a
  // signal that is still pending merge, so two quick interrupts may arrive as one.
  if (fds_->sig >= 0) {
    signalfd_siginfo info{};
    while (::read(fds_->sig, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (auto s = FromNumber(info.ssi_signo)) return s;
    }
  }
  char b = 0;
  for (;;) {
    const ssize_t n = ::read(fds_->pipe_r, &b, 1);
    if (n == 1) {
      // The place is freed only after the byte has left the pipe, so the count is never below what
      // the pipe holds.
      pushed_.fetch_sub(1);
      return static_cast<ExitSignal>(b);
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<ExitSignal> SignalQueue::Pop(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = TryPop()) return s;
    // Tested after TryPop, so values pushed before Close are still handed out. A time-out of zero
    // or less likewise gets one try before it gives up.
    if (closed_.load()) return std::nullopt;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Rounded up, so a short remainder waits rather than spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fds_->ep, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
  }
}

void SignalQueue::Close() {
  // Sets the flag and leaves the descriptors open until destruction, so TryPop and fd() keep
  // working on a closed queue.
  closed_.store(true);
}

bool SignalQueue::Closed() const {
  return closed_.load();
}

int SignalQueue::fd() const {
  return fds_->ep;
}

}  // namespace common
