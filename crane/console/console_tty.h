// console_tty.h: the decoder that turns terminal key bytes into ConsoleUI's
// keys. The terminal itself (raw mode, window size, the wake-up pipe) is
// the platform layer's (libcommon/platform/terminal.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crane::consoletty {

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
  // One step per state: the byte `b` read in it.
  std::optional<Key> escByte(unsigned char b);
  std::optional<Key> escInterByte(unsigned char b);
  std::optional<Key> stringByte(unsigned char b);
  std::optional<Key> stringEscByte(unsigned char b);
  std::optional<Key> csiByte(unsigned char b);
  std::optional<Key> csiSkipByte(unsigned char b);
  std::optional<Key> ss3Byte(unsigned char b);
  std::optional<Key> utf8Byte(unsigned char b);
  std::optional<Key> groundByte(unsigned char b, bool afterCR);
  std::optional<Key> utf8Lead(unsigned char b);
  std::optional<Key> c1Control(char32_t cp);
  St st_ = St::kGround;
  std::string params_;
  char32_t cp_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  bool lastCR_ = false;
};

}  // namespace crane::consoletty
