#include "libcommon/logger.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "libcommon/gofmt.h"

namespace common {

struct Logger::Impl {
  std::mutex mu;
  Sink sink;
  LogClock clock = LogClock::kMicroseconds;
  std::mutex write_mu;  // keeps stderr lines whole
};

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

Logger::Impl* Logger::impl() {
  static Impl impl;
  return &impl;
}

void Logger::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lk(impl()->mu);
  impl()->sink = std::move(sink);
}

void Logger::SetClock(LogClock c) {
  std::lock_guard<std::mutex> lk(impl()->mu);
  impl()->clock = c;
}

std::string Logger::Stamp() const {
  LogClock clock;
  {
    std::lock_guard<std::mutex> lk(const_cast<Logger*>(this)->impl()->mu);
    clock = const_cast<Logger*>(this)->impl()->clock;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const time_t sec = static_cast<time_t>(secs.count());
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  struct tm tm;
  localtime_r(&sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  if (clock == LogClock::kMicroseconds) {
    snprintf(buf + n, sizeof buf - n, ".%06ld ", static_cast<long>(usec));
  } else {
    snprintf(buf + n, sizeof buf - n, " ");
  }
  return buf;
}

void Logger::Line(std::string_view text) {
  std::string line = Stamp();
  line.append(text);
  // Like Go's log package: one line feed ends the line, so a text that ends
  // in one gets no second; further line feeds are the text's own.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  Sink sink;
  {
    std::lock_guard<std::mutex> lk(impl()->mu);
    sink = impl()->sink;
  }
  if (sink) {
    try {
      sink(line);
      return;
    } catch (...) {
      // A failing sink must not take the caller down; fall back to stderr.
    }
  }
  std::lock_guard<std::mutex> lk(impl()->write_mu);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  Line(text);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VSprintf(fmt, ap);
  va_end(ap);
  Logger::Get().Line(text);
}

}  // namespace common
