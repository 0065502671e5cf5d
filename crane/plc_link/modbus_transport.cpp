// Modbus TCP framing and the TCP connection under it.
#include "crane/plc_link/modbus_transport.h"

#include <algorithm>

#include "crane/plc_link/plc_registers.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"

namespace crane {
namespace modbus {
namespace {

// High byte first, as Modbus sends 16-bit fields: 0x1234 becomes the bytes 0x12, 0x34. Every
// multi-byte field built here goes through this helper, so byte order is decided in one place.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The uint8_t casts matter where char is signed: without them a low byte of 0xFF would sign-extend
// and overwrite the high byte. With them 0x12, 0xFF gives 0x12FF. The caller must ensure that at +
// 1 lies inside `in`.
uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) << 8 |
                               static_cast<uint8_t>(in[at + 1]));
}

namespace platform = common::platform;

// Why the last SetReceiveWait on this thread failed, for ReadFull's error.
thread_local platform::SysError tReceiveWaitError;

// Converts a deadline to a poll timeout: 7.4 ms left counts as 7 and returns 8, so a poll may end
// up to 1 ms late. Zero means expired, and WriteAll turns it into a timeout error instead of
// polling.
int RemainingMs(TcpConnection::Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpConnection::Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so a sub-millisecond remainder still waits instead of spinning.
  return static_cast<int>(left.count()) + 1;
}

common::Error Timeout() {
  return common::Error("i/o timeout", common::ErrorKind::kTimeout);
}

}  // namespace

std::string EncodeFrame(uint16_t transaction, uint8_t unit, std::string_view pdu) {
  std::string out;
  out.reserve(kMbapSize + pdu.size());
  PutU16(out, transaction);
  PutU16(out, 0);
  // The unit id is counted along with the data unit, hence the + 1. A 5-byte read request gives
  // length 6 and a frame of 7 + 5 = 12 bytes.
  PutU16(out, static_cast<uint16_t>(pdu.size() + 1));
  out.push_back(static_cast<char>(unit));
  out.append(pdu);
  return out;
}

// Only splits the fields; comparing the transaction, protocol and length with what was expected is
// left to the caller.
Mbap DecodeMbap(std::string_view in) {
  Mbap h;
  h.transaction = GetU16(in, 0);
  h.protocol = GetU16(in, 2);
  h.length = GetU16(in, 4);
  h.unit = static_cast<uint8_t>(in[6]);
  return h;
}

// Reading 28 registers from 500 gives 03 01 F4 00 1C: function, start, count.
std::string ReadHoldingPdu(uint16_t start, uint16_t count) {
  std::string p(1, static_cast<char>(kFnReadHolding));
  PutU16(p, start);
  PutU16(p, count);
  return p;
}

std::string WriteRegisterPdu(uint16_t addr, uint16_t value) {
  std::string p(1, static_cast<char>(kFnWriteRegister));
  PutU16(p, addr);
  PutU16(p, value);
  return p;
}

std::string WriteMultiplePdu(uint16_t start, const std::vector<uint16_t>& values) {
  std::string p(1, static_cast<char>(kFnWriteMultiple));
  PutU16(p, start);
  PutU16(p, static_cast<uint16_t>(values.size()));
  // The byte count must fit in this single byte: 127 registers give 254, while 128 would give 256
  // and wrap to 0. The caller therefore keeps to kMaxWriteRegisters.
  p.push_back(static_cast<char>(values.size() * 2));
  for (uint16_t v : values) PutU16(p, v);
  return p;
}

std::string WriteCoilPdu(uint16_t addr, bool on) {
  std::string p(1, static_cast<char>(kFnWriteCoil));
  PutU16(p, addr);
  PutU16(p, on ? plc::kCoilOn : plc::kCoilOff);
  return p;
}

std::string ReadCoilPdu(uint16_t addr) {
  std::string p(1, static_cast<char>(kFnReadCoils));
  PutU16(p, addr);
  PutU16(p, 1);
  return p;
}

