// protocol.h: the hub line codec of the scene program. Decodes a received hub
// line ("%08x <payload>") into a chat text or a scan frame, leniently (class
// digits of either case, Base64 without clean padding, scan payloads with or
// without zlib), and encodes the program's own chat texts. Pure functions,
// callable from any thread; the only state is a process-wide counter of scan
// payloads refused for inflating beyond the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace vantor {

enum LineKind : int { kLineNone = 0, kLineChat = 1, kLineScan = 2 };

struct DecodedLine {
  int kind = kLineNone;
  std::string payload;  // chat text or scan frame bytes
};

inline constexpr uint32_t kChatClass = 0xF00002C8;
// A real frame is at most 16 + 2 * 8192 bytes; anything inflating past this
// cap is a bomb, not a frame.
inline constexpr size_t kMaxInflatedFrame = 1 << 20;

DecodedLine DecodeLine(std::string_view line);

// The class number: up to 8 leading hex digits, stopping at the first other character.
uint32_t hex2int(std::string_view text);

// Standard padded Base64 (CR/LF skipped); failing that, whole groups of four
// decoded by hand with foreign characters as 0.
std::string base64DecodeLenient(std::string_view text);

// A zlib stream read to its end, its output limited to `cap` bytes. An
// output beyond the cap fails with an error of kind kInvalid; a broken
// stream with kind kParse.
common::Result<std::string> zlibUncompress(std::string_view data, size_t cap = kMaxInflatedFrame);

// "f00002c8 <Base64 of text>\n".
std::string EncodeChat(std::string_view text);

// Scan payloads dropped by DecodeLine because they inflated beyond the cap.
uint64_t OversizeScanDrops();

}  // namespace vantor
