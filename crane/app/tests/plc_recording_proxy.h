// plc_recording_proxy.h: a Modbus TCP proxy in front of the `plc` simulator
// for workflow tests. It records every write request that passes (registers
// and coils, in order), and serves a few registers itself that the simulator
// does not have (the load trigger 1223, say): reads and writes of those are
// answered here, reads that only overlap them are forwarded and patched.
// Listens on 127.0.0.1, port bound as 0; one upstream connection per client.
// Test code only; any thread may query it.
#pragma once

#include <atomic>
#include <cstdint>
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
};

class PlcRecordingProxy {
 public:
  // `upstream_port` on 127.0.0.1; `local` registers start at 0.
  PlcRecordingProxy(int upstream_port, const std::vector<uint16_t>& local);
  ~PlcRecordingProxy();
  PlcRecordingProxy(const PlcRecordingProxy&) = delete;
  PlcRecordingProxy& operator=(const PlcRecordingProxy&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetLocal(uint16_t reg, int16_t value);
  int16_t Local(uint16_t reg);
  std::vector<ProxiedWrite> Writes();
  size_t WriteCount();
  // Read requests (function 3 or 4) that covered `reg` so far.
  size_t ReadsOf(uint16_t reg);
  // The values written into register `reg` (function 6 or 16), in order.
  std::vector<int> ValuesWritten(uint16_t reg, size_t from = 0);

 private:
  void acceptLoop();
  void serve(int client);
  bool handleLocally(const std::string& frame, std::string* reply);
  void patchRead(const std::string& request, std::string* reply);
  void record(const std::string& frame);

  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<uint16_t, int16_t> local_;
  std::vector<ProxiedWrite> writes_;
  std::map<uint16_t, size_t> reads_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace crane::testing
