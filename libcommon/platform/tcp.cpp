/*
 * Wraps the system's socket calls for dialing, listening, accepting, moving bytes and setting
 * options. Results of those calls go through failed, moved and option, which read errno, so
 * nothing that could change errno may come between a call and its helper. A descriptor opened here
 * goes to the caller on success and is closed on failure. No state is kept between calls: what
 * persists lives in the socket itself.
 */
#include "libcommon/platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "libcommon/text.h"

namespace common::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll timeout, for example 2.4 ms left becomes 3. A deadline already
// passed gives 0, a mere check, because poll takes a negative timeout as waiting without end.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so a sub-millisecond remainder still waits instead of spinning.
  return static_cast<int>(left.count()) + 1;
}

// Sorts errno into the states callers act on: try again, wait for readiness, or give up.
IoResult failed() {
  const int err = errno;
  if (err == EINTR) return IoResult{IoState::kInterrupted, 0, SysError(err)};
  // POSIX lets the two codes differ, so both are tested. A receive that runs into SO_RCVTIMEO also
  // ends here, on a blocking socket too.
  if (err == EAGAIN || err == EWOULDBLOCK) return IoResult{IoState::kWouldBlock, 0, SysError(err)};
  return IoResult{IoState::kFailed, 0, SysError(err)};
}

// A result of 0 counts as done, not as a failure; for a receive that is how the end of the stream
// shows.
IoResult moved(ssize_t n) {
  if (n < 0) return failed();
  return IoResult{IoState::kDone, static_cast<size_t>(n), SysError()};
}

// Takes the return code of a call made in its own argument, so errno still belongs to that call.
std::optional<SysError> option(int rc) {
  if (rc == 0) return std::nullopt;
  return SysError(errno);
}

// The address and port of `ss`; with `unmapV4` an IPv4-mapped IPv6 address
// shows as IPv4. Empty text for a family that is neither.
Endpoint endpointFrom(const sockaddr_storage& ss, bool unmapV4) {
  // INET6_ADDRSTRLEN has room for either family, and the zero fill makes the text empty when
  // neither branch runs.
  char text[INET6_ADDRSTRLEN] = {0};
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // A mapped address carries its IPv4 address in the last four of its 16 bytes, hence the start
    // at index 12.
    if (unmapV4 && IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    e.port = ntohs(a->sin6_port);
  }
  e.ip = text;
  return e;
}

// "host:port", "[host]:port" for IPv6; an IPv4-mapped address as IPv4.
std::string formatAddress(const sockaddr_storage& ss) {
  Endpoint e = endpointFrom(ss, true);
  if (e.ip.empty()) e.ip = "?";
  const std::string port = std::to_string(e.port);
  // Only IPv6 text contains a colon, so this test decides on the brackets: "::1" with port 8080
  // becomes "[::1]:8080", where the port could not be told apart without them.
  if (e.ip.find(':') != std::string::npos) return "[" + e.ip + "]:" + port;
  return e.ip + ":" + port;
}

}  // namespace

std::string NetErrorText(const SysError& err) {
  switch (err.code()) {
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
      std::string t = err.Text();
      // Lowers the first character only, so capitals further on survive. The empty check matters
      // because substr(1) throws on an empty string.
      if (!t.empty()) t = ToLowerAscii(t.substr(0, 1)) + t.substr(1);
      return t;
    }
  }
}

