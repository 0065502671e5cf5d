// console_tty.h: the terminal layer under ConsoleUI: raw mode on a tty and
// its restore on every exit path, the window size, a wake-up pipe for a
// blocked read, and the decoder that turns terminal key bytes into keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crane::consoletty {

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
// woken on a window size change (SIGWINCH) while Watch is on.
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

enum class KeyKind {
  kChar,
  kBackspace,
  kEnter,
  kEnd,
  kHome,
  kLeft,
  kUp,
  kRight,
  kDown,
  kDelete,
  kCtrlC,
  kIgnored,
};

struct Key {
  KeyKind kind = KeyKind::kIgnored;
  char32_t ch = 0;  // kChar only: the code point
};

// Terminal bytes to keys: UTF-8 characters, ESC [ / ESC O cursor and editing
// sequences, control bytes. Every other escape sequence is consumed whole and
// becomes one kIgnored: two-byte ESC x (Alt+x), ESC with intermediates
// (ESC ( B), CSI and SS3 with unknown finals, and the string sequences OSC,
// DCS, SOS, PM and APC up to BEL or ST (ESC \), their C1 forms included; a
// control byte inside a string ends it (CAN and SUB silently), so a stray
// ESC ] never swallows Enter or Ctrl+C. Invalid UTF-8 and C0/C1 controls
// other than the editing keys become kIgnored. Nothing of a sequence is
// stored beyond a short parameter list, so garbage never grows the state.
class KeyDecoder {
 public:
  // Feeds one byte; a finished key when this byte completes one.
  std::optional<Key> Feed(unsigned char b);

 private:
  enum class St { kGround, kEsc, kEscInter, kCsi, kCsiSkip, kSs3, kString, kStringEsc, kUtf8 };
  std::optional<Key> c1Control(char32_t cp);
  St st_ = St::kGround;
  std::string params_;
  char32_t cp_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  bool lastCR_ = false;
};

}  // namespace crane::consoletty
