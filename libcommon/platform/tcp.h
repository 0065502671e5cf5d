// tcp.h: TCP sockets: connect with a deadline, listen and accept, send and
// receive, the addresses of a connection's ends, and the socket options the
// programs use.
//
// Sockets are plain descriptors the caller owns (closed with io.h's Close);
// sends never raise SIGPIPE. Failures come back as io.h's results, so the
// caller words them (NetErrorText: the network layer's wording). Any thread
// may call any function; a socket is the caller's to share (a shutdown from
// another thread is how a blocked receive is woken).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libcommon/error.h"
#include "libcommon/platform/io.h"

namespace common::platform {

// The network layer's lower-case wording of a socket failure: "connection
// refused", "connection reset by peer", "broken pipe", "i/o timeout", ...
std::string NetErrorText(const SysError& err);

// A connect that did not give a socket: where it stopped and why.
struct DialFailure {
  enum class Step { kLookup, kTimeout, kConnect };
  Step step = Step::kConnect;
  std::string lookupText;  // kLookup: the resolver's text
  SysError error;          // kConnect: the last address's failure
};
struct DialResult {
  int fd = -1;  // connected and non-blocking; -1 on failure
  DialFailure failure;
  bool ok() const { return fd >= 0; }
};
// Looks up `host` (names and numeric addresses, IPv4 and IPv6) and connects
// to `port` at each address in turn until one accepts, all within `timeout`
// from the end of the lookup. The time running out during any attempt ends
// the dial (kTimeout); refused or unreachable addresses go on to the next
// (kConnect names the last failure; connection refused when no address
// could even be tried).
DialResult ConnectTcp(const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout);

// A socket listening on `ip` (numeric IPv4) and `port` (0: a free one),
// with SO_REUSEADDR; the error says "listen <ip>:<port>: <reason>".
struct Listener {
  int fd = -1;
  int port = 0;  // the port actually bound
};
Result<Listener> ListenTcp(const std::string& ip, int port, int backlog);
// A socket bound to ip:port that does not listen: while it is open the port
// is taken, and connections to it are refused.
Result<int> BindTcp(const std::string& ip, int port);
// The next connection on `listenFd` (blocking); failed once the listener is
// shut down or closed.
IoResult Accept(int listenFd, int* fd);
// Gives a listening socket a new accept queue length (a second listen()).
std::optional<SysError> SetListenBacklog(int listenFd, int backlog);
// The longest accept queue the system takes.
int MaxListenBacklog();

// One end of a connected socket as text: a numeric address and a port.
struct Endpoint {
  std::string ip;
  int port = 0;
};
// The other end; an IPv4 peer of a dual-stack socket shows as IPv4.
std::optional<Endpoint> PeerEndpoint(int fd);
// This end, as the socket names it.
std::optional<Endpoint> LocalEndpoint(int fd);

// A socket listening on every interface at `port` (0: a free one), with
// SO_REUSEADDR and the system's largest backlog: dual-stack IPv6 where the
// system has IPv6, plain IPv4 otherwise. On failure, the step that failed
// and why (the socket is closed).
struct ListenAllResult {
  enum class Step { kSocket, kBind, kListen };
  int fd = -1;
  int port = 0;       // the port actually bound
  bool ipv6 = false;  // the dual-stack socket
  Step failedStep = Step::kSocket;
  SysError error;
  bool ok() const { return fd >= 0; }
};
ListenAllResult ListenTcpAll(int port);
// Accept, also giving the peer's address as "host:port" ("[host]:port" for
// IPv6; an IPv4 peer of a dual-stack socket as plain IPv4).
IoResult AcceptFrom(int listenFd, int* fd, std::string* peer);
// Failures of an accept that leave the listener sound: the connection was
// reset before it was taken, or descriptors or memory ran out for a moment.
bool IsAcceptAborted(const SysError& err);
bool IsOutOfResources(const SysError& err);
// Whether `fd` is an IPv6 socket (false also when it cannot be asked).
bool IsIpv6Socket(int fd);

enum class SendMode { kBlocking, kDontWait };
// One send: kWouldBlock when a kDontWait send finds no room; a send may
// take only part of `data` (count says how much).
IoResult Send(int fd, std::string_view data, SendMode mode = SendMode::kBlocking);
// Sends all of `data` on a blocking socket, going on after signals.
IoResult SendAll(int fd, std::string_view data);
enum class ReceiveMode { kBlocking, kDontWait };
// One receive into `buf`: count 0 is the end of the stream; kWouldBlock when
// the receive time-out ran out, or a kDontWait receive found no data.
IoResult Receive(int fd, void* buf, size_t len, ReceiveMode mode = ReceiveMode::kBlocking);

// Options; each returns the failure, if any.
std::optional<SysError> SetNoDelay(int fd);
// Lets a listener bind a port whose old connections still wait out their end.
std::optional<SysError> SetReuseAddress(int fd);
std::optional<SysError> SetNonBlocking(int fd, bool on);
// Bounds a blocking receive (rounded to what the kernel keeps; 0: no bound).
std::optional<SysError> SetReceiveTimeout(int fd, std::chrono::microseconds timeout);
// Makes the close send a reset instead of a normal end (linger 0).
std::optional<SysError> SetResetOnClose(int fd);
enum class ShutdownHow { kRead, kWrite, kBoth };
// Ends one or both directions; wakes calls blocked on the socket.
std::optional<SysError> Shutdown(int fd, ShutdownHow how = ShutdownHow::kBoth);

}  // namespace common::platform
