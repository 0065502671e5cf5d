// plc_fixture.h: runs the real `plc` program on a system-chosen loopback
// port, and a raw TCP connection for byte-level requests. Test code only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/testing/program_fixtures.h"

namespace plc::testing {

using namespace std::chrono_literals;

using common::testing::PlcProcess;

// A blocking TCP connection to 127.0.0.1 with time-outs on every read.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes);
  // Exactly n bytes, or nullopt on time-out or close.
  std::optional<std::vector<uint8_t>> Receive(size_t n, std::chrono::milliseconds timeout = 2s);
  // True when the peer closes the stream within `timeout` (data before the
  // close is discarded).
  bool WaitClosed(std::chrono::milliseconds timeout = 2s);
  // True when nothing arrives within `timeout`.
  bool Silent(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// A Modbus TCP frame around a PDU given in hex ("03 01f4 0008").
std::vector<uint8_t> Frame(uint16_t transaction, const std::string& pdu_hex, uint8_t unit = 1,
                           uint16_t protocol = 0, int length_override = -1);
std::vector<uint8_t> FromHex(const std::string& hex);

using common::testing::WaitUntil;
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace plc::testing
