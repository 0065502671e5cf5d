// json_time.h: a point in time as crane's data files write it: RFC 3339 text
// with up to nine fractional second digits (trailing zeros dropped) and the
// zone offset ("Z" for UTC). The zero time is midnight UTC of January 1 of the
// year 1. The offset is kept with the instant, so a time read from a file is
// written back exactly as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace cargo {

struct WallTime {
  // Seconds since 1970-01-01T00:00:00Z; the zero time is year 1.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 .. 999999999
  int32_t offset_seconds = 0;  // east of UTC

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The current time in the local zone.
  static WallTime Now();
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const WallTime&) const = default;
};

// The zero time as the files write it.
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

std::string FormatRfc3339(const WallTime& t);
// Strict: YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM).
common::Result<WallTime> ParseRfc3339(std::string_view text);

}  // namespace cargo
