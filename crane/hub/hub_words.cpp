// hub_words.cpp: word splitting and number reading of the remote commands.
#include "crane/hub/hub_words.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "libcommon/gofmt.h"

namespace crane::hubwords {

namespace {

// Byte length of the white-space character at s[i], 0 when there is none.
// Unicode white space as the trimming of received texts knows it.
size_t SpaceAt(std::string_view s, size_t i) {
  // Plain char may be signed, and the comparison with 0xE2 below would then never match.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Near the end of the text substr returns a shorter piece, so a cut-off sequence does not match
  // and nothing is read past the end.
  auto has = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (has("\xC2\x85") || has("\xC2\xA0")) return 2;
  if (has("\xE1\x9A\x80") || has("\xE2\x80\xA8") || has("\xE2\x80\xA9") || has("\xE2\x80\xAF") ||
      has("\xE2\x81\x9F") || has("\xE3\x80\x80"))
    return 3;
  // This covers U+2000 to U+200A, which differ only in the last byte.
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

}  // namespace

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SpaceAt(text, i);
    if (n > 0) {
      // Later blanks of the same run find cur empty, so no empty word is stored.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
      continue;
    }
    cur.push_back(text[i]);
    i++;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<double> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Only the plain decimal spelling: no hex, no inf/nan, no blanks.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E'))
      return std::nullopt;
  }
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string buf(s);
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // mislead the check below.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  // Overflow is already refused as infinite. A range error on a tiny value such as "1e-400" is
  // underflow and is accepted as zero or nearly so.
  if (errno == ERANGE && std::fabs(v) > 1.0) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  // The negative side reaches one further, so that the int64 minimum can be read.
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, so v never passes the limit: 9223372036854775808 is refused
    // without a minus sign and accepted with one.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude 2^63 does not fit int64 before negation, so the minimum is returned directly.
  if (neg)
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::string RoundedSeconds(std::chrono::nanoseconds d) {
  // Exact halves go to the even second: 1500 ms and 2500 ms both give "2s".
  return common::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace crane::hubwords
