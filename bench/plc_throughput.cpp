// plc_throughput: requests per second of libmodbus clients against the `plc`
// program and against a libmodbus server with a thread per connection in the
// same run (1 and 10 connections, medians of alternating rounds), then the simulated X move time with and without 10 clients
// polling. Plain main; prints numbers, exits 1 when the move time is off by
// more than 2 % or `plc` is slower than the reference.
//
//   plc_throughput [seconds per connection count and server, default 3.5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plc/process_model.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string selfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// `plc --port 0 [--fast]` with its output in a temporary file; killed on
// destruction.
class PlcChild {
 public:
  explicit PlcChild(bool fast) {
    char path[] = "/tmp/plc_bench_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return;
    log_ = path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    std::string exe = selfDir() + "/plc";
    std::vector<char*> argv = {exe.data(), const_cast<char*>("--port"), const_cast<char*>("0")};
    if (fast) argv.push_back(const_cast<char*>("--fast"));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    const std::string key = "Listening on 0.0.0.0:";
    for (auto deadline = Clock::now() + 10s; pid_ > 0 && Clock::now() < deadline;) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string text = ss.str();
      size_t at = text.find(key);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + key.size());
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~PlcChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!log_.empty()) ::unlink(log_.c_str());
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

// The reference: a libmodbus TCP server with one thread per connection (each
// with its own context on the accepted socket, modbus_receive + modbus_reply
// on one plain mapping), the strongest plain form for several clients: no
// connection waits for another's reply. Only reads reach it here, so the
// mapping is shared without a lock.
class ReferenceServer {
 public:
  ReferenceServer() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    mapping_ = modbus_mapping_new(2000, 2000, 2000, 2000);
    listen_fd_ = modbus_tcp_listen(ctx_, 16);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ReferenceServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    for (auto& w : workers_) w.join();  // clients have closed: each ends on EOF
    ::close(listen_fd_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
    modbus_set_socket(ctx, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int rc;
    while ((rc = modbus_receive(ctx, query)) >= 0) {
      if (rc > 0) modbus_reply(ctx, query, rc, mapping_);
    }
    ::close(fd);
    modbus_free(ctx);
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, then the destructor
};

modbus_t* connectClient(int port) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(c, 2, 0);
  if (modbus_connect(c) != 0) {
    modbus_free(c);
    return nullptr;
  }
  return c;
}

// `connections` clients each reading the crane's main block (28 registers
// from 500) back to back for `duration`; total requests per second.
double measure(int port, int connections, std::chrono::milliseconds duration) {
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + duration;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      modbus_t* c = connectClient(port);
      if (c == nullptr) return void(failed = true);
      uint16_t regs[28];
      long n = 0;
      while (Clock::now() < end) {
        if (modbus_read_registers(c, 500, 28, regs) != 28) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
      modbus_close(c);
      modbus_free(c);
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "a client failed against port %d\n", port);
  return static_cast<double>(total) / std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// Ticks the model needs for an X move at 500 Hz over `distance` units.
int modelTicks(int32_t from, int32_t to) {
  plc::PlcState s = plc::newPlcState();
  s.X.Position = from;
  s.X.ReqFreq = 500;
  s.X.Dest = to;
  s.X.setLocate(true);
  std::vector<std::string> ignored;
  int ticks = 0;
  while (s.X.Locate) {
    s.tick(0.01, ignored);
    ++ticks;
  }
  return ticks;
}

// Wall time of an X move from the locate write until the PLC drops the coil.
double timeMove(modbus_t* c, int32_t dest) {
  uint16_t w[2] = {static_cast<uint16_t>(static_cast<uint32_t>(dest) & 0xFFFF),
                   static_cast<uint16_t>(static_cast<uint32_t>(dest) >> 16)};
  modbus_write_register(c, 502, 500);
  modbus_write_registers(c, 1504, 2, w);
  const auto start = Clock::now();
  modbus_write_bit(c, 1500, 1);
  for (;;) {
    uint8_t locate = 1;
    if (modbus_read_bits(c, 1500, 1, &locate) != 1) return -1;
    if (locate == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto duration =
      std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.5)));
  bool ok = true;

  {
    PlcChild plc(false);
    if (plc.port() == 0) {
      std::fprintf(stderr, "plc did not start\n");
      return 1;
    }
    ReferenceServer ref;
    // Alternating rounds, so load from elsewhere on the machine falls on both.
    constexpr int kRounds = 7;
    std::printf("%-12s %14s %16s %8s   (medians of %d alternating rounds of %.2f s)\n",
                "connections", "plc req/s", "reference req/s", "ratio", kRounds,
                std::chrono::duration<double>(duration / kRounds).count());
    for (int n : {1, 10}) {
      std::vector<double> a, b;
      for (int r = 0; r < kRounds; ++r) {
        a.push_back(measure(plc.port(), n, duration / kRounds));
        b.push_back(measure(ref.port(), n, duration / kRounds));
      }
      const double ma = median(a), mb = median(b);
      const double ratio = mb > 0 ? ma / mb : 0;
      std::printf("%-12d %14.0f %16.0f %7.2fx%s\n", n, ma, mb, ratio,
                  ratio < 1.0 ? "  (below 1.0x)" : "");
      if (ratio < 1.0) ok = false;
    }
  }

  {
    PlcChild plc(false);
    modbus_t* c = connectClient(plc.port());
    if (c == nullptr) return 1;
    const int ticks = modelTicks(0, 80000);
    const double expected = ticks * 0.010;
    const double idle = timeMove(c, 80000);

    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    std::atomic<long> polls{0};
    for (int i = 0; i < 10; ++i) {
      pollers.emplace_back([&] {
        modbus_t* p = connectClient(plc.port());
        if (p == nullptr) return;
        uint16_t regs[28];
        while (!stop) {
          if (modbus_read_registers(p, 500, 28, regs) == 28) ++polls;
        }
        modbus_close(p);
        modbus_free(p);
      });
    }
    std::this_thread::sleep_for(200ms);
    const long before = polls;
    const double loaded = timeMove(c, 0);  // the same distance back
    const long during = polls - before;
    stop = true;
    for (auto& t : pollers) t.join();
    modbus_close(c);
    modbus_free(c);

    auto dev = [&](double t) { return 100.0 * (t - expected) / expected; };
    std::printf("X move 0 -> 80000 at 500 Hz: model %d ticks = %.3f s\n", ticks, expected);
    std::printf("  idle:                 %.3f s (%+.2f %%)\n", idle, dev(idle));
    std::printf("  10 clients polling:   %.3f s (%+.2f %%), %.0f polls/s meanwhile\n", loaded,
                dev(loaded), during / loaded);
    for (double t : {idle, loaded}) {
      if (t < 0 || std::abs(dev(t)) > 2.0) ok = false;
    }
  }
  std::printf("%s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}
