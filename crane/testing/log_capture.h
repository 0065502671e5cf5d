// log_capture.h: collects the process logger's lines for a test and puts
// the default sink back afterwards. Test code only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libcommon/logger.h"

namespace crane::testing {

class LogCapture {
 public:
  LogCapture() {
    common::Logger::Get().SetSink([this](const std::string& line) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { common::Logger::Get().SetSink(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines that contain `needle`.
  int Count(const std::string& needle) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace crane::testing
