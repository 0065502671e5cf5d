/*
 * Builds the text lines sent to the hub and takes received ones apart. For sending, RawOrChatLine
 * trims the text and either passes a ready hub line on or has ChatLine wrap it in the chat class
 * and Base64. For receiving, AcceptChat relies on IsChatLine for length and class before it cuts
 * out, repairs, decodes and trims the payload. ClassPrefix and Base64DecodeLenient are the
 * forgiving counterparts of the strict class and Base64 readers.
 */
#include "liblink/hub_envelope.h"

#include <array>
#include <cstdio>

#include "libcommon/base64.h"

namespace liblink {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Padding is not in the alphabet, so '=' gives -1 just as a foreign character does.
int base64Value(char c) {
  for (int i = 0; i < 64; i++) {
    if (kBase64Alphabet[i] == c) return i;
  }
  return -1;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the non-ASCII white space characters.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// Length of the white space character at the front (back) of s, or 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  // substr stops at the end of s, so a text shorter than w simply compares unequal.
  for (std::string_view w : kWideSpaces) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  if (s.substr(0, kIdeographicSpace.size()) == kIdeographicSpace) return kIdeographicSpace.size();
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  // The size test must come first: for a short s the subtraction would wrap around and substr
  // would throw.
  auto endsWith = [&](std::string_view w) {
    return s.size() >= w.size() && s.substr(s.size() - w.size()) == w;
  };
  for (std::string_view w : kWideSpaces) {
    if (endsWith(w)) return w.size();
  }
  if (endsWith(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

// Clears the bits that the padding of the last group leaves unused, so the
// strict decoder accepts what senders with sloppy encoders write.
void clearUnusedBits(std::string& b64) {
  size_t n = b64.size();
  if (n < 4 || b64[n - 1] != '=') return;
  size_t carrier = b64[n - 2] == '=' ? n - 3 : n - 2;
  // Two padding signs mean the group holds one byte, so only the top two of the carrier's six bits
  // count; one sign means two bytes and the top four bits. In "QR==" the carrier 'R' is 17, and 17
  // & 0x30 = 16 makes it 'Q'; in "QUJ=" 'J' is 9, and 9 & 0x3C = 8 makes it 'I'.
  int mask = b64[n - 2] == '=' ? 0x30 : 0x3C;
  int v = base64Value(b64[carrier]);
  // A foreign character or a further '=' stays as it is, so that the strict decoder still refuses
  // the text.
  if (v >= 0) b64[carrier] = kBase64Alphabet[v & mask];
}

}  // namespace

std::string RegistrationLine(uint32_t relay_id, uint32_t mask) {
  // Three groups of eight digits, two blanks and the LF make 27 characters, which leaves room for
  // the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08x %08x %08x\n", 0u, relay_id, mask);
  return buf;
}

std::optional<uint32_t> ParseClass(std::string_view eight) {
  // Eight digits of four bits fill the 32-bit value exactly, so the shifts below lose nothing.
  if (eight.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : eight) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// The digits read end up in the low bits, however few they are: "12g4" gives 0x12, not 0x12000000.
uint32_t ClassPrefix(std::string_view text) {
  uint32_t v = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::string Base64DecodeLenient(std::string_view text) {
  std::string clean;
  std::string_view strict = text;
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    // This is only a view of clean, which must stay alive and unchanged until the decode is done.
    strict = clean;
  }
  if (auto r = common::Base64Decode(strict); r.ok()) return std::move(r).value();
  auto six = [](char c) {
    const int v = base64Value(c);
    return static_cast<unsigned>(v < 0 ? 0 : v);
  };
  std::string out;
  if (text.size() < 4) return out;
  // A tail of one to three characters is left out: "aGVsbG8" has seven, so one group is read and
  // gives "hel".
  const size_t whole = text.size() / 4 * 4;
  out.reserve(whole / 4 * 3);
  for (size_t i = 0; i < whole; i += 4) {
    const unsigned a = six(text[i]), b = six(text[i + 1]), c = six(text[i + 2]),
                   d = six(text[i + 3]);
    // Four 6-bit values make three bytes. In "aG==" a is 26 and b is 6, so the first byte is 26 *
    // 4 + 6 / 16 = 104, 'h'.
    out.push_back(static_cast<char>((a * 4 + b / 16) & 0xFF));
    if (text[i + 2] == '=') break;
    out.push_back(static_cast<char>((b * 16 + c / 4) & 0xFF));
    if (text[i + 3] == '=') break;
    out.push_back(static_cast<char>((c * 64 + d) & 0xFF));
  }
  return out;
}

std::string ChatLine(std::string_view text) {
  char cls[16];
  std::snprintf(cls, sizeof cls, "%08x ", kChatClass);
  std::string line(cls);
  line += common::Base64Encode(text);
  line += '\n';
  return line;
}

std::optional<std::string> RawOrChatLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // The size test keeps t[8] in range and asks for at least one payload character. As the text is
  // already trimmed, "00000464 " has shrunk to eight characters and goes out as chat.
  if (t.size() >= 10 && t[8] == ' ' && ParseClass(t.substr(0, 8))) {
    std::string line(t);
    line += '\n';
    return line;
  }
  return ChatLine(t);
}

bool IsChatLine(std::string_view line) {
  if (line.size() < 10) return false;
  std::optional<uint32_t> cls = ParseClass(line.substr(0, 8));
  // The remaining class bits are free, so 000002c8 passes as well as f00002c8.
  return cls && (*cls & kChatBit) != 0 && (*cls & 0xFF) == kChatLowByte;
}

std::optional<std::string> AcceptChat(std::string_view line) {
  if (!IsChatLine(line)) return std::nullopt;
  // Index 8 is the separator and is not checked. CR and LF inside the
  // Base64 text are skipped, so a CR left before the LF does no harm.
  std::string b64;
  // IsChatLine has ensured at least ten characters, so neither this subtraction nor substr(9) can
  // go out of range.
  b64.reserve(line.size() - 9);
  for (char c : line.substr(9)) {
    if (c != '\r' && c != '\n') b64.push_back(c);
  }
  // This has to follow the removal of CR and LF, because it looks for the padding at the very end
  // of the text.
  clearUnusedBits(b64);
  common::Result<std::string> decoded = common::Base64Decode(b64);
  if (!decoded) return std::nullopt;
  // The trimmed view points into the local result, so a copy is returned.
  return std::string(TrimSpace(*decoded));
}

// The result views the caller's bytes and is valid only as long as they are. Each pass takes off
// one whole space character of one to three bytes.
std::string_view TrimSpace(std::string_view s) {
  for (size_t n = spaceAtFront(s); n > 0; n = spaceAtFront(s)) s.remove_prefix(n);
  for (size_t n = spaceAtBack(s); n > 0; n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace liblink
