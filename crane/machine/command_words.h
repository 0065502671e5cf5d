// command_words.h: how console commands read what the operator typed:
// words, case, and the decimal numbers of the command language. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/text.h"

namespace crane {

// Splits at runs of blanks (space, tab, CR, LF, VT, FF); no empty words.
std::vector<std::string> SplitWords(std::string_view line);
// ASCII letters only; other bytes (UTF-8 words) are kept as they are.
using common::ToLowerAscii;
std::string ToUpperAscii(std::string_view s);

// An optional sign and decimal digits, nothing else, within [lo, hi].
std::optional<int64_t> ParseDecimalInt(std::string_view s, int64_t lo = INT64_MIN,
                                       int64_t hi = INT64_MAX);
// A finite decimal number: optional sign, digits with an optional fraction,
// optional exponent. No blanks, no hex, no inf/nan.
std::optional<double> ParseDecimalFloat(std::string_view s);

// The word at `i`, or "" when the line is shorter.
inline std::string WordAt(const std::vector<std::string>& w, size_t i) {
  return i < w.size() ? w[i] : std::string();
}

}  // namespace crane
