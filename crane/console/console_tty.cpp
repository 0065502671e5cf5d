#include "crane/console/console_tty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace crane::consoletty {

namespace {

// State the signal and exit hooks read: plain globals, written before the
// hooks are armed (g_raw_fd is the arming switch).
std::atomic<int> g_raw_fd{-1};
int g_out_fd = -1;
struct termios g_orig;
char g_leave[128];
size_t g_leave_len = 0;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
struct sigaction g_old[NSIG];
bool g_hooked[NSIG];

std::atomic<int> g_wake_wr{-1};
std::atomic<bool> g_resized{false};
struct sigaction g_oldWinch;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: leave the full screen and put the tty back.
void emergencyRestore() {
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
  if (!isFault(sig)) ::raise(sig);  // a fault repeats by itself on return
  errno = saved;
}

void onExit() {
  emergencyRestore();
}

void hook(int sig, bool only_if_default) {
  struct sigaction cur;
  if (::sigaction(sig, nullptr, &cur) != 0) return;
  if (only_if_default && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler != SIG_DFL) return;
  if (only_if_default && (cur.sa_flags & SA_SIGINFO)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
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
  g_resized.store(true);
  int fd = g_wake_wr.load();
  if (fd >= 0) {
    char c = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// The final byte of a cursor key, the same in CSI and SS3 form.
Key cursorKey(unsigned char b) {
  switch (b) {
    case 'A':
      return Key{KeyKind::kUp};
    case 'B':
      return Key{KeyKind::kDown};
    case 'C':
      return Key{KeyKind::kRight};
    case 'D':
      return Key{KeyKind::kLeft};
    case 'H':
      return Key{KeyKind::kHome};
    case 'F':
      return Key{KeyKind::kEnd};
    default:
      return Key{KeyKind::kIgnored};
  }
}

}  // namespace

bool IsTerminal(int in_fd, int out_fd) {
  return ::isatty(in_fd) == 1 && ::isatty(out_fd) == 1;
}

bool WindowSize(int fd, int* rows, int* cols) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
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
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_orig = orig;
  g_out_fd = out_fd;
  g_leave_len = std::min(leave.size(), sizeof g_leave);
  std::memcpy(g_leave, leave.data(), g_leave_len);
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(onExit); });
  for (int s : kFatalSignals) hook(s, false);
  for (int s : kEndSignals) hook(s, true);
  g_raw_fd.store(in_fd);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    Restore();
    active_ = false;
    return false;
  }
  active_ = true;
  return true;
}

void RawMode::Restore() {
  int fd = g_raw_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_orig);
  for (int s : kFatalSignals) unhook(s);
  for (int s : kEndSignals) unhook(s);
  active_ = false;
}

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    rd_ = fds[0];
    wr_ = fds[1];
  }
}

WakePipe::~WakePipe() {
  WatchResize(false);
  if (rd_ >= 0) ::close(rd_);
  if (wr_ >= 0) ::close(wr_);
}

void WakePipe::Wake() {
  if (wr_ < 0) return;
  char c = 'x';
  [[maybe_unused]] ssize_t n = ::write(wr_, &c, 1);
}

bool WakePipe::Drain() {
  char buf[64];
  if (rd_ >= 0) {
    while (::read(rd_, buf, sizeof buf) > 0) {
    }
  }
  return g_resized.exchange(false);
}

