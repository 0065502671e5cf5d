/*
 * Breaks a command line into words and turns words into numbers. The number parsers check the
 * whole word against a strict grammar, so "12x" is refused rather than read as 12. Failure is an
 * empty optional, and no function keeps state.
 */
#include "crane/machine/command_words.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace crane {

namespace {
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    // Trailing blanks leave i and j both at the end, so no empty word is added.
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<int64_t> ParseDecimalInt(std::string_view s, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    int d = s[i] - '0';
    // Division truncates toward zero, which makes this the exact limit: at v = -922337203685477580
    // a further 8 fits, a 9 does not.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> ParseDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Counts both sides of the point: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace crane
