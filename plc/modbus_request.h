// modbus_request.h: Modbus TCP request framing and the request handler of the
// simulator. No sockets here: bytes in, reply bytes out, so the connection
// task, the tests and the fuzzer share one code path.
//
// Frame: a 7-byte header (transaction id, protocol id, length, unit id; 16-bit
// fields big-endian), then length − 1 bytes of PDU (function code + data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plc/shared_state.h"

namespace plc {

inline constexpr size_t kMbapSize = 7;
inline constexpr uint16_t kMinFrameLength = 2;
inline constexpr uint16_t kMaxFrameLength = 260;
// The largest request frame: header + 259 PDU bytes.
inline constexpr size_t kMaxFrameSize = kMbapSize - 1 + kMaxFrameLength;

struct MbapHeader {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;  // bytes after the length field, unit id included
  uint8_t unit = 0;
};

// Decodes the header at `p` (at least kMbapSize bytes).
MbapHeader decodeHeader(const uint8_t* p);
// Protocol id 0 and a length of 2 to 260.
bool headerValid(const MbapHeader& h);

// Handles one request PDU: validates it without the lock, then applies the
// whole request under `shared.mu` and appends the reply PDU (normal or
// exception) to `reply`.
void handlePdu(SharedState& shared, const uint8_t* pdu, size_t size, std::vector<uint8_t>& reply);

struct BatchResult {
  size_t consumed = 0;          // bytes of whole frames handled
  bool invalid_header = false;  // stopped at a header that ends the connection
  MbapHeader bad_header;        // that header, when invalid_header
};

// Handles every whole request frame at the front of `in`, in order, appending
// one reply frame each to `out`. Stops at an incomplete frame or at an invalid
// header (which is not consumed).
BatchResult handleRequests(SharedState& shared, const uint8_t* in, size_t size,
                           std::vector<uint8_t>& out);

}  // namespace plc