void WakePipe::WatchResize(bool on) {
  if (on == watching_ || wr_ < 0) return;
  if (on) {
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
  if (::sigaction(SIGWINCH, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) &&
      cur.sa_handler == onWinch) {
    ::sigaction(SIGWINCH, &g_oldWinch, nullptr);
  }
  g_wake_wr.store(-1);
  watching_ = false;
}

std::optional<Key> KeyDecoder::Feed(unsigned char b) {
  constexpr size_t kMaxParams = 16;
  bool afterCR = lastCR_;
  lastCR_ = false;
  switch (st_) {
    case St::kEsc:
      if (b == '[') {
        st_ = St::kCsi;
        params_.clear();
        return std::nullopt;
      }
      if (b == 'O') {
        st_ = St::kSs3;
        return std::nullopt;
      }
      // OSC, DCS, SOS, PM and APC carry a text up to BEL or ST (a window
      // title, a colour query answer): all of it is swallowed.
      if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        st_ = St::kString;
        return std::nullopt;
      }
      if (b >= 0x20 && b <= 0x2f) {  // intermediate: ESC ( B and the like
        st_ = St::kEscInter;
        return std::nullopt;
      }
      if (b > 0x2f && b < 0x7f) {  // a two-byte sequence (Alt+key among them)
        st_ = St::kGround;
        return Key{KeyKind::kIgnored};
      }
      // A lone Escape before a control or a non-ASCII byte: drop the escape,
      // read the byte afresh.
      st_ = St::kGround;
      return Feed(b);
    case St::kEscInter:
      if (b >= 0x20 && b <= 0x2f) return std::nullopt;
      st_ = St::kGround;
      if (b > 0x2f && b < 0x7f) return Key{KeyKind::kIgnored};
      return Feed(b);
    case St::kString:
      if (b == 0x07) {  // BEL ends it
        st_ = St::kGround;
        return Key{KeyKind::kIgnored};
      }
      if (b == 0x1b) {  // ESC \ (ST) ends it
        st_ = St::kStringEsc;
        return std::nullopt;
      }
      // CAN and SUB cancel a sequence; any other control (Enter, Ctrl+C)
      // never belongs to one, so a stray ESC ] cannot swallow the keyboard.
      if (b < 0x20) {
        st_ = St::kGround;
        if (b == 0x18 || b == 0x1a) return Key{KeyKind::kIgnored};
        return Feed(b);
      }
      return std::nullopt;  // the text itself, any length, nothing kept
    case St::kStringEsc:
      st_ = St::kGround;
      if (b == '\\') return Key{KeyKind::kIgnored};
      // Another sequence begins: the string ended with its escape.
      st_ = St::kEsc;
      return Feed(b);
    case St::kCsi:
      if (b >= 0x40 && b <= 0x7e) {  // final byte
        st_ = St::kGround;
        if (b == '~') {
          if (params_ == "1" || params_ == "7") return Key{KeyKind::kHome};
          if (params_ == "4" || params_ == "8") return Key{KeyKind::kEnd};
          if (params_ == "3") return Key{KeyKind::kDelete};
          return Key{KeyKind::kIgnored};
        }
        return cursorKey(b);
      }
      if (b < 0x20 || b > 0x3f) {  // not a sequence byte: drop the sequence, read it afresh
        st_ = St::kGround;
        return Feed(b);
      }
      if (params_.size() >= kMaxParams) {  // too long for any key we know: skip to its end
        st_ = St::kCsiSkip;
        return std::nullopt;
      }
      params_.push_back(static_cast<char>(b));
      return std::nullopt;
    case St::kCsiSkip:
      if (b >= 0x20 && b <= 0x3f) return std::nullopt;
      st_ = St::kGround;
      if (b >= 0x40 && b <= 0x7e) return Key{KeyKind::kIgnored};
      return Feed(b);
    case St::kSs3:
      if (b >= 0x20 && b <= 0x3f) return std::nullopt;  // modifier parameters
      st_ = St::kGround;
      if (b >= 0x40 && b <= 0x7e) return cursorKey(b);
      return Feed(b);
    case St::kUtf8:
      if ((b & 0xC0) == 0x80) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        if (--need_ > 0) return std::nullopt;
        st_ = St::kGround;
        if (cp_ < min_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF)) {
          return Key{KeyKind::kIgnored};
        }
        if (cp_ >= 0x80 && cp_ < 0xA0) return c1Control(cp_);
        return Key{KeyKind::kChar, cp_};
      }
      // Broken sequence: drop it and read this byte afresh.
      st_ = St::kGround;
      return Feed(b);
    case St::kGround:
      break;
  }
  if (b == 0x1b) {
    st_ = St::kEsc;
    return std::nullopt;
  }
  if (b == '\r') {
    lastCR_ = true;
    return Key{KeyKind::kEnter};
  }
  if (b == '\n') return afterCR ? std::nullopt : std::optional<Key>(Key{KeyKind::kEnter});
  if (b == 0x7f || b == 0x08) return Key{KeyKind::kBackspace};
  if (b == 0x03) return Key{KeyKind::kCtrlC};
  if (b < 0x20) return Key{KeyKind::kIgnored};
  if (b < 0x80) return Key{KeyKind::kChar, b};
  if ((b & 0xE0) == 0xC0) {
    cp_ = b & 0x1F;
    need_ = 1;
    min_ = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    cp_ = b & 0x0F;
    need_ = 2;
    min_ = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    cp_ = b & 0x07;
    need_ = 3;
    min_ = 0x10000;
  } else {
    return Key{KeyKind::kIgnored};
  }
  st_ = St::kUtf8;
  return std::nullopt;
}

// A C1 control in its UTF-8 form: CSI, SS3 and the string introducers start
// their sequences as their ESC forms do; the rest are dropped.
std::optional<Key> KeyDecoder::c1Control(char32_t cp) {
  switch (cp) {
    case 0x9B:
      st_ = St::kCsi;
      params_.clear();
      return std::nullopt;
    case 0x8F:
      st_ = St::kSs3;
      return std::nullopt;
    case 0x90:
    case 0x98:
    case 0x9D:
    case 0x9E:
    case 0x9F:
      st_ = St::kString;
      return std::nullopt;
    default:
      return Key{KeyKind::kIgnored};
  }
}

}  // namespace crane::consoletty
