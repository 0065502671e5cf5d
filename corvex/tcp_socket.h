// tcp_socket.h: the relay's listening socket (blocking accept) and
// the connections it accepts. An accepted connection is handed over to an
// event loop (Client), which reads and writes it from then on; until then
// the TcpConn owns the descriptor and closes it when destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "libcommon/error.h"

namespace corvex {

class TcpConn {
 public:
  explicit TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TcpConn();
  TcpConn(TcpConn&& o) noexcept;
  TcpConn& operator=(TcpConn&&) = delete;
  TcpConn(const TcpConn&) = delete;

  // The peer's address as host:port.
  const std::string& remote() const { return remote_; }
  // For handing the descriptor to an event loop: the descriptor, whether
  // it is an IPv6 socket, and giving up ownership of it.
  int fd() const { return fd_; }
  bool IsIpv6() const;
  void Release() { fd_ = -1; }

 private:
  int fd_;
  std::string remote_;
};

class TcpListener {
 public:
  // Listens on all interfaces at `port` (0: a port the system picks).
  static common::Result<TcpListener> Listen(uint16_t port);
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&&) = delete;
  TcpListener(const TcpListener&) = delete;

  // The next connection, with no-delay set; an error once Close was called.
  common::Result<TcpConn> Accept();
  // Wakes a blocked Accept and makes every later one fail.
  void Close();
  uint16_t port() const { return port_; }

 private:
  TcpListener(int fd, uint16_t port, std::string name) : fd_(fd), port_(port), name_(name) {}
  int fd_;
  uint16_t port_;
  std::string name_;  // "[::]:8888", for error texts
  std::atomic<bool> closed_{false};
};

}  // namespace corvex
