// commands_text.h: the small text helpers of the command interpreter and the
// load and hook handlers: splitting at white space and strict number parsing
// (case folding and trimming: libcommon/text.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// Split at runs of white space; no empty words.
std::vector<std::string> splitWords(std::string_view s);
std::vector<std::string> splitOn(std::string_view s, char sep);
// The whole text as a decimal int ("+" or "-" allowed); false otherwise.
bool parseIntStrict(std::string_view s, int* out);
// The whole text as a finite float / double; false otherwise.
bool parseFloatStrict(std::string_view s, float* out);
bool parseDoubleStrict(std::string_view s, double* out);

}  // namespace vantor
