// text.h: the small string helpers every program shares.
//   ToLowerAscii: A-Z to a-z only, independent of the locale
//   TrimAscii:    strips ASCII white space (space, \t \n \v \f \r) at both ends
//   VisibleText:  outside text made safe for a terminal or a log line: control
//                 characters (C0, DEL, C1) and bytes that are not UTF-8 become
//                 visible escapes (\x1b, \u009b); printable UTF-8 is kept as it is
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string ToLowerAscii(std::string_view s);
std::string_view TrimAscii(std::string_view s);
std::string VisibleText(std::string_view s);

}  // namespace common
