/*
 * Turns a buffer of received Modbus TCP bytes into reply bytes. handleRequests cuts the buffer
 * into frames by the length in each header, and handlePdu picks a handler by function code. The
 * handler checks sizes before it takes shared.mu, reads or writes the PLC state through the
 * register map, and appends its reply to the caller's vector. A rejected request becomes an
 * exception reply and the batch goes on; an invalid header ends the batch.
 */
#include "plc/modbus_request.h"

#include <mutex>

#include "plc/register_map.h"

namespace plc {
namespace {

enum FunctionCode : uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
};

enum ExceptionCode : uint8_t {
  kIllegalFunction = 1,
  kIllegalDataAddress = 2,
  kIllegalDataValue = 3,
};

constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;

// Big-endian: the bytes 0x01 0xF4 give 500.
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The high bit of the function code marks an error reply: a failed read with code 3 answers 0x83.
// Handlers must call this before they append anything, or the reply would hold two PDUs.
void exception(std::vector<uint8_t>& reply, uint8_t fc, uint8_t code) {
  reply.push_back(static_cast<uint8_t>(fc | 0x80));
  reply.push_back(code);
}

// Addresses run modulo 65536: a range past 65535 continues at 0.
uint16_t at(uint16_t start, size_t i) {
  return static_cast<uint16_t>(start + i);
}

void readBits(SharedState& shared, uint8_t fc, const uint8_t* data, size_t n,
              std::vector<uint8_t>& reply) {
  if (n < 4) return exception(reply, fc, kIllegalDataValue);
  const uint16_t start = be16(data);
  const uint16_t quantity = be16(data + 2);
  if (quantity < 1 || quantity > kMaxReadBits) return exception(reply, fc, kIllegalDataValue);
  // Rounds up to whole bytes: 10 bits need (10 + 7) / 8 = 2. The limit of 2000 bits gives 250,
  // which still fits the one-byte count.
  const size_t bytes = (quantity + 7u) / 8u;
  // The vector already holds the reserved header and the replies to earlier frames, so positions
  // count from here.
  const size_t base = reply.size();
  reply.push_back(fc);
  reply.push_back(static_cast<uint8_t>(bytes));
  reply.resize(base + 2 + bytes, 0);
  // Taken after the resize, which may move the storage.
  uint8_t* bits = reply.data() + base + 2;
  // One lock for the whole loop, so all bits show the same moment.
  std::lock_guard<std::mutex> lock(shared.mu);
  for (size_t i = 0; i < quantity; ++i) {
    bool on = fc == kReadCoils ? readCoil(shared.state, at(start, i))
                               : readDiscreteInput(shared.state, at(start, i));
    // Lowest bit first: the tenth item (i = 9) lands in byte 1, bit 1. Unused high bits of the
    // last byte stay 0 from the resize.
    if (on) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

void readRegisters(SharedState& shared, uint8_t fc, const uint8_t* data, size_t n,
                   std::vector<uint8_t>& reply) {
  if (n < 4) return exception(reply, fc, kIllegalDataValue);
  const uint16_t start = be16(data);
  const uint16_t quantity = be16(data + 2);
  if (quantity < 1 || quantity > kMaxReadRegisters) {
    return exception(reply, fc, kIllegalDataValue);
  }
  const size_t base = reply.size();
  // Sized once up front, so p stays valid through all the writes below. At 125 registers the byte
  // count is 250 and fits its single byte.
  reply.resize(base + 2 + 2 * size_t{quantity});
  uint8_t* p = reply.data() + base;
  *p++ = fc;
  *p++ = static_cast<uint8_t>(2 * quantity);
  std::lock_guard<std::mutex> lock(shared.mu);
  for (size_t i = 0; i < quantity; ++i) {
    uint16_t v = readRegister(shared.state, at(start, i));
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v & 0xFF);
  }
}

// Copies four bytes of request data, so callers must have checked n >= 4 first.
void echo(std::vector<uint8_t>& reply, uint8_t fc, const uint8_t* data) {
  reply.push_back(fc);
  reply.insert(reply.end(), data, data + 4);
}

void writeSingleCoil(SharedState& shared, const uint8_t* data, size_t n,
                     std::vector<uint8_t>& reply) {
  const uint8_t fc = kWriteSingleCoil;
  if (n < 4) return exception(reply, fc, kIllegalDataValue);
  const uint16_t address = be16(data);
  const uint16_t value = be16(data + 2);
  // Just these two values stand for on and off; anything else is refused before the state is
  // touched.
  if (value != 0xFF00 && value != 0x0000) return exception(reply, fc, kIllegalDataValue);
  bool accepted;
  {
    // The lock covers the write alone; the reply is built after it is released.
    std::lock_guard<std::mutex> lock(shared.mu);
    accepted = writeCoil(shared.state, address, value == 0xFF00);
  }
  if (!accepted) return exception(reply, fc, kIllegalDataAddress);
  echo(reply, fc, data);
}

void writeSingleRegister(SharedState& shared, const uint8_t* data, size_t n,
                         std::vector<uint8_t>& reply) {
  const uint8_t fc = kWriteSingleRegister;
  if (n < 4) return exception(reply, fc, kIllegalDataValue);
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    accepted = writeRegister(shared.state, be16(data), be16(data + 2));
  }
  // Unlike the multiple-register write, a refused address is reported to the client here.
  if (!accepted) return exception(reply, fc, kIllegalDataAddress);
  echo(reply, fc, data);
}

void writeMultipleCoils(SharedState& shared, const uint8_t* data, size_t n,
                        std::vector<uint8_t>& reply) {
  const uint8_t fc = kWriteMultipleCoils;
  // Also keeps n - 5 below from wrapping around.
  if (n < 5) return exception(reply, fc, kIllegalDataValue);
  const uint16_t start = be16(data);
  const uint16_t quantity = be16(data + 2);
  const size_t byte_count = data[4];
  // The count byte must fit the data that arrived and cover every coil: 10 coils need at least 2
  // bytes, since 10 > 8 * 1 is refused.
  if (byte_count > n - 5 || quantity > 8 * byte_count) {
    return exception(reply, fc, kIllegalDataValue);
  }
  const uint8_t* bits = data + 5;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    for (size_t i = 0; i < quantity; ++i) {
      // Addresses that refuse writes are skipped.
      (void)writeCoil(shared.state, at(start, i), (bits[i / 8] >> (i % 8)) & 1);
    }
  }
  reply.push_back(fc);
  put16(reply, start);
  put16(reply, quantity);
}

