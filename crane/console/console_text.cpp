/*
 * Works on UTF-8 text for the console: trimming and splitting at Unicode white space, conversion
 * to and from code points, and escaping for display. TrimSpace, Fields and Decode all step through
 * the bytes with next(), so they agree on where a character ends and how a broken one counts.
 * Trimming and splitting copy the original bytes, so invalid input passes through them unchanged,
 * whereas Decode replaces it.
 */
#include "crane/console/console_text.h"

#include "libcommon/text.h"

namespace crane::consoletext {

namespace {

// One code point from the front of s at i; advances i. Invalid bytes give
// U+FFFD and advance by one.
char32_t next(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). Every path advances i, which is what ends the callers'
  // loops.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int need = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(need) >= s.size()) {  // cut short
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is skipped, so a good character after a broken one survives: E2 41 gives
    // U+FFFD and then 'A'.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // below the two-byte minimum of 0x80, so it is not taken as a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(need) + 1;
  return cp;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One forward pass: begin is fixed at the first non-space character and end moves past each later
// one. " a b " gives begin 1 and end 4, hence "a b". With no such character begin stays at the
// size and end at 0, giving an empty string.
std::string TrimSpace(std::string_view s) {
  size_t i = 0, begin = s.size(), end = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next(s, i);
    if (!IsSpace(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::string();
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open, so a run of spaces closes a word once and adds no empty ones.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next(s, i);
    if (IsSpace(c)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte characters stay as they
// are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  // Each code point uses at least one byte, so this capacity is enough.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(next(s, i));
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Values that UTF-8 cannot carry are written as U+FFFD, the bytes EF BF BD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string ScreenSafe(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t plain = 0;  // start of the text not yet copied
  for (size_t i = 0; i < line.size(); ++i) {
    // An escape that starts no complete colour sequence stays in the pending text and goes through
    // VisibleText with it.
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') continue;
    size_t j = i + 2;
    while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
    if (j >= line.size() || line[j] != 'm') continue;
    out += common::VisibleText(line.substr(plain, i - plain));
    out.append(line.substr(i, j + 1 - i));
    plain = j + 1;
    // The loop's increment then steps past the 'm'. Sequences standing side by side leave an empty
    // stretch between them.
    i = j;
  }
  out += common::VisibleText(line.substr(plain));
  return out;
}

}  // namespace crane::consoletext
