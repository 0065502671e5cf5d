// modbus_recording_proxy.h: a Modbus TCP proxy on 127.0.0.1 (port bound as 0)
// in front of a real PLC (the `plc` simulator) for crane's tests.
//
// It records every write request that passes (coils and registers, in
// order) and calls the write hook on the serving task before the write goes
// on, so a test can fire an abort at a chosen write and hold it there. It
// serves a few registers itself that the simulator does not have (the load
// trigger 1223, say): reads and writes of only those are answered here, and
// reads that overlap them are forwarded and patched. Requests and replies go
// one at a time, each client with a connection of its own to the PLC.
// Test code only; any thread may call any method.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crane::testing {

struct ProxiedWrite {
  uint8_t function = 0;  // 5, 6, 15 or 16
  uint16_t addr = 0;
  std::vector<int> values;  // registers as signed 16-bit, coils as 0/1

  bool Coil() const { return function == 5 || function == 15; }
  // The value written: a coil's 0 or 1, a register, or the int32 of a
  // two-register write (low word first, at the low word's address).
  int32_t Value() const;
};

class ModbusRecordingProxy {
 public:
  // `upstream_port` on 127.0.0.1; `local` registers start at 0.
  explicit ModbusRecordingProxy(int upstream_port, const std::vector<uint16_t>& local = {});
  ~ModbusRecordingProxy();
  ModbusRecordingProxy(const ModbusRecordingProxy&) = delete;
  ModbusRecordingProxy& operator=(const ModbusRecordingProxy&) = delete;

  // 0 when the proxy could not listen.
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Called with each write before it is recorded and goes on; may block to
  // hold it. Empty: none.
  using WriteHook = std::function<void(const ProxiedWrite&)>;
  void SetWriteHook(WriteHook hook);

  void SetLocal(uint16_t reg, int16_t value);
  int16_t Local(uint16_t reg);
  std::vector<ProxiedWrite> Writes();
  size_t WriteCount();
  // Read requests (function 3 or 4) that covered `reg` so far.
  size_t ReadsOf(uint16_t reg);
  // The values written into register `reg` (function 6 or 16), in order,
  // from the `from`th write on.
  std::vector<int> ValuesWritten(uint16_t reg, size_t from = 0);

 private:
  void acceptLoop();
  void serve(int client);
  bool handleLocally(const std::string& frame, std::string* reply);
  void patchRead(const std::string& request, std::string* reply);
  void record(const std::string& frame);

  const int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards everything below
  WriteHook hook_;
  std::map<uint16_t, int16_t> local_;
  std::vector<ProxiedWrite> writes_;
  std::map<uint16_t, size_t> reads_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace crane::testing
