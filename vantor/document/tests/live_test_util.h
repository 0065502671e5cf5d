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
#include "libcommon/testing/test_support.h"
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

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The real relay on a free port, its output in corvex.log in `dir`.
class Corvex {
 public:
  explicit Corvex(const common::testing::TempDir& dir)
      : dir_(dir), port_(common::testing::FreeTcpPort()) {
    common::testing::ChildProcess::Options o;
    o.args = {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1", common::testing::BinaryPath("corvex"),
              "-listen", std::to_string(port_)};
    o.env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}, {"OUT", dir.File("corvex.log")}};
    o.cwd = dir.path();
    proc_ = std::make_unique<common::testing::ChildProcess>("/bin/sh", o);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream f(dir_.File("corvex.log"), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  size_t LogCount(const std::string& needle) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool Listening() const {
    return Eventually([&] { return LogCount("listen on port") > 0; });
  }

 private:
  const common::testing::TempDir& dir_;
  int port_;
  std::unique_ptr<common::testing::ChildProcess> proc_;
};

// The python hub client beside these tests.
inline std::string HubPeerScript() {
  std::string dir = TEST_SOURCE_DIR;
  return dir + "/vantor/document/tests/fixtures/live/hub_peer.py";
}

}  // namespace vantor::testing
