// protocol.h: the hub line codec of the scene program. Decodes a received hub
// line ("%08x <payload>") into a chat text or a scan frame, leniently (class
// digits of either case, Base64 without clean padding: liblink's lenient
// readers; scan payloads with or without zlib). The program's own chat texts
// are liblink's chat lines. Pure functions, callable from any thread; the
// only state is a process-wide counter of scan payloads refused for inflating
// beyond the cap.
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

// A real frame is at most 16 + 2 * 8192 bytes; anything inflating past this
// cap is a bomb, not a frame.
inline constexpr size_t kMaxInflatedFrame = 1 << 20;

DecodedLine DecodeLine(std::string_view line);

// A zlib stream read to its end, its output limited to `cap` bytes. An
// output beyond the cap fails with an error of kind kInvalid; a broken
// stream with kind kParse.
common::Result<std::string> zlibUncompress(std::string_view data, size_t cap = kMaxInflatedFrame);

// Scan payloads dropped by DecodeLine because they inflated beyond the cap.
uint64_t OversizeScanDrops();

}  // namespace vantor
