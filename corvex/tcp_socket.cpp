#include "corvex/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace corvex {
namespace {

std::string FormatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return common::Sprintf("%s:%u", host, port);
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    in_addr v4;
    memcpy(&v4, reinterpret_cast<const uint8_t*>(&a6->sin6_addr) + 12, 4);
    inet_ntop(AF_INET, &v4, host, sizeof host);
    return common::Sprintf("%s:%u", host, port);
  }
  inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
  return common::Sprintf("[%s]:%u", host, port);
}

}  // namespace

TcpConn::~TcpConn() {
  if (fd_ >= 0) close(fd_);
}

TcpConn::TcpConn(TcpConn&& o) noexcept : fd_(o.fd_), remote_(std::move(o.remote_)) {
  o.fd_ = -1;
}

bool TcpConn::IsIpv6() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

common::Result<TcpListener> TcpListener::Listen(uint16_t port) {
  const std::string what = common::Sprintf("listen tcp :%u", port);
  // Dual-stack where the system has IPv6, plain IPv4 otherwise.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error::FromErrno(errno, what + ": socket");
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    auto e = common::Error::FromErrno(errno, what + ": bind");
    close(fd);
    return e;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    auto e = common::Error::FromErrno(errno, what + ": listen");
    close(fd);
    return e;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return TcpListener(fd, bound,
                     v6 ? common::Sprintf("[::]:%u", bound) : common::Sprintf("0.0.0.0:%u", bound));
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) close(fd_);
}

TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(o.fd_), port_(o.port_), name_(std::move(o.name_)), closed_(o.closed_.load()) {
  o.fd_ = -1;
}

common::Result<TcpConn> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) {
      return common::Error("accept tcp " + name_ + ": use of closed listener",
                           common::ErrorKind::kClosed);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return TcpConn(fd, FormatAddress(ss));
    }
    const int err = errno;
    // A connection reset before it was taken is not the listener's failure.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (closed_.load()) continue;  // report the close, not EINVAL
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for a moment (a flood of connections):
      // keep listening rather than leave the hub deaf for good.
      common::Logger::Get().Line(common::Error::FromErrno(err, "accept tcp " + name_).Message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return common::Error::FromErrno(err, "accept tcp " + name_);
  }
}

void TcpListener::Close() {
  closed_.store(true);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace corvex
