// io.h: reads, writes and waits on descriptors (files, pipes, terminals and
// sockets), and the system's failure of such a call as a value.
//
// Every call is a thin wrapper of one system call (or a loop of them, where
// the name says All): nothing is buffered and nothing is closed behind the
// caller's back. A call that a signal cuts short says so (kInterrupted)
// instead of retrying, so each caller keeps its own deadlines. Any thread
// may call any function; a descriptor is the caller's to share.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace common::platform {

// The standard streams.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// One failure of a system call: the system's code, kept so that each
// caller can word it the way its peers expect.
class SysError {
 public:
  explicit SysError(int code = 0) : code_(code) {}
  int code() const { return code_; }
  // The system's own text ("Connection refused").
  std::string Text() const;
  // "context: text" with the text in lower case, as Error::FromErrno words it.
  Error ToError(const std::string& context) const;
  bool NotFound() const;

 private:
  int code_;
};

enum class IoState {
  kDone,         // `count` says how much
  kWouldBlock,   // nothing moved: a non-blocking call found no room or no data,
                 // or a receive time-out ran out
  kInterrupted,  // a signal cut the call short before anything moved
  kFailed,       // `error` says why
};

// What one call did: bytes moved (0 from a read: the end of the stream), or
// for Poll the number of descriptors ready (0: the time-out ran out).
struct IoResult {
  IoState state = IoState::kDone;
  size_t count = 0;
  SysError error;
  bool done() const { return state == IoState::kDone; }
};

IoResult Read(int fd, void* buf, size_t len);
IoResult Write(int fd, std::string_view data);
// Writes all of `data`, going on after signals; done only when all of it
// went out. Stops at the first failure, or at a write that moves nothing
// (kWouldBlock); count says how much went out.
IoResult WriteAll(int fd, std::string_view data);
// Closes `fd`; the failure of the close, if any.
std::optional<SysError> Close(int fd);

// One descriptor to wait on and, after Poll, what it is ready for.
struct PollFd {
  int fd = -1;  // negative: skipped
  bool wantRead = true;
  bool wantWrite = false;
  bool readable = false;
  bool writable = false;
  bool hangup = false;   // the other end closed
  bool error = false;    // a pending error on the descriptor
  bool invalid = false;  // not an open descriptor
};
// Waits up to `timeout` (negative: without end) until one of `fds` is ready.
IoResult Poll(std::span<PollFd> fds, std::chrono::milliseconds timeout);

}  // namespace common::platform
