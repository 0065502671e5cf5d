// Modbus TCP framing, the TCP connection, and ModbusClient's transactions:
// connect on demand, one transparent retry, failure bookkeeping and ordered
// status events.
#include "crane/modbus_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crane/modbus_client.h"
#include "crane/plc_registers.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {
namespace modbus {
namespace {

// Modbus sends the high byte first: 0x1234 goes out as 0x12, 0x34.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The caller must make sure that at + 1 lies inside the buffer. The casts to uint8_t keep a byte
// of 0x80 or more from being sign-extended where char is signed.
uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) << 8 |
                               static_cast<uint8_t>(in[at + 1]));
}

int RemainingMs(TcpConnection::Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpConnection::Clock::now());
  // Gives 0 and not a negative number, because poll takes a negative timeout as "wait forever".
  if (left.count() <= 0) return 0;
  // Round up so a sub-millisecond remainder still waits instead of spinning.
  return static_cast<int>(left.count()) + 1;
}

std::string ErrnoText(int err) {
  char buf[128];
  // The GNU strerror_r returns a pointer that need not point to buf, so its return value is used
  // and copied into the string.
  return strerror_r(err, buf, sizeof buf);
}

// Go-like lower-case texts for the common socket errors.
std::string SocketErrText(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "i/o timeout";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    default: {
      std::string t = ErrnoText(err);
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

common::Error Timeout() {
  return common::Error("i/o timeout", common::ErrorKind::kTimeout);
}

}  // namespace

// Builds the MBAP header and puts the PDU behind it: transaction, protocol 0 for Modbus, length,
// then unit.
std::string EncodeFrame(uint16_t transaction, uint8_t unit, std::string_view pdu) {
  std::string out;
  out.reserve(kMbapSize + pdu.size());
  PutU16(out, transaction);
  PutU16(out, 0);
  // The length field counts the unit byte plus the PDU, so a 5-byte request carries 6 here.
  PutU16(out, static_cast<uint16_t>(pdu.size() + 1));
  out.push_back(static_cast<char>(unit));
  out.append(pdu);
  return out;
}

// Needs at least 7 bytes; executePDULockedWithRetry reads a full header before it calls this.
Mbap DecodeMbap(std::string_view in) {
  Mbap h;
  h.transaction = GetU16(in, 0);
  h.protocol = GetU16(in, 2);
  h.length = GetU16(in, 4);
  h.unit = static_cast<uint8_t>(in[6]);
  return h;
}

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
  // Two bytes per register in a one-byte field: 3 registers give 6, but 128 would wrap to 0.
  // WriteMultipleRegisters limits the list before it gets here.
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
  // Asks for a single coil, so its state comes back in bit 0 of the data byte, where
  // DecodeReadCoilReply looks.
  PutU16(p, 1);
  return p;
}

// Needs a PDU of at least one byte, which the length check in executePDULockedWithRetry ensures.
common::Status CheckFunction(std::string_view pdu, uint8_t function) {
  const auto got = static_cast<uint8_t>(pdu[0]);
  // An exception reply repeats the function code with the top bit set, so a refused 0x03 comes
  // back as 0x83 with the exception code in the next byte.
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
  const size_t want = 2 * static_cast<size_t>(count);
  const size_t bytes = static_cast<uint8_t>(pdu[1]);
  // The announced count has to match the request, and the bytes have to be there: 2 registers need
  // a count of 4 and a PDU of at least 6 bytes.
  if (bytes != want || pdu.size() - 2 < bytes) {
    return common::Error::Format("byte count mismatch (expected %zu, got %zu)", want, bytes);
  }
  std::vector<uint16_t> regs(count);
  // Data starts at offset 2, behind the function code and byte count, so register 1 is read from
  // offset 4.
  for (size_t i = 0; i < count; ++i) regs[i] = GetU16(pdu, 2 + 2 * i);
  return regs;
}

common::Status CheckWriteReply(std::string_view pdu) {
  // A full write reply is the function code and two 16-bit fields, five bytes in all. Only the
  // length is tested; the echoed fields are not compared.
  if (pdu.size() < 5) return common::Error::Format("response too short: %zu", pdu.size());
  return common::OkStatus();
}

common::Result<bool> DecodeReadCoilReply(std::string_view pdu) {
  if (pdu.size() < 3) return common::Error::Format("response too short: %zu", pdu.size());
  return (static_cast<uint8_t>(pdu[2]) & 1) != 0;
}

