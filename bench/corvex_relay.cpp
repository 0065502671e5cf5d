// corvex_bench: the relay's throughput and latency against plain loopback TCP
// in the same run. Starts the real corvex on a free 127.0.0.1 port.
//
//   throughput: one sender, 1/8/64 receivers, 4 KiB and 32 KiB lines, as
//               MB/s per receiver and as a ratio to a direct stream
//               (goal: >= 0.5 at 8 receivers)
//   latency:    chat round trip through the relay next to a direct echo
//               (goal: p99 < 2 ms, no 40 ms outliers)
//   stuck:      healthy receivers' throughput with one receiver that never
//               reads, against the run without it (goal: within 10 %)
//
// The relay has no flow control towards a sender (a receiver that falls 128
// chunks behind is dropped), so the sender keeps at most kWindow lines in
// flight towards the slowest healthy receiver, as a well-behaved producer
// would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kWindow = 120;  // lines in flight; just under a client queue

int Dial(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(20ms);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
  exit(1);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) {
  return SendAll(fd, s.data(), s.size());
}

// A listening socket on 127.0.0.1 for the direct runs.
int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

std::string Line(size_t size) {
  std::string l = "f00002c8 ";
  l.append(size - l.size() - 1, 'Q');
  l.push_back('\n');
  return l;
}

const std::string kRegister = "00000000 0001e240 00000600\n";
const std::string kRegisterSender = "00000000 0001e240 00000000\n";

double Mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Plain TCP: one stream of `total` bytes in `line`-sized writes.
double DirectThroughput(size_t line_size, size_t total) {
  int port;
  int lfd = ListenLoopback(&port);
  std::thread rx([&] {
    int fd = accept(lfd, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  });
  int fd = Dial(port);
  std::string line = Line(line_size);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += line.size()) SendAll(fd, line);
  rx.join();
  auto d = Clock::now() - t0;
  close(fd);
  close(lfd);
  return Mbps(total, d);
}

