#include "corvex/tcp_socket.h"

#include <chrono>
#include <thread>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"

namespace corvex {

namespace platform = common::platform;

TcpConn::~TcpConn() {
  if (fd_ >= 0) platform::Close(fd_);
}

TcpConn::TcpConn(TcpConn&& o) noexcept : fd_(o.fd_), remote_(std::move(o.remote_)) {
  o.fd_ = -1;
}

bool TcpConn::IsIpv6() const {
  return platform::IsIpv6Socket(fd_);
}

common::Result<TcpListener> TcpListener::Listen(uint16_t port) {
  const std::string what = common::Sprintf("listen tcp :%u", port);
  // Dual-stack where the system has IPv6, plain IPv4 otherwise.
  platform::ListenAllResult l = platform::ListenTcpAll(port);
  if (!l.ok()) {
    const char* step = l.failedStep == platform::ListenAllResult::Step::kSocket ? ": socket"
                       : l.failedStep == platform::ListenAllResult::Step::kBind ? ": bind"
                                                                                : ": listen";
    return l.error.ToError(what + step);
  }
  const auto bound = static_cast<uint16_t>(l.port);
  return TcpListener(l.fd, bound,
                     l.ipv6 ? common::Sprintf("[::]:%u", bound) : common::Sprintf("0.0.0.0:%u", bound));
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) platform::Close(fd_);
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
    int fd = -1;
    std::string peer;
    const platform::IoResult r = platform::AcceptFrom(fd_, &fd, &peer);
    if (r.done()) {
      platform::SetNoDelay(fd);
      return TcpConn(fd, std::move(peer));
    }
    // A connection reset before it was taken is not the listener's failure.
    if (r.state == platform::IoState::kInterrupted || platform::IsAcceptAborted(r.error)) continue;
    if (closed_.load()) continue;  // report the close, not EINVAL
    if (platform::IsOutOfResources(r.error)) {
      // Out of descriptors or memory for a moment (a flood of connections):
      // keep listening rather than leave the hub deaf for good.
      common::Logger::Get().Line(r.error.ToError("accept tcp " + name_).Message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return r.error.ToError("accept tcp " + name_);
  }
}

void TcpListener::Close() {
  closed_.store(true);
  if (fd_ >= 0) platform::Shutdown(fd_);
}

}  // namespace corvex
