// console_text.h: text helpers of the console screen and its commands:
// white space as Unicode defines it (the ideographic space included), ASCII
// case folding, UTF-8 to code points and back. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace crane::consoletext {

bool IsSpace(char32_t c);
// Leading and trailing white space removed.
std::string TrimSpace(std::string_view s);
// Split at runs of white space; no empty words.
std::vector<std::string> Fields(std::string_view s);
std::string Upper(std::string_view s);
// Invalid bytes decode to U+FFFD, one per byte.
std::u32string Decode(std::string_view s);
std::string Encode(std::u32string_view s);
// One log line made safe for the screen: the colour sequences of crane's own
// texts (ESC [ digits and ';' m) are kept, every other control character and
// invalid byte is made visible as VisibleText does (\x1b, \u009b).
std::string ScreenSafe(std::string_view line);

}  // namespace crane::consoletext
