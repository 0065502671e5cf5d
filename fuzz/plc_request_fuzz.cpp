// Fuzzes the simulator's request path: arbitrary bytes arrive in arbitrary
// segments, are framed and handled against one state that also keeps
// ticking. Checks that replies stay bounded and framing always advances.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plc/modbus_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  plc::SharedState shared;
  std::vector<std::string> messages;
  // The first byte sets the segment size, as a socket would deliver them.
  const size_t segment = 1 + data[0] % 64;
  ++data;
  --size;

  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min(segment, size - pos);
    in.insert(in.end(), data + pos, data + pos + n);
    pos += n;
    out.clear();
    plc::BatchResult r = plc::handleRequests(shared, in.data(), in.size(), out);
    if (r.consumed > in.size()) std::abort();
    // One reply per request frame, each at most a header plus 253 bytes.
    const size_t min_frame = plc::kMbapSize + 1;
    if (out.size() > (r.consumed / min_frame) * (plc::kMbapSize + 253)) std::abort();
    if (r.invalid_header) return 0;  // the connection would end here
    in.erase(in.begin(), in.begin() + static_cast<long>(r.consumed));
    if (in.size() >= plc::kMaxFrameSize) std::abort();  // a whole frame left unhandled
    shared.state.tick(0.1, messages);
    messages.clear();
  }
  return 0;
}