common::Status CheckFunction(std::string_view pdu, uint8_t function) {
  const auto got = static_cast<uint8_t>(pdu[0]);
  // An exception reply repeats the function code with its top bit set, so 0x83 answers function
  // 0x03, and the next byte holds the exception code. A reply cut off before that byte is reported
  // with code 0.
  if (got == (function | 0x80)) {
    const unsigned code = pdu.size() >= 2 ? static_cast<uint8_t>(pdu[1]) : 0;
    return common::Error::Format("modbus exception 0x%02X", code);
  }
  if (got != function) {
    return common::Error::Format("unexpected function code: 0x%02X (expected 0x%02X)", got,
                                 function);
  }
  return common::OkStatus();
}

common::Result<std::vector<uint16_t>> DecodeReadHoldingReply(std::string_view pdu, uint16_t count) {
  if (pdu.size() < 2) {
    return common::Error::Format("read response too short: %zu bytes", pdu.size());
  }
  // The reply is function, byte count, then two bytes per register. For count 3, want is 6 and the
  // data unit needs at least 8 bytes. As the byte count is one byte, a count above 127 can't match
  // and is reported as an error.
  const size_t want = 2 * static_cast<size_t>(count);
  const size_t bytes = static_cast<uint8_t>(pdu[1]);
  if (bytes != want || pdu.size() - 2 < bytes) {
    return common::Error::Format("byte count mismatch (expected %zu, got %zu)", want, bytes);
  }
  std::vector<uint16_t> regs(count);
  for (size_t i = 0; i < count; ++i) regs[i] = GetU16(pdu, 2 + 2 * i);
  return regs;
}

common::Status CheckWriteReply(std::string_view pdu) {
  // One function byte and two 16-bit fields make 5 bytes. Only the length is judged here.
  if (pdu.size() < 5) return common::Error::Format("response too short: %zu", pdu.size());
  return common::OkStatus();
}

common::Result<bool> DecodeReadCoilReply(std::string_view pdu) {
  if (pdu.size() < 3) return common::Error::Format("response too short: %zu", pdu.size());
  // Byte 1 is the byte count and byte 2 the first coil byte, whose lowest bit is the first coil
  // requested. ReadCoilPdu asks for one coil, so the other bits are ignored.
  return (static_cast<uint8_t>(pdu[2]) & 1) != 0;
}

common::Result<std::shared_ptr<TcpConnection>> TcpConnection::Dial(
    const std::string& addr, std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + addr + ": ";
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:502" gives host "[::1]" and port
  // "502", and the brackets are stripped below. An address such as ":502" has an empty host and
  // goes to the local machine.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return common::Error("dial tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  const platform::DialResult dial = platform::ConnectTcp(host, port, timeout);
  if (!dial.ok()) {
    switch (dial.failure.step) {
      case platform::DialFailure::Step::kLookup:
        return common::Error("dial tcp: lookup " + addr + ": " + dial.failure.lookupText);
      case platform::DialFailure::Step::kTimeout:
        return common::Error(prefix + "i/o timeout", common::ErrorKind::kTimeout);
      // Leaves the switch for the general connect error below, which carries the system's error
      // text.
      case platform::DialFailure::Step::kConnect:
        break;
    }
    return common::Error(prefix + "connect: " + platform::NetErrorText(dial.failure.error),
                         common::ErrorKind::kIo);
  }
  // Requests are small and latency-bound: never wait for Nagle.
  (void)platform::SetNoDelay(dial.fd);
  // Receives block (within a receive timeout); sends do not wait.
  (void)platform::SetNonBlocking(dial.fd, false);
  // The constructor is private, so std::make_shared can't be used here. From this point the object
  // owns the descriptor and closes it in its destructor.
  return std::shared_ptr<TcpConnection>(new TcpConnection(dial.fd));
}

TcpConnection::~TcpConnection() {
  Close();
}

void TcpConnection::Close() {
  if (fd_ >= 0) {
    (void)platform::Close(fd_);
    // Marks the connection closed, so a second Close, or the destructor after an explicit Close,
    // doesn't close a descriptor number that the system may have reused. Later reads and writes
    // fail with kClosed.
    fd_ = -1;
  }
}

