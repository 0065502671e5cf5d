// json_time.cpp: RFC 3339 text of WallTime, with civil-date arithmetic that
// covers the years 1 to 9999 independent of the C library's time_t range.
#include "libcargo/json_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "libcommon/gofmt.h"

namespace cargo {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: that day gives 0, and January 1 gives (153 * 10 + 2) / 5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era
  // is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same eras and years starting in March.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era,
  // 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Moves January and February back into the civil year: day 0 arrives here as 1969 with month 1
  // and leaves as 1970.
  y += m <= 2;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; ParseRfc3339 tests the range first.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos]; false when any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Rounds down where C++ division rounds toward zero: -1 by 86400 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

WallTime WallTime::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  WallTime t;
  // Rounding down keeps nanos from going negative for times before 1970.
  t.unix_seconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm local {};
  // When the local time can't be determined the offset is 0, so the time is shown as UTC.
  t.offset_seconds =
      localtime_r(&secs, &local) != nullptr ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return t;
}

std::string FormatRfc3339(const WallTime& t) {
  // Shifting by the offset makes the date and clock below those of the time's own zone. One second
  // before 1970 in UTC gives day -1 and second 86399, that is 1969-12-31T23:59:59Z.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = common::Sprintf("%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m,
                                    d, static_cast<int>(sod / 3600),
                                    static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000" and then ".005".
    std::string frac = common::Sprintf("%09d", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    const int32_t off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    out +=
        common::Sprintf("%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

common::Result<WallTime> ParseRfc3339(std::string_view s) {
  auto bad = [&s]() {
    return common::Error("parsing time " + common::Quote(s) + ": not an RFC 3339 time",
                         common::ErrorKind::kParse);
  };
  int year, month, day, hour, minute, second;
  // The order matters: the length test comes before the direct reads of s[4] and later separators.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // A second of 60 is refused, so leap seconds don't parse.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is an error rather than being rounded, which also keeps nanos within
      // int32_t.
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: ".25" holds 25 after two digits and is multiplied by ten seven times
    // to 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole time invalid.
  if (pos != s.size()) return bad();
  WallTime t;
  // The offset is subtracted to reach UTC: 12:00 at +08:00 is stored as 04:00 UTC.
  t.unix_seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace cargo
