// modbus_test_util.h: small fixtures shared by the PLC link's tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crane/plc_link/modbus_client.h"

namespace crane::testing {

// Collects the link status events of a client.
struct Events {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> list;
  void Attach(ModbusClient& c) {
    c.SetOnStatusChange([this](bool up, const std::string& why) {
      std::lock_guard lk(mu);
      list.emplace_back(up, why);
    });
  }
  std::vector<std::pair<bool, std::string>> Get() {
    std::lock_guard lk(mu);
    return list;
  }
};

// A client of `addr` with a short transaction time-out; not started.
inline std::unique_ptr<ModbusClient> Client(const std::string& addr, int timeout_ms = 300) {
  ModbusClientOptions o;
  o.addr = addr;
  auto c = std::make_unique<ModbusClient>(o);
  c->SetTimeoutMs(timeout_ms);
  return c;
}

}  // namespace crane::testing
