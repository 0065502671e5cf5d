// Modbus TCP framing and the TCP connection under it.
#include "crane/plc_link/modbus_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crane/plc_link/plc_registers.h"
#include "libcommon/text.h"

namespace crane {
namespace modbus {
namespace {

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint16_t GetU16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) << 8 |
                               static_cast<uint8_t>(in[at + 1]));
}

int RemainingMs(TcpConnection::Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TcpConnection::Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so a sub-millisecond remainder still waits instead of spinning.
  return static_cast<int>(left.count()) + 1;
}

std::string ErrnoText(int err) {
  char buf[128];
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
      if (!t.empty()) t = common::ToLowerAscii(t.substr(0, 1)) + t.substr(1);
      return t;
    }
  }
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
  PutU16(out, static_cast<uint16_t>(pdu.size() + 1));
  out.push_back(static_cast<char>(unit));
  out.append(pdu);
  return out;
}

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
  if (bytes != want || pdu.size() - 2 < bytes) {
    return common::Error::Format("byte count mismatch (expected %zu, got %zu)", want, bytes);
  }
  std::vector<uint16_t> regs(count);
  for (size_t i = 0; i < count; ++i) regs[i] = GetU16(pdu, 2 + 2 * i);
  return regs;
}

common::Status CheckWriteReply(std::string_view pdu) {
  if (pdu.size() < 5) return common::Error::Format("response too short: %zu", pdu.size());
  return common::OkStatus();
}

common::Result<bool> DecodeReadCoilReply(std::string_view pdu) {
  if (pdu.size() < 3) return common::Error::Format("response too short: %zu", pdu.size());
  return (static_cast<uint8_t>(pdu[2]) & 1) != 0;
}

common::Result<std::shared_ptr<TcpConnection>> TcpConnection::Dial(
    const std::string& addr, std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + addr + ": ";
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
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return common::Error("dial tcp: lookup " + addr + ": " + gai_strerror(gai));
  }
  const auto deadline = Clock::now() + timeout;
  int last_err = ECONNREFUSED;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      struct pollfd pfd {
        fd, POLLOUT, 0
      };
      int pr;
      do {
        pr = poll(&pfd, 1, RemainingMs(deadline));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        close(fd);
        freeaddrinfo(res);
        return common::Error(prefix + "i/o timeout", common::ErrorKind::kTimeout);
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last_err = errno;
      close(fd);
      continue;
    }
    // Requests are small and latency-bound: never wait for Nagle.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Receives block (within a receive timeout); sends pass MSG_DONTWAIT.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    freeaddrinfo(res);
    return std::shared_ptr<TcpConnection>(new TcpConnection(fd));
  }
  freeaddrinfo(res);
  return common::Error(prefix + "connect: " + SocketErrText(last_err), common::ErrorKind::kIo);
}

TcpConnection::~TcpConnection() {
  Close();
}

void TcpConnection::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

common::Status TcpConnection::WriteAll(std::string_view data, Clock::time_point deadline) {
  if (fd_ < 0) return common::Error("use of closed network connection", common::ErrorKind::kClosed);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
      continue;
    }
    return common::Error(SocketErrText(errno), common::ErrorKind::kIo);
  }
  return common::OkStatus();
}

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
    if (!SetReceiveWait(left)) return common::Error(SocketErrText(errno), common::ErrorKind::kIo);
    buf_.resize(512);
    const ssize_t r = recv(fd_, buf_.data(), buf_.size(), 0);
    if (r > 0) {
      buf_.resize(static_cast<size_t>(r));
      bufPos_ = 0;
      continue;
    }
    buf_.clear();
    bufPos_ = 0;
    if (r == 0) {
      return common::Error(out.empty() ? "EOF" : "unexpected EOF", common::ErrorKind::kClosed);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The wait ran out: the deadline decides whether to wait again.
      rcvWait_ = std::chrono::microseconds{0};
      continue;
    }
    if (errno == EINTR) continue;
    return common::Error(SocketErrText(errno), common::ErrorKind::kIo);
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
  if (us > kGrain) us -= us % kGrain;
  struct timeval tv {
    static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)
  };
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  rcvWait_ = std::chrono::microseconds{us};
  return true;
}

}  // namespace modbus
}  // namespace crane
