// Bytes from a PLC as crane's client reads them: a 7-byte header, a data unit
// of the length the header announces, then the checks of every request kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crane/plc_link/modbus_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crane::modbus;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= kMbapSize) {
    const Mbap h = DecodeMbap(in);
    in.remove_prefix(kMbapSize);
    if (h.length < 2) break;  // the client gives up on such a reply
    const size_t n = h.length - 1u;
    if (in.size() < n) break;  // the client's read would time out
    const std::string_view pdu = in.substr(0, n);
    in.remove_prefix(n);
    // The quantity asked for comes from the transaction id, to vary it.
    const uint16_t count = h.transaction % 126;
    if (CheckFunction(pdu, kFnReadHolding).ok()) (void)DecodeReadHoldingReply(pdu, count);
    if (CheckFunction(pdu, kFnReadCoils).ok()) (void)DecodeReadCoilReply(pdu);
    for (uint8_t fn : {kFnWriteCoil, kFnWriteRegister, kFnWriteMultiple}) {
      if (CheckFunction(pdu, fn).ok()) (void)CheckWriteReply(pdu);
    }
  }
  return 0;
}