// Works through the looked-up addresses with non-blocking connects, waiting in poll, so that one
// deadline can bound them all. The address list is freed on each way out after a successful
// lookup, and a socket whose attempt failed is closed before the next is opened.
DialResult ConnectTcp(const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout) {
  DialResult out;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name such as "http" fails as a lookup error.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    out.failure.step = DialFailure::Step::kLookup;
    out.failure.lookupText = gai_strerror(gai);
    return out;
  }
  // One deadline for all addresses: with 3000 ms, a first address that refuses after 1000 leaves
  // 2000 for the rest.
  const auto deadline = Clock::now() + timeout;
  // Reported as it stands only if the loop records no failure of its own.
  int last_err = ECONNREFUSED;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking from the start, so connect returns at once with EINPROGRESS instead of waiting
    // for the system's own time limit. The flag stays set on the socket handed back.
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A connect that succeeds or fails at once skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
      struct pollfd pfd {
        fd, POLLOUT, 0
      };
      int pr;
      do {
        // The remaining time is worked out anew after a signal, so repeated signals can't stretch
        // the dial.
        pr = poll(&pfd, 1, remainingMs(deadline));
      } while (pr < 0 && errno == EINTR);
      // The deadline is shared, so no time is left for another address and the whole dial ends
      // here.
      if (pr == 0) {
        close(fd);
        freeaddrinfo(res);
        out.failure.step = DialFailure::Step::kTimeout;
        return out;
      }
      // Becoming writable only says the attempt is over; SO_ERROR says whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      // Puts the outcome where a direct connect failure leaves it, so the branch below serves
      // both.
      errno = soerr;
    }
    if (rc != 0) {
      // Saved before close, which may overwrite errno.
      last_err = errno;
      close(fd);
      continue;
    }
    freeaddrinfo(res);
    out.fd = fd;
    return out;
  }
  freeaddrinfo(res);
  out.failure.step = DialFailure::Step::kConnect;
  out.failure.error = SysError(last_err);
  return out;
}

namespace {

// A TCP socket bound to ip:port (SO_REUSEADDR), listening with `backlog`
// when `listens`; its port in *bound.
Result<int> bindTcp(const std::string& ip, int port, bool listens, int backlog,
                    const std::string& what, int* bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above would turn port 65536 into 0, so the range is checked before the address is
  // used. inet_pton returns 1 only for a numeric IPv4 address, so host names are refused too.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    return Error(what + ": invalid address", ErrorKind::kInvalid);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, what);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof a;
  // The chain stops at the first failing step, so errno is that step's. getsockname overwrites the
  // address with the bound one, which turns a requested port 0 into the real number.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listens && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err, what);
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Result<Listener> ListenTcp(const std::string& ip, int port, int backlog) {
  int bound = 0;
  Result<int> fd =
      bindTcp(ip, port, true, backlog, "listen " + ip + ":" + std::to_string(port), &bound);
  if (!fd.ok()) return fd.error();
  return Listener{*fd, bound};
}

// The bound port is dropped, so a caller that passes port 0 must ask the socket for it, for
// instance with LocalEndpoint.
Result<int> BindTcp(const std::string& ip, int port) {
  int bound = 0;
  return bindTcp(ip, port, false, 0, "bind " + ip + ":" + std::to_string(port), &bound);
}

// On Linux the new socket does not inherit O_NONBLOCK from the listener. On failure *fd is -1; a
// count of 1 stands for the one connection.
IoResult Accept(int listenFd, int* fd) {
  *fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (*fd < 0) return failed();
  return IoResult{IoState::kDone, 1, SysError()};
}

ListenAllResult ListenTcpAll(int port) {
  ListenAllResult out;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The family is settled by whether an IPv6 socket can be created. A later bind failure is
  // reported and does not fall back to IPv4.
  const bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.failedStep = ListenAllResult::Step::kSocket;
    out.error = SysError(errno);
    return out;
  }
  // Zero turns IPV6_V6ONLY off, so IPv4 peers are taken too and arrive as mapped addresses, which
  // formatAddress shows as IPv4.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // rc still holds bind's result, which tells a failed bind from a failed listen.
    out.failedStep = rc != 0 ? ListenAllResult::Step::kBind : ListenAllResult::Step::kListen;
    out.error = SysError(errno);
    ::close(fd);
    return out;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  out.fd = fd;
  out.ipv6 = v6;
  out.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return out;
}

IoResult AcceptFrom(int listenFd, int* fd, std::string* peer) {
  // Large enough for either family, since a listener may be IPv4 or IPv6. The peer text is written
  // only on success.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  *fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (*fd < 0) return failed();
  *peer = formatAddress(ss);
  return IoResult{IoState::kDone, 1, SysError()};
}

bool IsAcceptAborted(const SysError& err) {
  return err.code() == ECONNABORTED;
}

// The waiting connection stays queued in these cases, so accepting again at once is likely to fail
// the same way; pause or free something first.
bool IsOutOfResources(const SysError& err) {
  const int e = err.code();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool IsIpv6Socket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
         ss.ss_family == AF_INET6;
}

std::optional<SysError> SetListenBacklog(int listenFd, int backlog) {
  return option(::listen(listenFd, backlog));
}

int MaxListenBacklog() {
  // A compile-time constant; the kernel may cap the queue lower by its own setting.
  return SOMAXCONN;
}

namespace {

// The address `get` fills in (getpeername or getsockname) as text.
template <typename Get>
std::optional<Endpoint> EndpointOf(int fd, Get get, bool unmapV4) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails for instance when the peer of an unconnected socket is asked for.
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return endpointFrom(ss, unmapV4);
}

}  // namespace

