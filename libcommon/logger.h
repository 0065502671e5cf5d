// logger.h: the one process-wide logger. No levels: every line is
// "YYYY/MM/DD HH:MM:SS.uuuuuu <text>" (or to the second, for corvex).
// Lines go to a sink, standard error by default; crane routes them into its
// console. Safe to call from any thread; the sink is called under no lock of
// the caller's and with the logger's own lock released.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace common {

enum class LogClock { kMicroseconds, kSeconds };

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;  // line without '\n'

  static Logger& Get();

  void SetSink(Sink sink);    // empty sink: back to standard error
  void SetClock(LogClock c);  // how the time stamp is printed
  void Line(std::string_view text);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The time stamp prefix for "now", with the trailing blank.
  std::string Stamp() const;

 private:
  Logger() = default;
  struct Impl;
  Impl* impl();
};

// Shorthand for Logger::Get().Printf(...).
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
