// Transactions per second of crane's Modbus client, each reading the
// 28-register main block, in one run against:
//   - libmodbus's own TCP server (modbus_tcp_listen / accept / receive /
//     reply on its own thread), next to libmodbus's client and a plain
//     blocking client on the same server;
//   - a plain ping-pong server (blocking recv of the 12-byte request, send of
//     the 65-byte reply), next to the plain blocking client: the raw loopback
//     ping-pong rate, the most a request-reply client can get from the wire.
// Rounds alternate between the clients so load from elsewhere falls on all
// of them; medians of the rounds are printed. A frame split over two writes
// would show up as ~40 ms stalls (Nagle plus delayed ACK).
//
//   modbus_client_bench [transactions per round, default 5000] [rounds, default 9]
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crane/plc_link/modbus_client.h"
#include "libcommon/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

int listenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// libmodbus's own server: the loop its documentation shows, one client at a
// time, on its own thread.
class LibmodbusOwnServer {
 public:
  LibmodbusOwnServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(2000, 2000, 2000, 2000);
    listen_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      while (modbus_tcp_accept(ctx_, &listen_) >= 0) {
        int rc;
        while ((rc = modbus_receive(ctx_, query)) >= 0) {
          if (rc > 0) modbus_reply(ctx_, query, rc, map_);
        }
        modbus_close(ctx_);  // the client's socket
      }
    });
  }
  ~LibmodbusOwnServer() {
    shutdown(listen_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }

 private:
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Plain ping-pong: reads a 12-byte request, answers 65 bytes (a read of 28
// registers with the request's transaction id), blocking calls only.
class PingPongServer {
 public:
  PingPongServer() {
    listen_ = listenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char req[12], rep[65] = {};
        for (;;) {
          size_t got = 0;
          while (got < sizeof req) {
            const ssize_t r = recv(c, req + got, sizeof req - got, 0);
            if (r <= 0) break;
            got += size_t(r);
          }
          if (got < sizeof req) break;
          rep[0] = req[0];
          rep[1] = req[1];
          rep[5] = 59;  // unit + function + count + 56 data bytes
          rep[6] = req[6];
          rep[7] = 3;
          rep[8] = 56;
          if (send(c, rep, sizeof rep, MSG_NOSIGNAL) != ssize_t(sizeof rep)) break;
        }
        close(c);
      }
    });
  }
  ~PingPongServer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double CraneRate(int port, int n) {
  crane::ModbusClientOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  crane::ModbusClient c(o);
  if (!c.ReadHoldingRegisters(500, 28).ok()) return 0;  // connect outside the timing
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.ReadHoldingRegisters(500, 28);
    if (!r.ok()) {
      std::fprintf(stderr, "crane client: %s\n", r.error().Message().c_str());
      return 0;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double LibmodbusRate(int port, int n) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus client: connect failed\n");
    if (ctx) modbus_free(ctx);
    return 0;
  }
  uint16_t regs[28];
  double rate = 0;
  const auto t0 = Clock::now();
  int i = 0;
  for (; i < n; ++i) {
    if (modbus_read_registers(ctx, 500, 28, regs) != 28) {
      std::fprintf(stderr, "libmodbus client: %s\n", modbus_strerror(errno));
      break;
    }
  }
  if (i == n) rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

// The plain client: blocking send of the request, blocking recv of the
// 65-byte reply, TCP_NODELAY; no checks beyond the length.
double PlainRate(int port, int n) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  unsigned char req[12] = {0, 0, 0, 0, 0, 6, 1, 3, 500 >> 8, 500 & 0xff, 0, 28};
  unsigned char rep[65];
  double rate = 0;
  const auto t0 = Clock::now();
  int i = 0;
  for (; i < n; ++i) {
    req[0] = uint8_t(i >> 8);
    req[1] = uint8_t(i);
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) break;
    size_t got = 0;
    while (got < sizeof rep) {
      const ssize_t r = recv(fd, rep + got, sizeof rep - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < sizeof rep) break;
  }
  if (i == n) rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = std::max(5, argc > 2 ? std::atoi(argv[2]) : 9);
  std::signal(SIGPIPE, SIG_IGN);
  common::Logger::Get().SetSink([](const std::string&) {});  // keep the table readable
  LibmodbusOwnServer lm;
  PingPongServer pp;
  std::vector<double> craneLm, libLm, plainLm, cranePp, plainPp;
  for (int round = 0; round < rounds; ++round) {
    craneLm.push_back(CraneRate(lm.port(), n));
    libLm.push_back(LibmodbusRate(lm.port(), n));
    plainLm.push_back(PlainRate(lm.port(), n));
    cranePp.push_back(CraneRate(pp.port(), n));
    plainPp.push_back(PlainRate(pp.port(), n));
  }
  const double cl = median(craneLm), ll = median(libLm), pl = median(plainLm);
  const double cp = median(cranePp), pp2 = median(plainPp);
  std::printf("read 28 holding registers, %d transactions per round, medians of %d rounds\n", n,
              rounds);
  std::printf("against libmodbus's own server:\n");
  std::printf("  crane ModbusClient : %9.0f transactions/s\n", cl);
  std::printf("  libmodbus client   : %9.0f transactions/s\n", ll);
  std::printf("  plain client       : %9.0f transactions/s\n", pl);
  std::printf("  crane/libmodbus %.2fx, crane/plain %.2fx\n", ll > 0 ? cl / ll : 0.0,
              pl > 0 ? cl / pl : 0.0);
  std::printf("against a plain ping-pong server:\n");
  std::printf("  crane ModbusClient : %9.0f transactions/s\n", cp);
  std::printf("  plain client (raw loopback ping-pong): %9.0f transactions/s\n", pp2);
  std::printf("  crane/raw ping-pong %.2fx (goal >= 0.85x)\n", pp2 > 0 ? cp / pp2 : 0.0);
  const bool ok = cl > 0 && ll > 0 && pl > 0 && cp > 0 && pp2 > 0;
  return ok ? 0 : 1;
}
