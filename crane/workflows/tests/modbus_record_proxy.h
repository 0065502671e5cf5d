// modbus_record_proxy.h: a Modbus TCP proxy on 127.0.0.1 (port bound as 0) in
// front of a real PLC. It records every write crane sends (coils, single
// registers, int32 pairs as their low word's address and the whole value) and
// calls `onWrite` on the forwarding task before the write goes on, so a test
// can fire an abort at a chosen write and hold it there. One client
// connection at a time. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crane::testing {

struct ProxiedWrite {
  bool coil = false;
  uint16_t addr = 0;
  int32_t value = 0;
};

class ModbusRecordProxy {
 public:
  explicit ModbusRecordProxy(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ModbusRecordProxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& s : sessions_) {
      ::shutdown(s.client, SHUT_RDWR);
      ::shutdown(s.server, SHUT_RDWR);
    }
    for (auto& s : sessions_) {
      if (s.up.joinable()) s.up.join();
      if (s.down.joinable()) s.down.join();
      ::close(s.client);
      ::close(s.server);
    }
  }
  ModbusRecordProxy(const ModbusRecordProxy&) = delete;
  ModbusRecordProxy& operator=(const ModbusRecordProxy&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<ProxiedWrite> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  // Set before the client connects.
  std::function<void(const ProxiedWrite&)> onWrite;

 private:
  struct Session {
    int client = -1, server = -1;
    std::thread up, down;
  };

  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Session& ses = sessions_.emplace_back();
      ses.client = c;
      ses.server = s;
      ses.up = std::thread([this, c, s] { forwardRequests(c, s); });
      ses.down = std::thread([c, s] { copy(s, c); });
    }
  }

  static bool readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static void copy(int from, int to) {
    uint8_t buf[1024];
    for (;;) {
      ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r <= 0 || !sendAll(to, buf, static_cast<size_t>(r))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // Whole request frames (MBAP header, then the PDU), each recorded when it
  // is a write and then forwarded.
  void forwardRequests(int from, int to) {
    for (;;) {
      uint8_t head[7];
      if (!readAll(from, head, sizeof head)) break;
      const size_t len = static_cast<size_t>(head[4]) << 8 | head[5];
      if (len < 2 || len > 260) break;
      std::vector<uint8_t> frame(head, head + 7);
      frame.resize(7 + len - 1);
      if (!readAll(from, frame.data() + 7, len - 1)) break;
      record(frame);
      if (!sendAll(to, frame.data(), frame.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void record(const std::vector<uint8_t>& f) {
    if (f.size() < 12) return;
    auto u16 = [&](size_t i) { return static_cast<uint16_t>(f[i] << 8 | f[i + 1]); };
    const uint8_t fc = f[7];
    ProxiedWrite w;
    if (fc == 5) {
      w = {true, u16(8), u16(10) == 0xFF00 ? 1 : 0};
    } else if (fc == 6) {
      w = {false, u16(8), static_cast<int16_t>(u16(10))};
    } else if (fc == 16 && f.size() >= 13 + 4 && u16(10) == 2) {
      const uint32_t lo = u16(13), hi = u16(15);
      w = {false, u16(8), static_cast<int32_t>(hi << 16 | lo)};
    } else {
      return;
    }
    if (onWrite) onWrite(w);
    std::lock_guard lk(mu_);
    writes_.push_back(w);
  }

  const int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<Session> sessions_;  // touched by the acceptor, then by the destructor
  std::mutex mu_;
  std::vector<ProxiedWrite> writes_;
};

}  // namespace crane::testing
