// modbus_transport.h: Modbus TCP framing and the TCP connection under it.
//
// Frame: a 7-byte application header (transaction id, protocol id 0, length
// = bytes after the length field, unit id), all big-endian, then the data
// unit (function code and its fields). The encoders and reply checks below
// are pure functions on byte strings; TcpConnection is one blocking socket
// whose every read and write honours a deadline. A connection is used by one
// thread at a time (the client's I/O lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/error.h"

namespace crane::modbus {

inline constexpr size_t kMbapSize = 7;
inline constexpr uint8_t kFnReadCoils = 0x01;
inline constexpr uint8_t kFnReadHolding = 0x03;
inline constexpr uint8_t kFnWriteCoil = 0x05;
inline constexpr uint8_t kFnWriteRegister = 0x06;
inline constexpr uint8_t kFnWriteMultiple = 0x10;
// The byte count of function 16 is one byte: at most 127 registers.
inline constexpr size_t kMaxWriteRegisters = 127;

struct Mbap {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;  // bytes after this field: unit id + data unit
  uint8_t unit = 0;
};

// Header plus data unit, ready for one write.
std::string EncodeFrame(uint16_t transaction, uint8_t unit, std::string_view pdu);
// Reads the header from the first kMbapSize bytes of `in` (caller checks the size).
Mbap DecodeMbap(std::string_view in);

// Request data units.
std::string ReadHoldingPdu(uint16_t start, uint16_t count);
std::string WriteRegisterPdu(uint16_t addr, uint16_t value);
std::string WriteMultiplePdu(uint16_t start, const std::vector<uint16_t>& values);
std::string WriteCoilPdu(uint16_t addr, bool on);
std::string ReadCoilPdu(uint16_t addr);  // one coil

// Function byte of a reply: an exception ("modbus exception 0x%02X") or an
// unexpected code, else success. `pdu` is not empty.
common::Status CheckFunction(std::string_view pdu, uint8_t function);
// Reply checks once the function byte matched.
common::Result<std::vector<uint16_t>> DecodeReadHoldingReply(std::string_view pdu, uint16_t count);
common::Status CheckWriteReply(std::string_view pdu);            // functions 5, 6, 16
common::Result<bool> DecodeReadCoilReply(std::string_view pdu);  // function 1

// Joins a low-word-first register pair.
inline int32_t JoinInt32(uint16_t low, uint16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(high) << 16 | low);
}

// One TCP connection to the PLC with TCP_NODELAY and no SIGPIPE. Errors read
// like the network layer's: "dial tcp 127.0.0.1:1502: connect: connection
// refused", "i/o timeout", "EOF", "unexpected EOF".
class TcpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to "host:port" within `timeout`.
  static common::Result<std::shared_ptr<TcpConnection>> Dial(const std::string& addr,
                                                             std::chrono::milliseconds timeout);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Sends all of `data` (one send call unless the kernel takes it in parts).
  common::Status WriteAll(std::string_view data, Clock::time_point deadline);
  // Reads exactly `n` bytes into `out` (replacing its content).
  common::Status ReadFull(std::string& out, size_t n, Clock::time_point deadline);
  void Close();

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  // Makes the socket's receive timeout at most `left` (and not far shorter).
  bool SetReceiveWait(std::chrono::microseconds left);
  int fd_ = -1;
  std::chrono::microseconds rcvWait_{0};  // the receive timeout in force, 0: none set
  // Bytes received beyond what the last read asked for (a reply usually
  // arrives whole: one receive serves both the header and the data unit).
  std::string buf_;
  size_t bufPos_ = 0;
};

}  // namespace crane::modbus
