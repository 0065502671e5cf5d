// commands_text.h: the small text helpers of the command interpreter and the
// load and hook handlers: ASCII case folding, trimming, splitting at white
// space and strict number parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor {

std::string lowerASCII(std::string_view s);
std::string trimSpace(std::string_view s);
// Split at runs of white space; no empty words.
std::vector<std::string> splitWords(std::string_view s);
std::vector<std::string> splitOn(std::string_view s, char sep);
// The whole text as a decimal int ("+" or "-" allowed); false otherwise.
bool parseIntStrict(std::string_view s, int* out);
// The whole text as a finite float / double; false otherwise.
bool parseFloatStrict(std::string_view s, float* out);
bool parseDoubleStrict(std::string_view s, double* out);

}  // namespace vantor
