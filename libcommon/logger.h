// logger.h: the one process-wide logger. No levels: every line is
// "YYYY/MM/DD HH:MM:SS.uuuuuu <text>" (or to the second, for corvex).
// Lines go to a sink, standard error by default; crane routes them into its
// console. Safe to call from any thread; the sink is called under no lock of
// the caller's and with the logger's own lock released.
//
// A program that logs a line per unit of work (corvex, per relayed chunk)
// turns on the batched writer: standard-error lines are then copied into a
// bounded buffer and written out in batches by a thread of the logger's
// own, so a caller makes no system call for its line. Lines keep their
// order and none is lost: a caller waits while the buffer is full. What is
// buffered is written by Flush, by StopBatchedWriter and at exit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common {

enum class LogClock { kMicroseconds, kSeconds };

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;  // line without '\n'

  static constexpr size_t kBatchBufferBytes = 1 << 20;

  static Logger& Get();

  void SetSink(Sink sink);    // empty sink: back to standard error
  void SetClock(LogClock c);  // how the time stamp is printed
  void Line(std::string_view text);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The time stamp prefix for "now", with the trailing blank.
  std::string Stamp() const;

  // Standard-error lines from now on go through a buffer of `capacity`
  // bytes and the writer thread; written out at exit at the latest. False
  // (and lines stay direct) when no thread could be started. The thread
  // inherits the caller's signal mask: start it after signals are blocked.
  bool StartBatchedWriter(size_t capacity = kBatchBufferBytes);
  // Returns once every line logged before the call has been written.
  void Flush();
  // Writes what is buffered, ends the writer thread; lines are direct again.
  void StopBatchedWriter();

 private:
  Logger() = default;
  struct Impl;
  Impl* impl() const;
};

// Shorthand for Logger::Get().Printf(...).
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
