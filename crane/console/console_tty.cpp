#include "crane/console/console_tty.h"

namespace crane::consoletty {

namespace {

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

std::optional<Key> KeyDecoder::Feed(unsigned char b) {
  const bool afterCR = lastCR_;
  lastCR_ = false;
  switch (st_) {
    case St::kEsc:
      return escByte(b);
    case St::kEscInter:
      return escInterByte(b);
    case St::kString:
      return stringByte(b);
    case St::kStringEsc:
      return stringEscByte(b);
    case St::kCsi:
      return csiByte(b);
    case St::kCsiSkip:
      return csiSkipByte(b);
    case St::kSs3:
      return ss3Byte(b);
    case St::kUtf8:
      return utf8Byte(b);
    case St::kGround:
      break;
  }
  return groundByte(b, afterCR);
}

// The byte after an ESC: which kind of sequence it begins.
std::optional<Key> KeyDecoder::escByte(unsigned char b) {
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
}

// ESC, intermediates, then one final byte.
std::optional<Key> KeyDecoder::escInterByte(unsigned char b) {
  if (b >= 0x20 && b <= 0x2f) return std::nullopt;
  st_ = St::kGround;
  if (b > 0x2f && b < 0x7f) return Key{KeyKind::kIgnored};
  return Feed(b);
}

// The text of a string sequence (OSC and its kin).
std::optional<Key> KeyDecoder::stringByte(unsigned char b) {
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
}

// The byte after an ESC inside a string sequence.
std::optional<Key> KeyDecoder::stringEscByte(unsigned char b) {
  st_ = St::kGround;
  if (b == '\\') return Key{KeyKind::kIgnored};
  // Another sequence begins: the string ended with its escape.
  st_ = St::kEsc;
  return Feed(b);
}

// A CSI sequence: parameters kept (bounded) up to the final byte.
std::optional<Key> KeyDecoder::csiByte(unsigned char b) {
  constexpr size_t kMaxParams = 16;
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
}

// The rest of a CSI sequence too long to be a key.
std::optional<Key> KeyDecoder::csiSkipByte(unsigned char b) {
  if (b >= 0x20 && b <= 0x3f) return std::nullopt;
  st_ = St::kGround;
  if (b >= 0x40 && b <= 0x7e) return Key{KeyKind::kIgnored};
  return Feed(b);
}

// An SS3 sequence: a cursor key, perhaps with modifiers.
std::optional<Key> KeyDecoder::ss3Byte(unsigned char b) {
  if (b >= 0x20 && b <= 0x3f) return std::nullopt;  // modifier parameters
  st_ = St::kGround;
  if (b >= 0x40 && b <= 0x7e) return cursorKey(b);
  return Feed(b);
}

// A continuation byte of a UTF-8 character.
std::optional<Key> KeyDecoder::utf8Byte(unsigned char b) {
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
}

// A byte outside any sequence: a key of its own, or the start of a sequence
// or of a UTF-8 character. `afterCR`: the byte before was a CR.
std::optional<Key> KeyDecoder::groundByte(unsigned char b, bool afterCR) {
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
  return utf8Lead(b);
}

// The first byte of a UTF-8 character of two to four bytes.
std::optional<Key> KeyDecoder::utf8Lead(unsigned char b) {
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
