/*
 * Turns distance text into millimetres and converts between millimetres, raw units and
 * register-sized integers. ParseDistance trims the text, picks the unit by its ending, has
 * parseNumber read the rest, scales the result and lets fitsRaw refuse what a raw register cannot
 * hold. MmToRawChecked applies the same range test, while MmToRaw saturates.
 */
#include "crane/machine/units.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {
namespace {

// Both int32 limits are exact as doubles, so comparing against them loses nothing.
constexpr double kRawMin = static_cast<double>(std::numeric_limits<int32_t>::min());
constexpr double kRawMax = static_cast<double>(std::numeric_limits<int32_t>::max());

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// [+-] digits [. digits] [e [+-] digits], with at least one mantissa digit.
bool isDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) i++, exp++;
    // Refuses "1e" and "1e+", where strtod would quietly read just the 1.
    if (exp == 0) return false;
  }
  return i == s.size();
}

// isDecimal decides the syntax before strtod runs, because strtod also takes "inf", "nan" and hex
// floats. The string copy provides the terminating zero that strtod needs.
common::Result<double> parseNumber(std::string_view num) {
  std::string s(num);
  const std::string q = common::Quote(s);
  if (!isDecimal(s)) {
    return common::Error("strconv.ParseFloat: parsing " + q + ": invalid syntax",
                         common::ErrorKind::kParse);
  }
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could be
  // mistaken for a new one.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // Underflow rounds toward zero and is kept; only overflow is an error.
  if (errno == ERANGE && std::isinf(v)) {
    return common::Error("strconv.ParseFloat: parsing " + q + ": value out of range",
                         common::ErrorKind::kParse);
  }
  return v;
}

bool fitsRaw(double mm) {
  // Rounds before testing, so the test sees the value that would be stored: 214748364.74 mm rounds
  // to 2147483647 and fits. isfinite also catches an overflow in mm * 10.
  double r = std::round(mm * 10);
  return std::isfinite(r) && r >= kRawMin && r <= kRawMax;
}

}  // namespace

common::Result<double> ParseDistance(std::string_view text) {
  std::string_view t = common::TrimAscii(text);
  if (t.empty()) return common::Error("distance cannot be empty", common::ErrorKind::kInvalid);
  const std::string q = common::Quote(t);
  double mm = 0;
  // "mm" has to be tested before "m", since it ends in "m" too: "5mm" would otherwise be read as
  // metres with "5m" as the number.
  if (t.size() >= 2 && lower(t[t.size() - 2]) == 'm' && lower(t.back()) == 'm') {
    auto v = parseNumber(common::TrimAscii(t.substr(0, t.size() - 2)));
    if (!v.ok()) return v.error().WrapFormat("invalid millimeter value %s", q.c_str());
    mm = *v;
  } else if (lower(t.back()) == 'm') {
    auto v = parseNumber(common::TrimAscii(t.substr(0, t.size() - 1)));
    if (!v.ok()) return v.error().WrapFormat("invalid meter value %s", q.c_str());
    mm = *v * 1000;
  } else {
    auto v = parseNumber(t);
    if (!v.ok()) {
      return v.error().WrapFormat("invalid distance %s (units: 'm', 'mm', or unitless for 0.1mm)",
                                  q.c_str());
    }
    mm = *v * 0.1;
  }
  // Every distance ends up in a 32-bit raw register; refuse what cannot.
  if (!fitsRaw(mm)) {
    return common::Error::Format("distance %s out of range (the PLC takes at most ±214748364.7 mm)",
                                 q.c_str());
  }
  return mm;
}

int32_t MmToRaw(double mm) {
  double r = std::round(mm * 10);
  // NaN fails both comparisons below and would reach the cast, so it is taken out first.
  if (std::isnan(r)) return 0;
  // Clamps before the cast, because casting a double outside the int32 range is undefined
  // behaviour.
  if (r <= kRawMin) return std::numeric_limits<int32_t>::min();
  if (r >= kRawMax) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

common::Result<int32_t> MmToRawChecked(double mm) {
  // fitsRaw would refuse these as well; testing here first gives them a message of their own.
  if (!std::isfinite(mm)) {
    return common::Error::Format("distance %f mm is not a finite number", mm);
  }
  if (!fitsRaw(mm)) {
    return common::Error::Format("distance %.1f mm is outside the PLC's 32-bit raw range", mm);
  }
  return static_cast<int32_t>(std::round(mm * 10));
}

double RawToMm(int32_t raw) {
  return static_cast<double>(raw) / 10;
}

common::Result<int16_t> RoundFrequency(double hz) {
  // NaN would pass both range tests below and reach the cast.
  if (std::isnan(hz)) return common::Error("frequency is not a number");
  double r = std::round(hz);
  if (r <= 0) return static_cast<int16_t>(0);
  // Tested after rounding, so 32767.4 is accepted as 32767 and 32767.5 is refused as 32768.
  if (r > std::numeric_limits<int16_t>::max()) {
    return common::Error::Format("frequency %.0f Hz is out of range (1..32767 Hz)", r);
  }
  return static_cast<int16_t>(r);
}

std::optional<int32_t> FitInt32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

}  // namespace crane
