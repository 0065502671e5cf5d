// Test support for the grab manager and the load workflow: the real `plc`
// simulator on a free port, a Modbus client on it, and recorders for the hub
// texts and console lines the code under test produces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crane/workflows/load_ports.h"
#include "crane/plc_link/modbus_client.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/testing/program_fixtures.h"

namespace crane::loadtest {

using namespace std::chrono_literals;

using common::testing::WaitUntil;

using Plc = common::testing::PlcProcess;

// A polling client on `addr` with short periods, connected and with limits read.
inline std::shared_ptr<ModbusClient> StartClient(const std::string& addr) {
  ModbusClientOptions o;
  o.addr = addr;
  o.poll_ms = 20;
  o.limits_poll_ms = 60000;
  auto c = NewModbusClient(o);
  c->SetTimeoutMs(500);
  c->Start();
  WaitUntil([&] { return c->IsConnected() && c->GetLimitsData().last_read.has_value(); });
  return c;
}

// Records everything sent to the hub; IsConnected answers `linked`.
class HubRecorder {
 public:
  LoadHubPort Port() {
    LoadHubPort p;
    p.IsConnected = [this] {
      std::lock_guard lk(mu_);
      return linked_;
    };
    p.SendChat = [this](const std::string& t) { add(t); };
    p.SendRawOrChat = [this](const std::string& t) { add("raw:" + t); };
    p.SetHookShape = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      shapes_.push_back(s);
    };
    return p;
  }
  void SetLinked(bool on) {
    std::lock_guard lk(mu_);
    linked_ = on;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  std::vector<std::string> Shapes() {
    std::lock_guard lk(mu_);
    return shapes_;
  }
  // Texts that begin with `prefix`.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& t : Texts()) {
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
  }
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return !With(prefix).empty(); }, timeout);
  }

 private:
  void add(const std::string& t) {
    std::lock_guard lk(mu_);
    texts_.push_back(t);
  }
  std::mutex mu_;
  bool linked_ = true;
  std::vector<std::string> texts_;
  std::vector<std::string> shapes_;
};

// Records the console lines.
class LogRecorder {
 public:
  PrintFn Fn() {
    return [this](const std::string& t) {
      std::lock_guard lk(mu_);
      lines_.push_back(t);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Count(const std::string& needle) {
    int n = 0;
    for (auto& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }
  std::string All() {
    std::string out;
    for (auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace crane::loadtest