// Sends without blocking and polls only when the socket takes no more, so the deadline is
// consulted only then. After an error, part of `data` may already have been sent, and how much is
// not reported.
common::Status TcpConnection::WriteAll(std::string_view data, Clock::time_point deadline) {
  if (fd_ < 0) return common::Error("use of closed network connection", common::ErrorKind::kClosed);
  size_t sent = 0;
  while (sent < data.size()) {
    const platform::IoResult n =
        platform::Send(fd_, data.substr(sent), platform::SendMode::kDontWait);
    if (n.done() && n.count > 0) {
      sent += n.count;
      continue;
    }
    if (n.state == platform::IoState::kInterrupted) continue;
    if (n.state == platform::IoState::kWouldBlock) {
      platform::PollFd pfd{.fd = fd_, .wantRead = false, .wantWrite = true};
      const int ms = RemainingMs(deadline);
      if (ms == 0) return Timeout();
      const platform::IoResult pr = platform::Poll({&pfd, 1}, std::chrono::milliseconds(ms));
      if (pr.done() && pr.count == 0) return Timeout();
      // Whatever woke the poll, the next Send decides: it makes progress, would block again, or
      // returns the socket's error.
      continue;
    }
    return common::Error(platform::NetErrorText(n.error), common::ErrorKind::kIo);
  }
  return common::OkStatus();
}

// Serves bytes from buf_ first and receives only once that is used up. If an 11-byte reply arrives
// whole, a 7-byte header read leaves bufPos_ at 7, and the following 4-byte read needs no system
// call. On failure `out` may hold part of the data, already taken from the stream.
common::Status TcpConnection::ReadFull(std::string& out, size_t n, Clock::time_point deadline) {
  out.clear();
  if (fd_ < 0) return common::Error("use of closed network connection", common::ErrorKind::kClosed);
  while (out.size() < n) {
    if (bufPos_ < buf_.size()) {
      const size_t take = std::min(n - out.size(), buf_.size() - bufPos_);
      out.append(buf_, bufPos_, take);
      bufPos_ += take;
      continue;
    }
    // Wait in the receive itself, bounded by the socket's receive timeout:
    // one call per reply, where a poll first would make two.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Timeout();
    if (!SetReceiveWait(left)) {
      return common::Error(platform::NetErrorText(tReceiveWaitError), common::ErrorKind::kIo);
    }
    // Overwriting buf_ is possible because all its bytes were consumed before reaching this point.
    // Requests above 512 bytes are filled over several rounds.
    buf_.resize(512);
    const platform::IoResult r = platform::Receive(fd_, buf_.data(), buf_.size());
    if (r.done() && r.count > 0) {
      buf_.resize(r.count);
      bufPos_ = 0;
      continue;
    }
    buf_.clear();
    bufPos_ = 0;
    if (r.done()) {
      // A receive of zero bytes means the peer closed. "EOF" says it happened before this read got
      // anything, "unexpected EOF" that it cut the read short.
      return common::Error(out.empty() ? "EOF" : "unexpected EOF", common::ErrorKind::kClosed);
    }
    if (r.state == platform::IoState::kWouldBlock) {
      // The wait ran out: the deadline decides whether to wait again.
      rcvWait_ = std::chrono::microseconds{0};
      continue;
    }
    if (r.state == platform::IoState::kInterrupted) continue;
    return common::Error(platform::NetErrorText(r.error), common::ErrorKind::kIo);
  }
  return common::OkStatus();
}

bool TcpConnection::SetReceiveWait(std::chrono::microseconds left) {
  // The timeout is set only when it would outlast the deadline or has grown
  // far too short; it is rounded down to 10 ms, so back-to-back transactions
  // with the same time-out reuse it. A wait that ends early is simply
  // repeated with what is left.
  if (rcvWait_.count() > 0 && rcvWait_ <= left && rcvWait_ * 2 >= left) return true;
  constexpr int64_t kGrain = 10'000;
  int64_t us = left.count();
  // With 1,994,321 us left, 1,990,000 is set. A later read with 1,998,000 left reuses it, while
  // one with 5,000,000 left sets a new value, since twice the old one falls short. Values up to 10
  // ms stay unrounded: 7,000 would become 0, which for a socket receive timeout means waiting
  // without limit.
  if (us > kGrain) us -= us % kGrain;
  if (auto err = platform::SetReceiveTimeout(fd_, std::chrono::microseconds{us})) {
    tReceiveWaitError = *err;
    return false;
  }
  rcvWait_ = std::chrono::microseconds{us};
  return true;
}

}  // namespace modbus
}  // namespace crane