void writeMultipleRegisters(SharedState& shared, const uint8_t* data, size_t n,
                            std::vector<uint8_t>& reply) {
  const uint8_t fc = kWriteMultipleRegisters;
  if (n < 5) return exception(reply, fc, kIllegalDataValue);
  const uint16_t start = be16(data);
  const uint16_t quantity = be16(data + 2);
  const size_t byte_count = data[4];
  // Each register needs exactly two bytes, so 3 registers require a count of 6. The one-byte count
  // also caps a request at 127 registers.
  if (byte_count > n - 5 || byte_count != 2 * size_t{quantity}) {
    return exception(reply, fc, kIllegalDataValue);
  }
  const uint8_t* values = data + 5;
  {
    // One lock for the whole request: both halves of a Dest, or all six
    // limits, reach the tick together.
    std::lock_guard<std::mutex> lock(shared.mu);
    // Runs in ascending address order, so two values written at 504 set the low word of X.Dest and
    // then its high word. Refused addresses are skipped and the reply still gives the full
    // quantity.
    for (size_t i = 0; i < quantity; ++i) {
      (void)writeRegister(shared.state, at(start, i), be16(values + 2 * i));
    }
  }
  reply.push_back(fc);
  put16(reply, start);
  put16(reply, quantity);
}

}  // namespace

MbapHeader decodeHeader(const uint8_t* p) {
  MbapHeader h;
  h.transaction = be16(p);
  h.protocol = be16(p + 2);
  h.length = be16(p + 4);
  h.unit = p[6];
  return h;
}

bool headerValid(const MbapHeader& h) {
  // The lower bound covers the unit id and a function code, so handlePdu gets at least one byte.
  // The upper bound keeps a frame at 266 bytes or less.
  return h.protocol == 0 && h.length >= kMinFrameLength && h.length <= kMaxFrameLength;
}

void handlePdu(SharedState& shared, const uint8_t* pdu, size_t size, std::vector<uint8_t>& reply) {
  if (size == 0) return;  // a valid header always carries a function code
  const uint8_t fc = pdu[0];
  const uint8_t* data = pdu + 1;
  const size_t n = size - 1;
  switch (fc) {
    case kReadCoils:
    case kReadDiscreteInputs:
      return readBits(shared, fc, data, n, reply);
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      return readRegisters(shared, fc, data, n, reply);
    case kWriteSingleCoil:
      return writeSingleCoil(shared, data, n, reply);
    case kWriteSingleRegister:
      return writeSingleRegister(shared, data, n, reply);
    case kWriteMultipleCoils:
      return writeMultipleCoils(shared, data, n, reply);
    case kWriteMultipleRegisters:
      return writeMultipleRegisters(shared, data, n, reply);
    default:
      return exception(reply, fc, kIllegalFunction);
  }
}

BatchResult handleRequests(SharedState& shared, const uint8_t* in, size_t size,
                           std::vector<uint8_t>& out) {
  BatchResult r;
  // Whole frames alone are added to consumed, so it never passes size and the unsigned subtraction
  // cannot wrap.
  while (size - r.consumed >= kMbapSize) {
    const uint8_t* frame = in + r.consumed;
    MbapHeader h = decodeHeader(frame);
    if (!headerValid(h)) {
      r.invalid_header = true;
      r.bad_header = h;
      break;
    }
    // The unit id is counted both in the header size and in length, hence the - 1: a length of 6
    // makes a frame of 12 bytes.
    const size_t frame_size = kMbapSize - 1 + h.length;
    if (size - r.consumed < frame_size) break;

    const size_t base = out.size();
    // Leaves room for the header, which is filled in once the length of the reply PDU is known.
    out.resize(base + kMbapSize);
    handlePdu(shared, frame + kMbapSize, h.length - 1u, out);
    // The + 1 counts the unit id: a 5-byte reply PDU gives a length of 6.
    const size_t reply_length = out.size() - base - kMbapSize + 1;
    // Fetched after handlePdu, because appending the reply may have moved the storage.
    uint8_t* hdr = out.data() + base;
    hdr[0] = static_cast<uint8_t>(h.transaction >> 8);
    hdr[1] = static_cast<uint8_t>(h.transaction & 0xFF);
    hdr[2] = 0;
    hdr[3] = 0;
    hdr[4] = static_cast<uint8_t>(reply_length >> 8);
    hdr[5] = static_cast<uint8_t>(reply_length & 0xFF);
    hdr[6] = h.unit;
    r.consumed += frame_size;
  }
  return r;
}

}  // namespace plc
