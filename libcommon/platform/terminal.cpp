/*
 * Switches a terminal to raw input and back, reads its size, and wakes a key reader through a
 * pipe. Enter saves the old mode and the leave text in globals, hooks the signals, and publishes
 * g_raw_fd before it changes the mode. Restore, the signal handler and the exit hook take that
 * descriptor by atomic exchange, so one of them alone puts the mode back. A window change goes
 * from onWinch through g_resized and the pipe to Drain.
 */
#include "libcommon/platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace common::platform {

namespace {

// State the signal and exit hooks read: plain globals, written before the
// hooks are armed (g_raw_fd is the arming switch).
std::atomic<int> g_raw_fd{-1};
int g_out_fd = -1;
struct termios g_orig;
// A fixed buffer, because a signal handler must not allocate or touch a std::string.
char g_leave[128];
size_t g_leave_len = 0;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
// Indexed by signal number, like g_hooked.
struct sigaction g_old[NSIG];
bool g_hooked[NSIG];

std::atomic<int> g_wake_wr{-1};
std::atomic<bool> g_resized{false};
struct sigaction g_oldWinch;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Gives up on an error, since a handler has no way to report one.
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: leave the full screen and put the tty back.
void emergencyRestore() {
  // The exchange lets one caller through; a second signal or a later exit finds -1 and does
  // nothing.
  int fd = g_raw_fd.exchange(-1);
  if (fd < 0) return;
  if (g_out_fd >= 0) writeAll(g_out_fd, g_leave, g_leave_len);
  ::tcsetattr(fd, TCSANOW, &g_orig);
}

bool isFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

void onEndSignal(int sig) {
  int saved = errno;
  emergencyRestore();
  // Hand the signal on to whoever had it before (the default ends the process).
  ::sigaction(sig, &g_old[sig], nullptr);
  // The signal is blocked while its handler runs, so the raised one arrives after the return and
  // meets the restored action. SIGABRT is not in isFault because it does not repeat by itself.
  if (!isFault(sig)) ::raise(sig);  // a fault repeats by itself on return
  errno = saved;
}

void onExit() {
  emergencyRestore();
}

// With only_if_default a signal that has a handler or is ignored is left alone, so a SIGHUP
// ignored under nohup stays ignored. Fatal signals are hooked regardless, and their old action
// runs afterwards.
void hook(int sig, bool only_if_default) {
  struct sigaction cur;
  if (::sigaction(sig, nullptr, &cur) != 0) return;
  if (only_if_default && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler != SIG_DFL) return;
  if (only_if_default && (cur.sa_flags & SA_SIGINFO)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  // Stored before the handler goes in, because the handler may run at once and reads it.
  g_old[sig] = cur;
  if (::sigaction(sig, &sa, nullptr) == 0) g_hooked[sig] = true;
}

void unhook(int sig) {
  if (!g_hooked[sig]) return;
  g_hooked[sig] = false;
  struct sigaction cur;
  if (::sigaction(sig, nullptr, &cur) != 0) return;
  // Someone installed their own handler meanwhile: keep theirs.
  if ((cur.sa_flags & SA_SIGINFO) || cur.sa_handler != onEndSignal) return;
  ::sigaction(sig, &g_old[sig], nullptr);
}

void onWinch(int) {
  int saved = errno;
  // Set before the pipe is written, so a reader woken by the byte finds the flag.
  g_resized.store(true);
  int fd = g_wake_wr.load();
  if (fd >= 0) {
    char c = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

bool IsTerminal(int in_fd, int out_fd) {
  return ::isatty(in_fd) == 1 && ::isatty(out_fd) == 1;
}

bool WindowSize(int fd, int* rows, int* cols) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  // Some terminals report 0 by 0 when the size is unknown; that counts as failure and leaves the
  // outputs untouched.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
  *rows = ws.ws_row;
  *cols = ws.ws_col;
  return true;
}

bool RawMode::Enter(int in_fd, int out_fd, const std::string& leave) {
  if (active_ || g_raw_fd.load() >= 0) return false;  // one raw console per process
  struct termios orig;
  if (::tcgetattr(in_fd, &orig) != 0) return false;
  struct termios raw = orig;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  // A read waits for at least one byte, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_orig = orig;
  g_out_fd = out_fd;
  // Leave text beyond 128 bytes is cut off.
  g_leave_len = std::min(leave.size(), sizeof g_leave);
  std::memcpy(g_leave, leave.data(), g_leave_len);
  static std::once_flag exitHook;
  // An atexit hook can't be taken back, so it is registered once and does nothing while g_raw_fd
  // is -1.
  std::call_once(exitHook, [] { std::atexit(onExit); });
  for (int s : kFatalSignals) hook(s, false);
  for (int s : kEndSignals) hook(s, true);
  // Armed before the mode changes: a signal in between merely sets the old mode again, while the
  // other order could leave the terminal raw.
  g_raw_fd.store(in_fd);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    Restore();
    active_ = false;
    return false;
  }
  active_ = true;
  return true;
}

// Does not write the leave text; that is left to the hooks, so on a normal exit the caller writes
// its own.
void RawMode::Restore() {
  int fd = g_raw_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_orig);
  for (int s : kFatalSignals) unhook(s);
  for (int s : kEndSignals) unhook(s);
  active_ = false;
}

WakePipe::WakePipe() {
  int fds[2];
  // Non-blocking at both ends: Wake can't hang on a full pipe, and Drain's loop stops when the
  // pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    rd_ = fds[0];
    wr_ = fds[1];
  }
}

WakePipe::~WakePipe() {
  // Comes first so that the resize handler can't write to a descriptor already closed.
  WatchResize(false);
  if (rd_ >= 0) ::close(rd_);
  if (wr_ >= 0) ::close(wr_);
}

void WakePipe::Wake() {
  if (wr_ < 0) return;
  char c = 'x';
  // A full pipe drops the byte, which is harmless because the read end is readable already.
  [[maybe_unused]] ssize_t n = ::write(wr_, &c, 1);
}

bool WakePipe::Drain() {
  char buf[64];
  if (rd_ >= 0) {
    while (::read(rd_, buf, sizeof buf) > 0) {
    }
  }
  // Read after the pipe is emptied. The other way round, a signal in between could lose its byte
  // and leave the flag set with nothing to wake the reader.
  return g_resized.exchange(false);
}

void WakePipe::WatchResize(bool on) {
  if (on == watching_ || wr_ < 0) return;
  if (on) {
    // Published before the handler is installed, so the first signal already has somewhere to
    // write.
    g_wake_wr.store(wr_);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onWinch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGWINCH, &sa, &g_oldWinch) == 0) watching_ = true;
    return;
  }
  struct sigaction cur;
  // The old action goes back only if onWinch is still installed; a handler set by someone else
  // meanwhile is kept.
  if (::sigaction(SIGWINCH, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) &&
      cur.sa_handler == onWinch) {
    ::sigaction(SIGWINCH, &g_oldWinch, nullptr);
  }
  g_wake_wr.store(-1);
  watching_ = false;
}

}  // namespace common::platform