common::Result<std::shared_ptr<TcpConnection>> TcpConnection::Dial(
    const std::string& addr, std::chrono::milliseconds timeout) {
  // Tries the resolved addresses in turn and returns the first connection made. The sockets are
  // opened non-blocking and stay so, which WriteAll and ReadFull need to keep their deadlines.
  const std::string prefix = "dial tcp " + addr + ": ";
  // Searches from the right so that an IPv6 address keeps its own colons: "[::1]:502" splits into
  // "[::1]" and "502".
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return common::Error("dial tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  // getaddrinfo wants an IPv6 address without the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "127.0.0.1";
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return common::Error("dial tcp: lookup " + addr + ": " + gai_strerror(gai));
  }
  // One deadline for all addresses together. It starts after the name lookup, so lookup time is
  // not counted.
  const auto deadline = Clock::now() + timeout;
  // Keeps the latest failure for the final message.
  int last_err = ECONNREFUSED;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports this. The socket turns writable when the attempt
    // ends, in success or failure, so SO_ERROR has to be asked which it was.
    if (rc != 0 && errno == EINPROGRESS) {
      struct pollfd pfd {
        fd, POLLOUT, 0
      };
      int pr;
      do {
        // Worked out again on each pass, so a signal that interrupts poll does not lengthen the
        // wait.
        pr = poll(&pfd, 1, RemainingMs(deadline));
      } while (pr < 0 && errno == EINTR);
      // The shared deadline is used up, so the whole dial ends here without trying the next
      // address.
      if (pr == 0) {
        close(fd);
        freeaddrinfo(res);
        return common::Error(prefix + "i/o timeout", common::ErrorKind::kTimeout);
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      // Lets the branch below read an immediate and a delayed failure from the same place.
      errno = soerr;
    }
    if (rc != 0) {
      // Saved before close, which may change errno.
      last_err = errno;
      close(fd);
      continue;
    }
    // Requests are small and latency-bound: never wait for Nagle.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return std::shared_ptr<TcpConnection>(new TcpConnection(fd));
  }
  freeaddrinfo(res);
  return common::Error(prefix + "connect: " + SocketErrText(last_err), common::ErrorKind::kIo);
}

TcpConnection::~TcpConnection() {
  Close();
}

// Can be called repeatedly: fd_ becomes -1, so a second call cannot close a descriptor number that
// the system has since given to something else, and later reads and writes report a closed
// connection.
void TcpConnection::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Returns once all bytes are handed to the socket. The deadline is a point in time, so a send in
// several parts does not extend it.
common::Status TcpConnection::WriteAll(std::string_view data, Clock::time_point deadline) {
  if (fd_ < 0) return common::Error("use of closed network connection", common::ErrorKind::kClosed);
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process.
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd {
        fd_, POLLOUT, 0
      };
      const int ms = RemainingMs(deadline);
      if (ms == 0) return Timeout();
      const int pr = poll(&pfd, 1, ms);
      if (pr == 0) return Timeout();
      // Also reached when poll fails, for example on a signal; the next send then shows the real
      // state of the socket.
      continue;
    }
    return common::Error(SocketErrText(errno), common::ErrorKind::kIo);
  }
  return common::OkStatus();
}

// Reads exactly n bytes or fails. out is sized to n at the start, so after a failure it holds the
// bytes received so far, followed by zeros.
common::Status TcpConnection::ReadFull(std::string& out, size_t n, Clock::time_point deadline) {
  out.assign(n, '\0');
  if (fd_ < 0) return common::Error("use of closed network connection", common::ErrorKind::kClosed);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // "EOF" means that the peer closed before the first byte of this read, "unexpected EOF" that
      // it closed in the middle.
      return common::Error(got == 0 ? "EOF" : "unexpected EOF", common::ErrorKind::kClosed);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd pfd {
        fd_, POLLIN, 0
      };
      const int ms = RemainingMs(deadline);
      // The deadline is looked at only when no data is waiting, so bytes that have already arrived
      // are still taken after it has passed.
      if (ms == 0) return Timeout();
      int pr = poll(&pfd, 1, ms);
      if (pr == 0) return Timeout();
      continue;
    }
    return common::Error(SocketErrText(errno), common::ErrorKind::kIo);
  }
  return common::OkStatus();
}

}  // namespace modbus

using common::Error;
using common::Result;
using common::Status;

// ---- connection and bookkeeping ----

