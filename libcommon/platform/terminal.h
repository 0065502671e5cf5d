// terminal.h: the operator's terminal: raw mode and its restore on every
// exit path, the window size, and a wake-up pipe for a read blocked on the
// keyboard (also woken when the window changes size).
//
// One raw terminal per process. RawMode's Enter and Restore run on the task
// that owns the console; the hooks they arm restore the terminal from any
// thread a fatal signal or exit() happens on. WakePipe's Wake may be called
// from any thread; Drain and WatchResize by the task that reads the keys.
#pragma once

#include <string>

namespace common::platform {

// Both descriptors are terminals.
bool IsTerminal(int in_fd, int out_fd);

// Visible window size in character cells; false when the query fails.
bool WindowSize(int fd, int* rows, int* cols);

// Raw input on in_fd: no line input, no echo, no signal keys (Ctrl+C arrives
// as byte 3), no flow control; output processing stays on. Enter() remembers
// the old mode; Restore() puts it back and is idempotent. While raw, a fatal
// signal, a terminate/hang-up signal nobody else handles, or exit() restores
// the mode and writes `leave` to out_fd first.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool Enter(int in_fd, int out_fd, const std::string& leave);
  void Restore();
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// A self-pipe: Wake() makes the read end readable; Drain() empties it. Also
// woken on a window size change (SIGWINCH) while WatchResize is on.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool ok() const { return rd_ >= 0; }
  int fd() const { return rd_; }
  void Wake();
  // True when a window size change was signalled since the last call.
  bool Drain();
  void WatchResize(bool on);

 private:
  int rd_ = -1, wr_ = -1;
  bool watching_ = false;
};

}  // namespace common::platform
