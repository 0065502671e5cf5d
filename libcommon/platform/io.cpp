/*
 * Turns the return values and errno of read, write, close and poll into values a caller can branch
 * on. Failures of all but Close pass through failed(), which sorts them into interrupted, would
 * block or failed, so callers need not look at errno. WriteAll is built on Write and is the one
 * function here that repeats its call.
 */
#include "libcommon/platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace common::platform {

namespace {

// errno of the call that just failed, as a result.
IoResult failed() {
  const int err = errno;
  if (err == EINTR) return IoResult{IoState::kInterrupted, 0, SysError(err)};
  if (err == EAGAIN || err == EWOULDBLOCK) return IoResult{IoState::kWouldBlock, 0, SysError(err)};
  return IoResult{IoState::kFailed, 0, SysError(err)};
}

}  // namespace

std::string SysError::Text() const {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(code_, buf, sizeof buf);
}

Error SysError::ToError(const std::string& context) const {
  return Error::FromErrno(code_, context);
}

bool SysError::NotFound() const {
  return code_ == ENOENT;
}

IoResult Read(int fd, void* buf, size_t len) {
  const ssize_t n = ::read(fd, buf, len);
  if (n < 0) return failed();
  return IoResult{IoState::kDone, static_cast<size_t>(n), SysError()};
}

IoResult Write(int fd, std::string_view data) {
  const ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return failed();
  return IoResult{IoState::kDone, static_cast<size_t>(n), SysError()};
}

IoResult WriteAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // If Write takes 3 bytes of "hello", `sent` becomes 3 and the next call gets "lo"; empty data
    // skips the loop and is done with count 0.
    IoResult r = Write(fd, data.substr(sent));
    if (r.state == IoState::kInterrupted) continue;
    if (r.done() && r.count == 0) r.state = IoState::kWouldBlock;  // no room, nothing moved
    if (!r.done()) {
      // The last call's count gives way to the running total, so the caller can resume at
      // data.substr(count).
      r.count = sent;
      return r;
    }
    sent += r.count;
  }
  return IoResult{IoState::kDone, sent, SysError()};
}

std::optional<SysError> Close(int fd) {
  if (::close(fd) == 0) return std::nullopt;
  return SysError(errno);
}

IoResult Poll(std::span<PollFd> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (const PollFd& f : fds) {
    short events = 0;
    if (f.wantRead) events |= POLLIN;
    if (f.wantWrite) events |= POLLOUT;
    p.push_back(pollfd{f.fd, events, 0});
  }
  // A negative time-out becomes poll's -1, and a long one is cut to 2^30 ms (about 12 days) so
  // that it fits an int.
  const int ms = timeout.count() < 0
                     ? -1
                     : static_cast<int>(std::min<int64_t>(timeout.count(), int64_t{1} << 30));
  const int rc = ::poll(p.data(), p.size(), ms);
  if (rc < 0) return failed();
  for (size_t i = 0; i < fds.size(); ++i) {
    const short got = p[i].revents;
    fds[i].readable = (got & POLLIN) != 0;
    fds[i].writable = (got & POLLOUT) != 0;
    // poll reports hang-up, error and invalid without being asked, so these can be set even when
    // neither wantRead nor wantWrite is.
    fds[i].hangup = (got & POLLHUP) != 0;
    fds[i].error = (got & POLLERR) != 0;
    fds[i].invalid = (got & POLLNVAL) != 0;
  }
  return IoResult{IoState::kDone, static_cast<size_t>(rc), SysError()};
}

}  // namespace common::platform