Result<std::shared_ptr<modbus::TcpConnection>> ModbusClient::ensureConnectedLocked() {
  // Returns the open connection or dials a new one. mu_ is released during the dial, so GetStats
  // and the other readers are not held up for as long as the timeout.
  std::string addr;
  int timeout;
  {
    std::shared_lock lk(mu_);
    if (conn_) return conn_;
    addr = addr_;
    timeout = timeoutMs_ > 0 ? timeoutMs_ : 3000;
  }
  auto dialed = modbus::TcpConnection::Dial(addr, std::chrono::milliseconds(timeout));
  if (!dialed.ok()) {
    // There is no connection to close yet, so nullptr makes this only record the failure.
    closeAndRecordError(nullptr, "Dial failed: " + dialed.error().Message());
    return dialed.error();
  }
  bool was_connected;
  {
    std::unique_lock lk(mu_);
    conn_ = *dialed;
    hookReadUnsupported_ = false;
    was_connected = stats_.Connected;
    // After closeConnLocked the Connected flag is still set, so a reconnect for a retry raises no
    // event and logs no "Connected" line.
    if (!was_connected) {
      stats_.Connected = true;
      // Only queued here; flushStatusEvents delivers it once the transaction lock is released.
      pendingStatus_.push_back({true, "TCP connected"});
    }
  }
  if (!was_connected) common::Logf("[Modbus] Connected to %s", addr.c_str());
  return *dialed;
}

// Drops a connection without touching the stats or the event queue, which keeps a retry invisible
// to status listeners.
void ModbusClient::closeConnLocked(const std::shared_ptr<modbus::TcpConnection>& c) {
  if (c) c->Close();
  std::unique_lock lk(mu_);
  // Clears conn_ only while it still points to the connection that failed, so a newer one is left
  // alone.
  if (c && conn_ == c) conn_.reset();
}

void ModbusClient::closeAndRecordError(const std::shared_ptr<modbus::TcpConnection>& c,
                                       const std::string& text) {
  // The connection may already have been closed by closeConnLocked; Close allows that.
  if (c) c->Close();
  bool was_connected;
  int consecutive;
  std::string addr;
  {
    std::unique_lock lk(mu_);
    if (c && conn_ == c) conn_.reset();
    was_connected = stats_.Connected;
    stats_.Connected = false;
    stats_.ErrorCount++;
    stats_.ConsecutiveErr++;
    consecutive = stats_.ConsecutiveErr;
    stats_.LastError = text;
    // Raised only on the step from connected to disconnected; further failures raise the counters
    // and nothing else.
    if (was_connected) pendingStatus_.push_back({false, text});
    addr = addr_;
  }
  if (was_connected) {
    common::Logf("[Modbus] Disconnected from %s: %s", addr.c_str(), text.c_str());
  } else if (consecutive <= 3 || consecutive % 10 == 0) {
    common::Logf("[Modbus] Connection error: %s", text.c_str());
  }
}

void ModbusClient::unlockIO() {
  // Released before the events go out, so a status callback can start a transaction of its own
  // without waiting for a lock that its thread still holds.
  ioMu_.unlock();
  flushStatusEvents();
}

void ModbusClient::flushStatusEvents() {
  std::unique_lock lk(mu_);
  // One thread delivers at a time, which keeps the events in order. A thread that finds a delivery
  // running can leave, because the loop below looks at the queue again under the lock and finds
  // its events. The same test ends a nested call made from inside a callback.
  if (statusFlushing_ || pendingStatus_.empty()) return;
  statusFlushing_ = true;
  while (!pendingStatus_.empty()) {
    StatusEvent ev = std::move(pendingStatus_.front());
    pendingStatus_.pop_front();
    StatusCallback cb = onStatusChange_;
    // The callback runs without mu_, so it may call GetStats or SetTimeoutMs; the callback and the
    // event were taken out under the lock.
    lk.unlock();
    if (cb) invokeCallback("onStatusChange", [&] { cb(ev.connected, ev.reason); });
    lk.lock();
  }
  statusFlushing_ = false;
}

// ---- one transaction ----

