// commands_text.cpp: text helpers of the command interpreter.
#include "vantor/document/commands_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantor {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool parseIntStrict(std::string_view s, int* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool parseDoubleStrict(std::string_view s, double* out) {
  if (s.empty() || isSpace(s[0])) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  // Hexadecimal floats, "inf" and "nan" are no numbers of these texts.
  for (char c : t) {
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N') return false;
  }
  *out = v;
  return true;
}

bool parseFloatStrict(std::string_view s, float* out) {
  double d = 0;
  if (!parseDoubleStrict(s, &d)) return false;
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return false;
  *out = f;
  return true;
}

}  // namespace vantor