// CPU seconds (user + system) a process has used so far; 0 when unknown.
double ProcessCpuSeconds(int pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the command name may hold blanks
  unsigned long utime = 0, stime = 0;
  if (p == nullptr ||
      sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int g_corvex_pid = 0;

// `streams` plain TCP streams at once, each as DirectThroughput; MB/s per
// stream. What the machine gives eight parallel loopback streams is the
// ceiling for eight receivers of one relay, which writes eight streams.
double ParallelDirectThroughput(size_t line_size, size_t total, size_t streams) {
  std::vector<double> each(streams, 0);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < streams; ++i) {
    runs.emplace_back([&, i] { each[i] = DirectThroughput(line_size, total); });
  }
  for (auto& t : runs) t.join();
  return *std::min_element(each.begin(), each.end());
}

struct RelayRun {
  double per_receiver_mbps = 0;
  double cpu_ms_per_mb = 0;  // corvex's CPU time per MB delivered to all receivers
  bool complete = true;
};

// One sender and `receivers` healthy receivers on one relay line, plus
// optionally one receiver that never reads.
RelayRun RelayThroughput(int port, size_t receivers, size_t line_size, size_t total, bool stuck) {
  const std::string line = Line(line_size);
  const size_t lines = total / line.size();
  total = lines * line.size();
  std::vector<int> fds;
  for (size_t i = 0; i < receivers; ++i) {
    fds.push_back(Dial(port));
    SendAll(fds.back(), kRegister);
  }
  int stuck_fd = -1;
  if (stuck) {
    stuck_fd = Dial(port, 4096);
    SendAll(stuck_fd, kRegister);
  }
  int sender = Dial(port);
  SendAll(sender, kRegisterSender);
  std::this_thread::sleep_for(300ms);  // registrations taken

  std::vector<std::unique_ptr<std::atomic<size_t>>> got;
  for (size_t i = 0; i < receivers; ++i) got.push_back(std::make_unique<std::atomic<size_t>>(0));
  std::vector<std::thread> readers;
  for (size_t i = 0; i < receivers; ++i) {
    readers.emplace_back([&, i] {
      std::vector<char> buf(1 << 16);
      timeval tv{5, 0};
      setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (got[i]->load() < total) {
        ssize_t n = recv(fds[i], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got[i]->fetch_add(static_cast<size_t>(n));
      }
    });
  }
  const double cpu0 = ProcessCpuSeconds(g_corvex_pid);
  auto t0 = Clock::now();
  size_t sent = 0;
  for (size_t k = 0; k < lines; ++k) {
    for (;;) {
      size_t slowest = total;
      for (auto& g : got) slowest = std::min(slowest, g->load());
      if (sent - slowest <= kWindow * line.size()) break;
      if (Clock::now() - t0 > 60s) break;
      std::this_thread::yield();
    }
    SendAll(sender, line);
    sent += line.size();
  }
  for (auto& r : readers) r.join();
  auto d = Clock::now() - t0;
  const double cpu = ProcessCpuSeconds(g_corvex_pid) - cpu0;
  RelayRun run;
  for (auto& g : got) run.complete = run.complete && g->load() == total;
  run.per_receiver_mbps = Mbps(total, d);
  run.cpu_ms_per_mb = cpu * 1e3 / (static_cast<double>(total * receivers) / 1e6);
  for (int fd : fds) close(fd);
  if (stuck_fd >= 0) close(stuck_fd);
  close(sender);
  std::this_thread::sleep_for(200ms);  // let corvex take the leaving notices
  return run;
}

constexpr int kRuns = 3;

RelayRun BestRelay(int port, size_t receivers, size_t line_size, size_t total, bool stuck) {
  RelayRun best;
  best.per_receiver_mbps = 0;
  for (int i = 0; i < kRuns; ++i) {
    RelayRun r = RelayThroughput(port, receivers, line_size, total, stuck);
    if (r.per_receiver_mbps > best.per_receiver_mbps) best.per_receiver_mbps = r.per_receiver_mbps;
    if (i == 0 || r.cpu_ms_per_mb < best.cpu_ms_per_mb) best.cpu_ms_per_mb = r.cpu_ms_per_mb;
    best.complete = best.complete && r.complete;
  }
  return best;
}

struct Percentiles {
  double p50, p99, max;
  int over40ms;
};

Percentiles Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Percentiles p{us[us.size() / 2], us[us.size() * 99 / 100], us.back(), 0};
  for (double v : us) p.over40ms += v > 40000 ? 1 : 0;
  return p;
}

// Round trips of one short line: `a` sends, the echo side returns it.
std::vector<double> RoundTrips(int a, int b, int rounds) {
  std::thread echo([&] {
    char buf[256];
    for (int i = 0; i < rounds; ++i) {
      size_t have = 0;
      while (have == 0 || buf[have - 1] != '\n') {
        ssize_t n = recv(b, buf + have, sizeof buf - have, 0);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      SendAll(b, buf, have);
    }
  });
  const std::string ping = "f00002c8 cGluZw==\n";
  std::vector<double> us;
  char buf[256];
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    SendAll(a, ping);
    size_t have = 0;
    while (have < ping.size()) {
      ssize_t n = recv(a, buf + have, sizeof buf - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  return us;
}

void Latency(int port, int rounds) {
  int a = Dial(port), b = Dial(port);
  SendAll(a, kRegister);
  SendAll(b, kRegister);
  std::this_thread::sleep_for(300ms);
  Percentiles relay = Summarise(RoundTrips(a, b, rounds));
  close(a);
  close(b);

  int dport;
  int lfd = ListenLoopback(&dport);
  int c = Dial(dport);
  int d = accept(lfd, nullptr, nullptr);
  int one = 1;
  setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Percentiles direct = Summarise(RoundTrips(c, d, rounds));
  close(c);
  close(d);
  close(lfd);
  printf("chat round trip (%d rounds)\n", rounds);
  printf("  relay:  p50 %7.1f us  p99 %7.1f us  max %8.1f us  over 40 ms: %d\n", relay.p50,
         relay.p99, relay.max, relay.over40ms);
  printf("  direct: p50 %7.1f us  p99 %7.1f us  max %8.1f us  over 40 ms: %d\n", direct.p50,
         direct.p99, direct.max, direct.over40ms);
  printf("  goal p99 < 2 ms and no 40 ms outliers: %s\n",
         relay.p99 < 2000 && relay.over40ms == 0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // Optional scale: corvex_bench 0.25 runs a quarter of the data. Optional
  // second argument: only one part, "throughput", "latency" or "stuck"; a
  // third narrows throughput to one receiver count.
  double scale = argc > 1 ? atof(argv[1]) : 1.0;
  if (scale <= 0) scale = 1.0;
  const std::string only = argc > 2 ? argv[2] : "";
  const size_t only_receivers = argc > 3 ? static_cast<size_t>(atoi(argv[3])) : 0;
  auto part = [&](const char* name) { return only.empty() || only == name; };
  common::testing::TempDir dir;
  int port = common::testing::FreeTcpPort();
  common::testing::ChildProcess corvex(
      "/bin/sh", {.args = {"-c", "exec \"$0\" \"$@\" >/dev/null 2>/dev/null",
                           common::testing::BinaryPath("corvex"), "-listen", std::to_string(port)},
                  .env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}},
                  .cwd = dir.path()});
  if (!corvex.started()) {
    fprintf(stderr, "cannot start corvex\n");
    return 1;
  }
  close(Dial(port));  // wait until it listens
  g_corvex_pid = corvex.pid();

  if (part("throughput")) {
    printf(
        "relay throughput, one sender (MB/s per receiver; ratio to a direct loopback stream;\n"
        "best of %d runs each, since other load on the machine only ever slows a run down)\n",
        kRuns);
    for (size_t line_size : {size_t{4096}, size_t{32768}}) {
      double direct = 0;
      for (int i = 0; i < kRuns; ++i) {
        direct = std::max(direct, DirectThroughput(line_size, static_cast<size_t>(256e6 * scale)));
      }
      double parallel = 0;
      for (int i = 0; i < kRuns; ++i) {
        parallel = std::max(
            parallel, ParallelDirectThroughput(line_size, static_cast<size_t>(64e6 * scale), 8));
      }
      printf("  %2zu KiB lines: direct %8.1f MB/s (8 direct streams at once: %.1f MB/s each)\n",
             line_size / 1024, direct, parallel);
      for (size_t n : {size_t{1}, size_t{8}, size_t{64}}) {
        if (only_receivers != 0 && n != only_receivers) continue;
        size_t total = static_cast<size_t>((n == 64 ? 16e6 : 64e6) * scale);
        RelayRun r = BestRelay(port, n, line_size, total, false);
        printf(
            "    %2zu receivers: %8.1f MB/s per receiver, ratio %.2f, corvex %.2f CPU ms/MB%s%s\n",
            n, r.per_receiver_mbps, r.per_receiver_mbps / direct, r.cpu_ms_per_mb,
            n == 8 ? (r.per_receiver_mbps / direct >= 0.5 ? "  (goal >= 0.5: met)"
                                                          : "  (goal >= 0.5: MISSED)")
                   : "",
            r.complete ? "" : "  INCOMPLETE");
        // Eight receivers mean eight streams out of the relay: what eight
        // independent loopback streams get on this machine is the ceiling.
        if (n == 8) {
          printf("                 ratio to one of 8 concurrent direct streams: %.2f\n",
                 r.per_receiver_mbps / parallel);
        }
      }
    }
  }

  if (part("latency")) Latency(port, static_cast<int>(5000 * std::min(1.0, scale * 4)));

  if (!part("stuck")) return 0;
  printf("one stuck receiver among 8 healthy ones, 4 KiB lines\n");
  size_t total = static_cast<size_t>(64e6 * scale);
  RelayRun without = BestRelay(port, 8, 4096, total, false);
  RelayRun with = BestRelay(port, 8, 4096, total, true);
  printf("  without: %8.1f MB/s per receiver\n  with:    %8.1f MB/s per receiver%s\n",
         without.per_receiver_mbps, with.per_receiver_mbps, with.complete ? "" : "  INCOMPLETE");
  printf("  ratio %.2f (goal within 10 %%: %s)\n",
         with.per_receiver_mbps / without.per_receiver_mbps,
         with.per_receiver_mbps >= 0.9 * without.per_receiver_mbps ? "met" : "MISSED");
  return 0;
}