Result<ModbusClient::Exchange> ModbusClient::executePDULockedWithRetry(const std::string& pdu,
                                                                       bool retry) {
  // Sends one request and waits for its reply. The caller holds the transaction lock through
  // IoLock, so the next bytes on the connection should be the answer to this frame.
  auto connected = ensureConnectedLocked();
  if (!connected.ok()) return connected.error();
  std::shared_ptr<modbus::TcpConnection> conn = *connected;

  const int timeout = GetTimeoutMs();
  uint16_t tx;
  uint8_t unit;
  {
    std::unique_lock lk(mu_);
    // Each attempt gets a new number, a retry included, so a late reply to an earlier request can
    // be recognised. The 16-bit counter wraps from 65535 to 0.
    tx = ++txID_;
    unit = unitID_;
  }
  const std::string frame = modbus::EncodeFrame(tx, unit, pdu);
  const auto start = modbus::TcpConnection::Clock::now();
  // Covers the write, the header and the body of this attempt together. Dialling has its own
  // timeout and a retry its own deadline, so a whole call can take longer than timeoutMs_.
  const auto deadline = start + std::chrono::milliseconds(timeout);

  // A transport failure: drop the connection and try once more on a fresh
  // one; only the second failure is recorded.
  auto fail = [&](const char* log_fmt, const std::string& log_arg, const std::string& recorded,
                  const Error& returned) -> Result<Exchange> {
    // This also clears conn_, which is what makes the retry dial afresh and not pick up the broken
    // connection.
    closeConnLocked(conn);
    if (retry) {
      common::Logf(log_fmt, log_arg.c_str());
      // Passing false ends the recursion after one level.
      return executePDULockedWithRetry(pdu, false);
    }
    closeAndRecordError(conn, recorded);
    return returned;
  };

  if (auto st = conn->WriteAll(frame, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Write error (%s), attempting transparent retry...", cause,
                "Write error: " + cause, st.error().Wrap("write error"));
  }
  std::string header;
  if (auto st = conn->ReadFull(header, modbus::kMbapSize, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Read header error (%s), attempting transparent retry...", cause,
                "Read header error: " + cause, st.error().Wrap("read header error"));
  }
  const modbus::Mbap h = modbus::DecodeMbap(header);
  // The reply belongs to another request, so the stream is out of step; only a fresh connection is
  // sure to start at a frame boundary.
  if (h.transaction != tx) {
    const std::string text =
        common::Sprintf("transaction ID mismatch (expected %u, got %u)", static_cast<unsigned>(tx),
                        static_cast<unsigned>(h.transaction));
    return fail("[Modbus] %s, attempting transparent retry...", text, text, Error(text));
  }
  // The length covers the unit byte and at least a function code, so below 2 there is no PDU to
  // read. This is recorded at once, without a retry.
  if (h.length < 2) {
    const std::string text =
        common::Sprintf("response length too short: %u", static_cast<unsigned>(h.length));
    closeAndRecordError(conn, text);
    return Error(text);
  }
  std::string reply;
  // The unit byte is counted in the length but was already read with the header, hence the minus
  // one.
  if (auto st = conn->ReadFull(reply, h.length - 1u, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Read PDU error (%s), attempting transparent retry...", cause,
                "Read PDU error: " + cause, st.error().Wrap("read PDU error"));
  }
  const auto rtt = modbus::TcpConnection::Clock::now() - start;
  // The PLC did answer, so the link works: an exception or a wrong function code is returned
  // without closing the connection or raising the error counters.
  if (auto st = modbus::CheckFunction(reply, static_cast<uint8_t>(pdu[0])); !st.ok()) {
    return st.error();
  }
  return Exchange{std::move(reply), std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
}

// ---- register and coil operations ----

Result<ModbusClient::ReadReply> ModbusClient::readHoldingRegistersInternal(uint16_t start,
                                                                           uint16_t count) {
  // Takes no lock itself, so the caller has to hold IoLock, as readHoldingRegistersIO does.
  auto ex = executePDULockedWithRetry(modbus::ReadHoldingPdu(start, count), true);
  if (!ex.ok()) return ex.error();
  auto regs = modbus::DecodeReadHoldingReply(ex->pdu, count);
  if (!regs.ok()) return regs.error();
  return ReadReply{std::move(*regs), ex->rtt};
}

Result<ModbusClient::ReadReply> ModbusClient::readHoldingRegistersIO(uint16_t start,
                                                                     uint16_t count) {
  // Held over request and reply, so two threads cannot mix their frames on the one connection.
  IoLock io(this);
  return readHoldingRegistersInternal(start, count);
}

Result<std::vector<uint16_t>> ModbusClient::ReadHoldingRegisters(uint16_t start, uint16_t count) {
  auto r = readHoldingRegistersIO(start, count);
  if (!r.ok()) return r.error();
  return std::move(r->regs);
}

Status ModbusClient::writeLocked(const std::string& pdu) {
  auto ex = executePDULockedWithRetry(pdu, true);
  if (!ex.ok()) return ex.error();
  return modbus::CheckWriteReply(ex->pdu);
}

Status ModbusClient::WriteSingleRegister(uint16_t addr, uint16_t value) {
  IoLock io(this);
  return writeLocked(modbus::WriteRegisterPdu(addr, value));
}

// The size is checked before the lock is taken, so a refused list causes no traffic and does not
// count as a connection error.
Status ModbusClient::WriteMultipleRegisters(uint16_t start, const std::vector<uint16_t>& values) {
  // The byte count field is one byte; a longer request would be malformed.
  if (values.empty() || values.size() > modbus::kMaxWriteRegisters) {
    return Error::Format("write multiple registers: %zu registers (allowed 1 to %zu)",
                         values.size(), modbus::kMaxWriteRegisters);
  }
  IoLock io(this);
  return writeLocked(modbus::WriteMultiplePdu(start, values));
}

Status ModbusClient::WriteInt32(uint16_t addr, int32_t value) {
  // The low word goes to the lower address: 0x00012345 is sent as 0x2345, 0x0001. Both words
  // travel in one request, and ReadInt32 joins them in the same order.
  const auto u = static_cast<uint32_t>(value);
  return WriteMultipleRegisters(
      addr, {static_cast<uint16_t>(u & 0xFFFF), static_cast<uint16_t>(u >> 16)});
}

Result<int32_t> ModbusClient::ReadInt32(uint16_t addr) {
  auto regs = ReadHoldingRegisters(addr, 2);
  if (!regs.ok()) return regs.error();
  if (regs->size() < 2) return Error::Format("insufficient registers returned: %zu", regs->size());
  return modbus::JoinInt32((*regs)[0], (*regs)[1]);
}

Result<int16_t> ModbusClient::ReadInt16(uint16_t addr) {
  auto regs = ReadHoldingRegisters(addr, 1);
  if (!regs.ok()) return regs.error();
  if (regs->empty()) return Error::Format("insufficient registers returned: %d", 0);
  // Takes the register as two's complement, so 0xFFFF reads as -1.
  return static_cast<int16_t>((*regs)[0]);
}

namespace {
std::string Lower(const std::string& s) {
  std::string out = s;
  // std::tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Result<int32_t> ModbusClient::ReadAxisPosition(const std::string& axis) {
  // The lookup ignores case, while the error quotes the caller's own spelling. An unknown axis is
  // refused before any request is sent.
  auto cfg = plc::LookupAxis(Lower(axis));
  if (!cfg) {
    return Error("invalid axis " + common::Quote(axis) + " (expected 'x', 'y', or 'z')");
  }
  return ReadInt32(cfg->RegPos);
}

Result<int32_t> ModbusClient::ReadAxisDest(const std::string& axis) {
  auto cfg = plc::LookupAxis(Lower(axis));
  if (!cfg) {
    return Error("invalid axis " + common::Quote(axis) + " (expected 'x', 'y', or 'z')");
  }
  return ReadInt32(cfg->RegDest);
}

Status ModbusClient::WriteSingleCoil(uint16_t addr, bool on) {
  IoLock io(this);
  return writeLocked(modbus::WriteCoilPdu(addr, on));
}

Result<bool> ModbusClient::ReadSingleCoil(uint16_t addr) {
  IoLock io(this);
  auto ex = executePDULockedWithRetry(modbus::ReadCoilPdu(addr), true);
  if (!ex.ok()) return ex.error();
  return modbus::DecodeReadCoilReply(ex->pdu);
}

void ModbusClient::SetTimeoutMs(int ms) {
  // Zero or a negative value is ignored and the earlier timeout stays.
  if (ms <= 0) return;
  std::unique_lock lk(mu_);
  // Takes effect from the next attempt; one already running has its deadline worked out.
  timeoutMs_ = ms;
}

int ModbusClient::GetTimeoutMs() const {
  std::shared_lock lk(mu_);
  return timeoutMs_ > 0 ? timeoutMs_ : 3000;
}

bool ModbusClient::IsConnected() const {
  // Reports the outcome recorded last and does not probe the socket, so a link that has just
  // dropped still reads as connected until a transaction fails.
  std::shared_lock lk(mu_);
  return stats_.Connected;
}

ModbusStats ModbusClient::GetStats() const {
  // The copy is made under the lock, so its counters and last error belong to the same moment.
  std::shared_lock lk(mu_);
  return stats_;
}

}  // namespace crane
