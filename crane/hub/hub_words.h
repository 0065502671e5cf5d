// hub_words.h: the word handling of the remote command interpreter: splitting
// at runs of white space, ASCII lower-casing, decimal numbers and the
// whole-second duration form of the replies. Pure functions, any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crane::hubwords {

// Words of a text split at runs of white space; no empty words.
std::vector<std::string> Split(std::string_view text);
// A decimal number with optional sign, point and exponent; the whole word
// must read, and infinities and NaN are refused.
std::optional<double> ParseDecimal(std::string_view s);
// A plain decimal integer with an optional sign, within int64.
std::optional<int64_t> ParseInteger(std::string_view s);
// A span rounded to whole seconds in the compact unit form ("0s", "1m5s").
std::string RoundedSeconds(std::chrono::nanoseconds d);

}  // namespace crane::hubwords
