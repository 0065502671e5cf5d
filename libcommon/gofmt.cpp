/*
 * Produces Go-style text for durations, quoted strings and integer lists, and printf-style text of
 * any length. Durations are computed in unsigned integers, so no digit is lost to rounding;
 * quoting decodes UTF-8 rune by rune and escapes what is invalid or a control character.
 */
#include "libcommon/gofmt.h"

#include <cstdio>
#include <cstdlib>

namespace common {
namespace {

// Digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string fracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    char buf[32];
    // Padding to prec digits keeps leading zeros: 1050 with prec 3 has fraction 50, printed "050"
    // and trimmed to give "1.05".
    snprintf(buf, sizeof buf, "%0*llu", prec, static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Expects a valid code point, as decodeRune() delivers. U+00E9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 rune at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // min is the smallest value that needs this length; anything below it is an overlong form, such
  // as 0xC0 0x80 for zero, and is refused at the end.
  uint32_t v, min;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not valid in UTF-8 either. *r is written only on
  // success.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracText(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // For 90.5 s, secs is 90 and this part gives "30.5s"; the one whole minute in front makes
    // "1m30.5s".
    std::string s = fracText((secs % 60) * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      // Minutes are written even when zero under an hour, so 3600 s reads "1h0m0s".
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, &r);
    // An invalid byte is escaped alone and decoding resumes at the next one, so a broken sequence
    // cannot swallow valid text after it.
    if (n == 0) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '\a':
        out += "\\a";
        // Continues the outer loop, skipping the general output below.
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    char buf[16];
    // Control characters without a short escape end up here.
    if (r < 0x20 || r == 0x7F) {
      snprintf(buf, sizeof buf, "\\x%02x", r);
      out += buf;
    } else if (r >= 0x80 && r < 0xA0) {
      snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      appendUtf8(out, r);
    }
  }
  out += "\"";
  return out;
}

std::string FormatIntList(const std::vector<int64_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

std::string FormatIntList(const std::vector<int>& v) {
  return FormatIntList(std::vector<int64_t>(v.begin(), v.end()));
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first pass consumes its va_list, so it runs on a copy and leaves ap usable for a second
  // pass.
  va_copy(copy, ap);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminator, so a text of 511 characters still fits; from 512 on, a buffer of
  // the exact size is filled again.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  // Drops the extra byte that held vsnprintf's terminator.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace common