std::optional<Endpoint> PeerEndpoint(int fd) {
  return EndpointOf(fd, ::getpeername, true);
}

// Mapped addresses are kept, so on a dual-stack socket an IPv4 connection shows a mapped address
// here but plain IPv4 from PeerEndpoint.
std::optional<Endpoint> LocalEndpoint(int fd) {
  return EndpointOf(fd, ::getsockname, false);
}

IoResult Send(int fd, std::string_view data, SendMode mode) {
  // A closed peer gives EPIPE as a result instead of a signal that ends the process.
  int flags = MSG_NOSIGNAL;
  // Applies to this call alone; the descriptor's own blocking mode stays as it is.
  if (mode == SendMode::kDontWait) flags |= MSG_DONTWAIT;
  return moved(::send(fd, data.data(), data.size(), flags));
}

// Advances by what each send took: of 10 bytes, a first send of 6 leaves the last 4 for the next.
// Empty data is done without a send.
IoResult SendAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    IoResult r = Send(fd, data.substr(sent));
    if (r.state == IoState::kInterrupted) continue;
    if (!r.done()) {
      // Reports the bytes taken before the failure, so a caller can tell how far the data got.
      r.count = sent;
      return r;
    }
    sent += r.count;
  }
  return IoResult{IoState::kDone, sent, SysError()};
}

IoResult Receive(int fd, void* buf, size_t len, ReceiveMode mode) {
  return moved(::recv(fd, buf, len, mode == ReceiveMode::kDontWait ? MSG_DONTWAIT : 0));
}

std::optional<SysError> SetNoDelay(int fd) {
  int one = 1;
  return option(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
}

std::optional<SysError> SetReuseAddress(int fd) {
  int one = 1;
  return option(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
}

// Reads the flags first and changes one bit, so the descriptor's other flags are kept.
std::optional<SysError> SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return SysError(errno);
  return option(::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

std::optional<SysError> SetReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  const int64_t us = timeout.count();
  struct timeval tv {
    // Splits into whole seconds and the rest: 1,500,000 becomes 1 s and 500,000 us.
    static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)
  };
  return option(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

// Data not yet sent is discarded at the close as well.
std::optional<SysError> SetResetOnClose(int fd) {
  struct linger lg {};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  return option(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
}

// Acts on the connection, not the descriptor, which still has to be closed.
std::optional<SysError> Shutdown(int fd, ShutdownHow how) {
  const int h = how == ShutdownHow::kRead ? SHUT_RD : how == ShutdownHow::kWrite ? SHUT_WR : SHUT_RDWR;
  return option(::shutdown(fd, h));
}

}  // namespace common::platform
