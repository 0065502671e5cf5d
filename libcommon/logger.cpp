#include "libcommon/logger.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "libcommon/gofmt.h"
#include "libcommon/platform/io.h"

namespace common {
namespace {

using SysClock = std::chrono::system_clock;

// Longest stamp: "YYYY/MM/DD HH:MM:SS.uuuuuu " with a year of up to 5 digits.
constexpr size_t kStampMax = 32;
// The writer writes at once when this much is waiting; less, and it gives
// the callers a moment to add more, so a busy log goes out in few writes.
constexpr size_t kGatherBytes = 64 * 1024;
constexpr auto kGatherWait = std::chrono::milliseconds(1);

// Appends the stamp for `now`. The date and time of day are formatted once
// per second (and per thread): the local-time conversion is what costs.
void AppendStamp(std::string& out, LogClock clock, SysClock::time_point now) {
  thread_local time_t cached_sec = -1;
  thread_local char cached[kStampMax];
  thread_local size_t cached_len = 0;
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const time_t sec = static_cast<time_t>(secs.count());
  if (sec != cached_sec) {
    struct tm tm;
    localtime_r(&sec, &tm);
    cached_len = strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S", &tm);
    cached_sec = sec;
  }
  out.append(cached, cached_len);
  if (clock == LogClock::kMicroseconds) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    char frac[16];
    const int n = snprintf(frac, sizeof frac, ".%06ld ", static_cast<long>(usec));
    out.append(frac, static_cast<size_t>(n));
  } else {
    out.push_back(' ');
  }
}

// Writes all of `data` to standard error; gives up only when the stream is
// gone (closed, broken pipe), where nothing can be written anyway.
void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    const platform::IoResult r = platform::WriteAll(platform::kStderr, data);
    data.remove_prefix(r.count);
    if (r.done()) return;
    if (r.state == platform::IoState::kWouldBlock) {
      platform::PollFd p{.fd = platform::kStderr, .wantRead = false, .wantWrite = true};
      (void)platform::Poll(std::span<platform::PollFd>(&p, 1), std::chrono::milliseconds(100));
      continue;
    }
    if (r.state != platform::IoState::kInterrupted) return;
  }
}

void StopBatchedWriterAtExit() {
  Logger::Get().StopBatchedWriter();
}

}  // namespace

struct Logger::Impl {
  std::mutex mu;  // the sink
  Sink sink;
  std::atomic<bool> has_sink{false};
  std::atomic<LogClock> clock{LogClock::kMicroseconds};
  std::mutex write_mu;  // keeps direct stderr lines whole

  // The batched writer. `buf` holds whole lines in order; `appended` and
  // `written` count bytes ever put into it and written out of it.
  std::atomic<bool> batched{false};  // a hint; `on` under buf_mu decides
  std::mutex buf_mu;
  std::condition_variable work_cv;  // the writer: lines to write, a waiter, stop
  std::condition_variable room_cv;  // callers: room made, lines written
  bool on = false;
  bool stop = false;
  bool writer_idle = false;  // asleep until a caller wakes it
  size_t cap = 0;
  std::string buf;
  uint64_t appended = 0, written = 0;
  int room_waiters = 0, flush_waiters = 0;
  std::thread writer;

  void writerLoop();
};

void Logger::Impl::writerLoop() {
  pthread_setname_np(pthread_self(), "log-writer");  // for ps and profilers
  std::string out;
  out.reserve(cap);
  std::unique_lock<std::mutex> lk(buf_mu);
  for (;;) {
    if (buf.empty()) {
      if (stop) break;
      writer_idle = true;
      work_cv.wait(lk, [&] { return !buf.empty() || stop; });
      writer_idle = false;
      continue;
    }
    out.swap(buf);  // both keep their capacity: no allocation per batch
    lk.unlock();
    WriteStderr(out);
    const size_t n = out.size();
    out.clear();
    lk.lock();
    written += n;
    if (room_waiters > 0 || flush_waiters > 0) room_cv.notify_all();
    if (!stop && room_waiters == 0 && flush_waiters == 0 && buf.size() < kGatherBytes) {
      // Callers do not wake the writer meanwhile; a waiter or stop does.
      work_cv.wait_for(lk, kGatherWait, [&] {
        return stop || room_waiters > 0 || flush_waiters > 0 || buf.size() >= kGatherBytes;
      });
    }
  }
  on = false;
  batched.store(false);
  room_cv.notify_all();
}

