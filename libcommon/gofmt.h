// gofmt.h: the Go-style text forms the system's messages use.
//   FormatDuration: "%v" of a duration (0s, 850ms, 1.234s, 45s, 2m5s, 1h0m0s, 1.5µs)
//   Quote:          "%q" of a string (double quotes, Go escapes, valid UTF-8 kept)
//   FormatBool:     true / false
//   FormatIntList:  [1 2 3]
//   Sprintf:        printf into a std::string
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

std::string FormatDuration(std::chrono::nanoseconds d);
std::string Quote(std::string_view s);
inline const char* FormatBool(bool b) {
  return b ? "true" : "false";
}
std::string FormatIntList(const std::vector<int64_t>& v);
std::string FormatIntList(const std::vector<int>& v);
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

}  // namespace common
