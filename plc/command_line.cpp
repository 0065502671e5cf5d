/*
 * Turns the argument list into Settings in one pass from left to right, starting from the
 * defaults.
 */
#include "plc/command_line.h"

#include <optional>

namespace plc {
namespace {

std::optional<uint16_t> parsePort(const std::string& text) {
  size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  if (i == text.size()) return std::nullopt;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps value at 655359 or less, so it cannot wrap however long the
    // text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Settings parseCommandLine(const std::vector<std::string>& args) {
  Settings s;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--port" || a == "-p") {
      // The next argument is consumed whatever it is: "--port --fast" gives port 502 and leaves
      // fast off. A final "--port" changes nothing.
      if (i + 1 < args.size()) {
        s.port = parsePort(args[i + 1]).value_or(kDefaultPort);
        ++i;
      }
    } else if (a == "--fast" || a == "-f") {
      s.fast = true;
    }
  }
  return s;
}

}  // namespace plc
