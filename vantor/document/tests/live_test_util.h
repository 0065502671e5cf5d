// live_test_util.h: a scene document over a fresh scene with its callbacks
// recorded, and a capture of the process log. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/logger.h"
#include "libcommon/testing/program_fixtures.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "vantor/document/doc.h"

namespace vantor::testing {

// Collects log lines (without their time stamps) while it lives.
class LogCapture {
 public:
  LogCapture() {
    common::Logger::Get().SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      // "YYYY/MM/DD HH:MM:SS.uuuuuu " is 27 characters.
      lines_.push_back(line.size() > 27 ? line.substr(27) : line);
    });
  }
  ~LogCapture() { common::Logger::Get().SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  bool Contains(const std::string& part) const {
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DocFixture : public ::testing::Test {
 protected:
  DocFixture() {
    doc.SendChat = [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      chats.push_back(t);
    };
    doc.OnChange = [this] { ++changes; };
    doc.OnCamera = [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      cameras.push_back(t);
    };
    doc.HubDropped = [this] { return hubDropped.load(); };
  }
  std::vector<std::string> Chats() {
    std::lock_guard<std::mutex> lk(mu);
    return chats;
  }
  int Changes() const { return changes.load(); }

  common::testing::TempDir tmp;
  Scene scene = NewScene();
  Doc doc{scene, tmp.File("scans"), true};
  std::mutex mu;
  std::vector<std::string> chats;
  std::vector<std::string> cameras;
  std::atomic<int> changes{0};
  std::atomic<int64_t> hubDropped{0};
};

using common::testing::WaitUntil;

using Corvex = common::testing::CorvexProcess;

// The python hub client beside these tests.
inline std::string HubPeerScript() {
  std::string dir = TEST_SOURCE_DIR;
  return dir + "/vantor/document/tests/fixtures/live/hub_peer.py";
}

}  // namespace vantor::testing
