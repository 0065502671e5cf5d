// modbus_test_server.h: Modbus TCP servers for the PLC link's tests and
// benchmark, on 127.0.0.1 and a port bound as 0.
//
//   LibmodbusServer: a real libmodbus server (registers and coils 0..1999),
//     run on its own thread; it records every request and can refuse chosen
//     reads with an exception, close after every reply, or go away and come
//     back on the same port.
//   RawModbusServer: answers each request frame with whatever bytes a test
//     handler returns, for replies no honest server would send.
// Test code only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace crane::testing {

struct SeenRequest {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint8_t function = 0;
  uint16_t addr = 0;
  uint16_t count = 0;  // quantity for 1/3/16, value for 5/6
  std::string frame;   // the whole request as received
  int connection = 0;  // 1 for the first accepted connection
};

class LibmodbusServer {
 public:
  struct Options {
    bool close_after_reply = false;
    // Reads (function 3) that get exception 2 (illegal data address).
    std::function<bool(uint16_t addr, uint16_t count)> refuse_read;
    std::chrono::milliseconds reply_delay{0};
  };
  LibmodbusServer() : LibmodbusServer(Options{}) {}
  explicit LibmodbusServer(Options opts);
  ~LibmodbusServer();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetRegister(uint16_t addr, uint16_t value);
  void SetInt32(uint16_t addr, int32_t value);  // low word first
  // Several registers under one lock: a read sees all of them or none.
  void SetRegisters(std::initializer_list<std::pair<uint16_t, uint16_t>> values);
  uint16_t Register(uint16_t addr);
  int32_t Int32(uint16_t addr);
  void SetCoil(uint16_t addr, bool on);
  bool Coil(uint16_t addr);
  void SetReplyDelay(std::chrono::milliseconds d);
  void SetRefuseRead(std::function<bool(uint16_t, uint16_t)> fn);

  std::vector<SeenRequest> Requests();
  void ClearRequests();
  // Waits until `pred` holds for the recorded requests.
  bool WaitFor(const std::function<bool(const std::vector<SeenRequest>&)>& pred,
               std::chrono::milliseconds timeout);
  int Connections();

  // Closes the listener and every connection; Resume listens on the same port again.
  void GoAway();
  bool Resume();

 private:
  void run();
  bool listen();
  struct Impl;
  Impl* impl_;
  int port_ = 0;
  Options opts_;
};

class RawModbusServer {
 public:
  struct Reply {
    std::string bytes;   // sent in one write
    bool close = false;  // close the connection after sending
    bool reset = false;  // a little later, close with a reset (RST)
  };
  // Called for every whole request frame; `n` counts requests from 1.
  using Handler = std::function<Reply(const SeenRequest& req, int n)>;
  explicit RawModbusServer(Handler h);
  ~RawModbusServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Requests();
  int Connections();

  // Reply helpers.
  static std::string Frame(uint16_t tx, uint16_t length_field, const std::string& pdu);
  static std::string Answer(const SeenRequest& req, const std::string& pdu);  // echoes tx
  static std::string Registers(const std::vector<uint16_t>& regs);            // 03 + count + data

 private:
  void run();
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace crane::testing