Logger& Logger::Get() {
  static Logger logger;
  return logger;
}

Logger::Impl* Logger::impl() const {
  static Impl impl;
  return &impl;
}

void Logger::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lk(impl()->mu);
  impl()->has_sink.store(static_cast<bool>(sink));
  impl()->sink = std::move(sink);
}

void Logger::SetClock(LogClock c) {
  impl()->clock.store(c);
}

std::string Logger::Stamp() const {
  std::string s;
  AppendStamp(s, impl()->clock.load(), SysClock::now());
  return s;
}

void Logger::Line(std::string_view text) {
  Impl* im = impl();
  // Like Go's log package: one line feed ends the line, so a text that ends
  // in one gets no second; further line feeds are the text's own.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const LogClock clock = im->clock.load();
  if (im->has_sink.load()) {
    Sink sink;
    {
      std::lock_guard<std::mutex> lk(im->mu);
      sink = im->sink;
    }
    if (sink) {
      std::string line = Stamp();
      line.append(text);
      try {
        sink(line);
        return;
      } catch (...) {
        // A failing sink must not take the caller down; fall back to stderr.
      }
    }
  }
  if (im->batched.load()) {
    std::unique_lock<std::mutex> lk(im->buf_mu);
    if (im->on) {
      const size_t need = kStampMax + text.size() + 1;
      // A line longer than the whole buffer goes in alone.
      while (!im->buf.empty() && im->buf.size() + need > im->cap) {
        ++im->room_waiters;
        im->work_cv.notify_one();
        im->room_cv.wait(lk);
        --im->room_waiters;
      }
      if (im->on) {
        const size_t before = im->buf.size();
        // Stamped under the lock, so stamps never go backwards down the log.
        AppendStamp(im->buf, clock, SysClock::now());
        im->buf.append(text);
        im->buf.push_back('\n');
        im->appended += im->buf.size() - before;
        const bool wake = im->writer_idle;
        im->writer_idle = false;
        lk.unlock();
        if (wake) im->work_cv.notify_one();
        return;
      }
    }
  }
  std::string line;
  line.reserve(kStampMax + text.size() + 1);
  AppendStamp(line, clock, SysClock::now());
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lk(im->write_mu);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

bool Logger::StartBatchedWriter(size_t capacity) {
  Impl* im = impl();
  {
    std::lock_guard<std::mutex> lk(im->buf_mu);
    if (im->on) return true;
    im->cap = capacity > 0 ? capacity : kBatchBufferBytes;
    im->buf.reserve(im->cap + kStampMax);
    im->stop = false;
    try {
      im->writer = std::thread([im] { im->writerLoop(); });
    } catch (const std::system_error&) {
      return false;
    }
    im->on = true;
    im->batched.store(true);
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(StopBatchedWriterAtExit); });
  return true;
}

void Logger::Flush() {
  Impl* im = impl();
  std::unique_lock<std::mutex> lk(im->buf_mu);
  if (!im->on) return;
  const uint64_t target = im->appended;
  ++im->flush_waiters;
  im->work_cv.notify_one();
  im->room_cv.wait(lk, [&] { return !im->on || im->written >= target; });
  --im->flush_waiters;
}

void Logger::StopBatchedWriter() {
  Impl* im = impl();
  std::thread writer;
  {
    std::lock_guard<std::mutex> lk(im->buf_mu);
    if (!im->writer.joinable()) return;
    im->stop = true;
    writer = std::move(im->writer);
  }
  im->work_cv.notify_one();
  writer.join();  // it writes what is left first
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
