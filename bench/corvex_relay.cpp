// corvex_bench: the relay against plain loopback TCP measured in the same
// run. Starts the real corvex on a free 127.0.0.1 port.
//
//   fan-out: one sender, 8 and 64 receivers, 4 KiB and 32 KiB lines. Each
//            round runs the anchors and the relay one after the other, so
//            load from elsewhere on the machine falls on both alike; the
//            medians of the rounds are printed.
//            anchors: one plain loopback stream (64 KiB writes, Nagle on,
//            as a plain sender would write) and eight such streams at once
//            (per stream), the ceiling for a relay that writes eight.
//            goals: per receiver at 8 >= 0.5x one plain stream (quiet
//            machine) and >= 0.8x one of eight plain streams; aggregate at
//            64 receivers >= 0.8x the aggregate at 8.
//   stuck:   8 healthy receivers without and with one receiver that never
//            reads, in pairs of runs back to back (the order turned round
//            every other pair): the ratio of the medians and each pair's
//            ratio, with how far the runs without it stray among themselves.
//            corvex's log tells that each stuck receiver was dropped (and
//            nobody else). Goal: the others' rate with it within 10 % of the
//            rate without it.
//   latency: chat round trip through the relay next to a direct echo
//            (goal: p99 < 2 ms, no 40 ms outliers)
//   churn:   10,000 connections opened and closed in bursts while 8
//            receivers take a stream: corvex's threads and descriptors, and
//            the longest pause any receiver saw.
//
// The relay has no flow control towards a sender (a receiver that falls 128
// chunks behind is dropped), so the sender keeps at most kWindow lines in
// flight towards the slowest receiver, as a well-behaved producer would. It
// writes its lines in blocks of about 64 KiB, as the plain streams do.
// Rates count the bytes every receiver actually got, over the time from the
// first byte sent to the last byte received.
//
//   corvex_bench [scale] [part] [--corvex=PATH]
// scale (default 1) scales the data; part is fanout, stuck, latency or churn; PATH
// runs another corvex binary (for before/after comparisons).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kWindow = 120;  // lines in flight; just under a client queue
constexpr int kRounds = 5;
constexpr int kStuckPairs = 7;
constexpr size_t kPlainWrite = 64 * 1024;

int g_corvex_pid = 0;
int g_idle_fds = 0;        // corvex's descriptors without clients
std::string g_corvex_log;  // corvex's log file

// How often `needle` occurs in corvex's log from byte `*from` on; moves
// `*from` to the end of what was read.
size_t CountInLog(const std::string& needle, size_t* from) {
  FILE* f = fopen(g_corvex_log.c_str(), "rb");
  if (f == nullptr) return 0;
  fseek(f, static_cast<long>(*from), SEEK_SET);
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  // A line still being written is read again next time.
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return 0;
  text.resize(end + 1);
  *from += text.size();
  size_t count = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++count;
  return count;
}

int Connect(int port, int rcvbuf, bool nodelay) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      if (nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(20ms);
  }
  fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
  exit(1);
}

// A hub client: no-delay, as the project's link client sets it.
int Dial(int port, int rcvbuf = 0) {
  return Connect(port, rcvbuf, true);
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

int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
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
// Sent until every receiver has had one, before a stream starts.
const std::string kProbeText = "f00002c8 probe";
const std::string kProbe = kProbeText + "\n";

double Mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `streams` plain loopback streams at once, `total` bytes each in 64 KiB
// writes without no-delay; MB/s per stream (their sum over the wall time,
// divided by the number of streams).
double PlainStreams(size_t streams, size_t total) {
  int port;
  int lfd = ListenLoopback(&port);
  std::vector<int> tx(streams), rx(streams);
  for (size_t i = 0; i < streams; ++i) {
    tx[i] = Connect(port, 0, false);
    rx[i] = accept(lfd, nullptr, nullptr);
  }
  close(lfd);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (size_t i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buf(kPlainWrite, 'Q');
      for (size_t sent = 0; sent < total; sent += buf.size()) {
        if (!SendAll(tx[i], buf.data(), buf.size())) break;
      }
    });
    threads.emplace_back([&, i] {
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < total) {
        ssize_t n = recv(rx[i], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto d = Clock::now() - t0;
  for (size_t i = 0; i < streams; ++i) {
    close(tx[i]);
    close(rx[i]);
  }
  size_t bytes = (total + kPlainWrite - 1) / kPlainWrite * kPlainWrite;
  return Mbps(bytes * streams, d) / static_cast<double>(streams);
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

int ProcessThreads(int pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "Threads: %d", &n) == 1) break;
  }
  fclose(f);
  return n;
}

int ProcessFds(int pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Receivers {
  std::vector<int> fds;
  std::vector<std::unique_ptr<std::atomic<size_t>>> got;
  std::vector<double> max_gap_ms;
};

struct RelayRun {
  double per_receiver_mbps = 0;  // the slowest receiver's rate
  double cpu_ms_per_mb = 0;      // corvex's CPU per MB delivered, all receivers
  double max_gap_ms = 0;         // longest pause between two reads of any receiver
  size_t bytes = 0;              // sent to each receiver
  bool complete = true;
};

// One receiver of a relay run: skips the probe lines (setting `probed` at
// the first), then counts the stream's bytes into `got` until it has
// `target` of them or the run is abandoned.
void ReceiveStream(int fd, std::atomic<size_t>& got, std::atomic<bool>& probed,
                   const std::atomic<size_t>& target, const std::atomic<bool>& abandon,
                   double& max_gap_ms, Clock::time_point& last) {
  std::vector<char> buf(1 << 16);
  Clock::time_point prev{};
  // One recv per read, as the plain streams' receivers do; the time-out
  // only lets a receiver see that the stream has ended.
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;  // bytes that may still be (part of) a probe
  bool probing = true;
  while (got.load(std::memory_order_relaxed) < target.load() && !abandon.load()) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    size_t data = static_cast<size_t>(n);
    if (probing) {
      head.append(buf.data(), data);
      data = 0;
      while (head.size() >= kProbe.size() && head.compare(0, kProbe.size(), kProbe) == 0) {
        head.erase(0, kProbe.size());
        probed.store(true);
      }
      const size_t k = std::min(head.size(), kProbe.size());
      if (head.compare(0, k, kProbe, 0, k) != 0) {
        probing = false;  // the stream proper has begun
        data = head.size();
      }
    }
    if (data == 0) continue;
    auto now = Clock::now();
    if (prev != Clock::time_point{}) {
      max_gap_ms =
          std::max(max_gap_ms, std::chrono::duration<double, std::milli>(now - prev).count());
    }
    prev = now;
    got.fetch_add(data, std::memory_order_release);
  }
  last = Clock::now();
  // A stream that stopped short ends in a pause as long as the wait.
  if (got.load() < target.load() && prev != Clock::time_point{}) {
    max_gap_ms =
        std::max(max_gap_ms, std::chrono::duration<double, std::milli>(last - prev).count());
  }
}

// corvex shows no sign of a registration it has taken, and under a busy
// machine (its log writes held up, say) it may take it late: a receiver that
// misses the stream's first lines stays behind by them for good and holds
// the window shut. The one proof that a receiver is on the line is a line
// reaching it, so probe lines go out until each has had one; the receivers
// skip them, and the stream starts after the last probe. False when some
// receiver had none within 30 s.
bool ProbeUntilOnLine(int sender, const std::vector<std::unique_ptr<std::atomic<bool>>>& probed) {
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    SendAll(sender, kProbe);
    for (auto next = Clock::now() + 20ms; Clock::now() < next;) {
      if (std::all_of(probed.begin(), probed.end(), [](auto& p) { return p->load(); })) return true;
      std::this_thread::sleep_for(200us);
    }
  }
  return false;
}

// Sends `line` over and over until `total` bytes are out and `during_done`
// holds, keeping at most kWindow + 1 lines in flight towards the slowest
// receiver. Lines go out in writes of about 64 KiB, as the plain streams
// write, so that the sender's own system calls are not what is measured.
// False when the run stalled: a receiver that gets nothing for 20 s is not
// coming back, and the run ends there rather than flooding the relay past
// the window.
bool SendWithinWindow(int sender, const std::string& line, size_t total, const Receivers& rx,
                      const std::atomic<bool>& during_done, size_t& sent) {
  constexpr auto kStall = 20s;
  size_t progress = 0;
  auto progress_at = Clock::now();
  std::string block;
  for (size_t k = std::max<size_t>(1, kPlainWrite / line.size()); k > 0; --k) block += line;
  while (sent < total || !during_done) {
    for (;;) {
      size_t slowest = SIZE_MAX;
      for (auto& g : rx.got) slowest = std::min(slowest, g->load(std::memory_order_acquire));
      if (sent + block.size() - slowest <= (kWindow + 1) * line.size()) break;
      if (slowest != progress) {
        progress = slowest;
        progress_at = Clock::now();
      } else if (Clock::now() - progress_at > kStall) {
        return false;
      }
      std::this_thread::yield();
    }
    if (!SendAll(sender, block)) break;
    sent += block.size();
  }
  return true;
}

// One sender and `receivers` receivers on one relay line (plus optionally
// one that never reads) move `total` bytes each. With `during` (the churn)
// the stream goes on until `during` has returned, and longer if need be.
RelayRun RelayStream(int port, size_t receivers, size_t line_size, size_t total, bool stuck,
                     const std::function<void()>& during = {}) {
  const std::string line = Line(line_size);
  Receivers rx;
  for (size_t i = 0; i < receivers; ++i) {
    rx.fds.push_back(Dial(port));
    SendAll(rx.fds.back(), kRegister);
    rx.got.push_back(std::make_unique<std::atomic<size_t>>(0));
  }
  rx.max_gap_ms.assign(receivers, 0);
  int stuck_fd = -1;
  if (stuck) {
    stuck_fd = Dial(port, 4096);
    SendAll(stuck_fd, kRegister);
  }
  int sender = Dial(port);
  SendAll(sender, kRegisterSender);

  std::vector<std::unique_ptr<std::atomic<bool>>> probed;
  for (size_t i = 0; i < receivers; ++i)
    probed.push_back(std::make_unique<std::atomic<bool>>(false));
  std::atomic<size_t> target{SIZE_MAX};  // bytes each receiver is to get, once known
  std::atomic<bool> abandon{false};      // the run stalled: readers stop
  std::vector<std::thread> readers;
  std::vector<Clock::time_point> last(receivers);
  for (size_t i = 0; i < receivers; ++i) {
    readers.emplace_back([&, i] {
      ReceiveStream(rx.fds[i], *rx.got[i], *probed[i], target, abandon, rx.max_gap_ms[i], last[i]);
    });
  }
  const bool on_line = ProbeUntilOnLine(sender, probed);
  std::atomic<bool> during_done{!during};
  std::thread beside;
  if (during) {
    beside = std::thread([&] {
      during();
      during_done = true;
    });
  }
  const double cpu0 = ProcessCpuSeconds(g_corvex_pid);
  auto t0 = Clock::now();
  size_t sent = 0;
  const bool stalled = !on_line || !SendWithinWindow(sender, line, total, rx, during_done, sent);
  if (stalled) abandon = true;
  target = sent;
  for (auto& r : readers) r.join();
  auto end = *std::max_element(last.begin(), last.end());
  const double cpu = ProcessCpuSeconds(g_corvex_pid) - cpu0;
  if (beside.joinable()) beside.join();
  RelayRun run;
  size_t least = sent;
  for (auto& g : rx.got) least = std::min(least, g->load());
  run.complete = least == sent && !stalled;
  if (stalled) {
    fprintf(stderr, "relay run stalled: %s; bytes per receiver of %zu sent:",
            on_line ? "a receiver got nothing for 20 s" : "a receiver never got onto the line",
            sent);
    for (auto& g : rx.got) fprintf(stderr, " %zu", g->load());
    fprintf(stderr, "\n");
  }
  run.bytes = sent;
  run.per_receiver_mbps = Mbps(least, end - t0);
  run.cpu_ms_per_mb = cpu * 1e3 / (static_cast<double>(sent * receivers) / 1e6);
  run.max_gap_ms = *std::max_element(rx.max_gap_ms.begin(), rx.max_gap_ms.end());
  for (int fd : rx.fds) close(fd);
  if (stuck_fd >= 0) close(stuck_fd);
  close(sender);
  // Wait until corvex has let these clients go: its descriptors are back.
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (ProcessFds(g_corvex_pid) <= g_idle_fds) break;
    std::this_thread::sleep_for(5ms);
  }
  return run;
}

void FanOut(int port, double scale) {
  printf(
      "fan-out, one sender (MB/s; medians of %d rounds, anchors measured in each round\n"
      "beside the relay runs)\n",
      kRounds);
  for (size_t line_size : {size_t{4096}, size_t{32768}}) {
    std::vector<double> plain, plain8, r8, r64, cpu8, cpu64;
    bool complete = true;
    for (int round = 0; round < kRounds; ++round) {
      plain.push_back(PlainStreams(1, static_cast<size_t>(1024e6 * scale)));
      RelayRun a = RelayStream(port, 8, line_size, static_cast<size_t>(256e6 * scale), false);
      plain8.push_back(PlainStreams(8, static_cast<size_t>(256e6 * scale)));
      RelayRun b = RelayStream(port, 64, line_size, static_cast<size_t>(32e6 * scale), false);
      r8.push_back(a.per_receiver_mbps);
      cpu8.push_back(a.cpu_ms_per_mb);
      r64.push_back(b.per_receiver_mbps);
      cpu64.push_back(b.cpu_ms_per_mb);
      complete = complete && a.complete && b.complete;
    }
    const double p1 = Median(plain), p8 = Median(plain8), m8 = Median(r8), m64 = Median(r64);
    printf("  %2zu KiB lines\n", line_size / 1024);
    printf("    anchor: one plain stream %8.1f MB/s; eight at once %8.1f MB/s each\n", p1, p8);
    printf(
        "     8 receivers: %8.1f MB/s each (%.2fx one plain stream, goal >= 0.5: %s;\n"
        "                  %.2fx one of eight, goal >= 0.8: %s), corvex %.3f CPU ms/MB\n",
        m8, m8 / p1, m8 / p1 >= 0.5 ? "met" : "MISSED", m8 / p8, m8 / p8 >= 0.8 ? "met" : "MISSED",
        Median(cpu8));
    printf(
        "    64 receivers: %8.1f MB/s each, aggregate %8.1f MB/s against %8.1f at 8\n"
        "                  (%.2fx, goal >= 0.8: %s), corvex %.3f CPU ms/MB%s\n",
        m64, 64 * m64, 8 * m8, 64 * m64 / (8 * m8), 64 * m64 >= 0.8 * 8 * m8 ? "met" : "MISSED",
        Median(cpu64), complete ? "" : "  INCOMPLETE");
    printf("    rounds, 8 receivers:");
    for (double v : r8) printf(" %.0f", v);
    printf("\n    rounds, plain / eight plain:");
    for (int i = 0; i < kRounds; ++i) printf(" %.0f/%.0f", plain[i], plain8[i]);
    printf("\n");
  }
}

void Stuck(int port, double scale) {
  printf(
      "one stuck receiver beside 8 healthy ones, 4 KiB lines (%d pairs of runs without and with\n"
      "it, back to back, the order turned round every other pair)\n",
      kStuckPairs);
  const size_t total = static_cast<size_t>(256e6 * scale);
  const std::string kFull = "------------------full ";
  size_t log_at = 0;
  CountInLog(kFull, &log_at);  // skip what earlier parts logged
  std::vector<double> without, with, ratio;
  bool complete = true;
  size_t drops_with = 0, drops_without = 0;
  auto run = [&](bool stuck) {
    RelayRun r = RelayStream(port, 8, 4096, total, stuck);
    complete = complete && r.complete;
    // The drop is logged before the stuck receiver's connection is shut, so
    // by the time its descriptor is back (RelayStream waits for that) it is
    // in the log.
    const size_t drops = CountInLog(kFull, &log_at);
    (stuck ? drops_with : drops_without) += drops;
    return r.per_receiver_mbps;
  };
  for (int i = 0; i < kStuckPairs; ++i) {
    // A drift of the machine's speed during a pair then falls on both sides
    // alike over the pairs.
    double a, b;
    if (i % 2 == 0) {
      a = run(false);
      b = run(true);
    } else {
      b = run(true);
      a = run(false);
    }
    without.push_back(a);
    with.push_back(b);
    ratio.push_back(b / a);
  }
  const double m_without = Median(without), m_with = Median(with);
  const double worst = *std::min_element(ratio.begin(), ratio.end());
  printf("  without: median %8.1f MB/s per receiver (the slowest of the 8)\n", m_without);
  printf("  with:    median %8.1f MB/s%s\n", m_with, complete ? "" : "  INCOMPLETE");
  printf("  ratio of the medians, with / without: %.2f (goal >= 0.90: %s)\n", m_with / m_without,
         m_with / m_without >= 0.9 ? "met" : "MISSED");
  printf("  pairs, without / with (ratio):");
  for (int i = 0; i < kStuckPairs; ++i) printf(" %.0f/%.0f (%.2f)", without[i], with[i], ratio[i]);
  printf("\n  stuck receivers dropped: %zu of %d (others dropped: %zu)\n", drops_with, kStuckPairs,
         drops_without);
  const bool dropped_right = drops_with == static_cast<size_t>(kStuckPairs) && drops_without == 0;
  printf("  worst pair %.2f (goal every pair >= 0.90: %s)%s\n", worst,
         worst >= 0.9 ? "met" : "MISSED", dropped_right ? "" : "  DROPS WRONG");
  // How far the runs without it stray from their own median: the machine's
  // noise, which a single pair's ratio carries as well.
  double noise = 0;
  for (double v : without) noise = std::max(noise, std::abs(v / m_without - 1));
  printf("  runs without it stray up to %.0f %% from their median%s\n", noise * 100,
         noise > 0.1 ? ": too noisy a machine to judge a single pair against 10 %" : "");
}

// Opens and closes `total` connections in bursts of `burst`. Of each four,
// one registers on another relay line and sends a chat line, one registers
// only, one half-closes at once and one stays silent; all are closed when
// the burst is complete. Tracks corvex's threads and descriptors.
struct ChurnStats {
  int max_threads = 0, max_fds = 0;
  size_t opened = 0;
};

void Churn(int port, size_t total, size_t burst, ChurnStats& st) {
  const std::string reg = "00000000 0000abcd 00000600\n";
  const std::string chat = "f00002c8 Y2h1cm4=\n";
  std::vector<int> open;
  auto sample = [&] {
    st.max_threads = std::max(st.max_threads, ProcessThreads(g_corvex_pid));
    st.max_fds = std::max(st.max_fds, ProcessFds(g_corvex_pid));
  };
  while (st.opened < total) {
    for (size_t i = 0; i < burst && st.opened < total; ++i, ++st.opened) {
      int fd = Connect(port, 0, true);
      switch (st.opened % 4) {
        case 0:
          SendAll(fd, reg + chat);
          break;
        case 1:
          SendAll(fd, reg);
          break;
        case 2:
          shutdown(fd, SHUT_WR);
          break;
        default:
          break;
      }
      open.push_back(fd);
      if (i % 256 == 0) sample();
    }
    sample();
    std::this_thread::sleep_for(50ms);
    sample();
    for (int fd : open) close(fd);
    open.clear();
    std::this_thread::sleep_for(50ms);
  }
}

void ChurnBench(int port, double scale) {
  printf(
      "churn: 10,000 connections opened and closed in bursts of 2,500 while 8 receivers\n"
      "take a stream of 4 KiB lines\n");
  const int idle_threads = ProcessThreads(g_corvex_pid), idle_fds = ProcessFds(g_corvex_pid);
  ChurnStats st;
  auto t0 = Clock::now();
  // The stream lasts at least as long as the churn; more data than needed
  // is cut short by the receivers' count, so size it generously.
  RelayRun run = RelayStream(port, 8, 4096, static_cast<size_t>(64e6 * scale), false,
                             [&] { Churn(port, 10000, 2500, st); });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  int fds = ProcessFds(g_corvex_pid);
  auto until = Clock::now() + 60s;
  while (fds > idle_fds && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    fds = ProcessFds(g_corvex_pid);
  }
  printf("  connections opened and closed: %zu in %.1f s; stream of %.0f MB to each receiver %s\n",
         st.opened, secs, static_cast<double>(run.bytes) / 1e6,
         run.complete ? "complete" : "INCOMPLETE");
  printf("  corvex threads: idle %d, at most %d during the churn\n", idle_threads, st.max_threads);
  printf("  corvex descriptors: idle %d, at most %d, afterwards %d (%s)\n", idle_fds, st.max_fds,
         fds, fds <= idle_fds ? "back to idle" : "NOT back to idle within 60 s");
  printf("  receivers: %.1f MB/s each, longest pause %.1f ms (goal <= 1000 ms: %s)\n",
         run.per_receiver_mbps, run.max_gap_ms, run.max_gap_ms <= 1000 ? "met" : "MISSED");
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

// Sends numbered probe lines from `from` until `to` gets one, then reads
// `to` up to the last probe sent: lines keep their order, so nothing of the
// probing is left to mix with what comes next. False when none got through.
bool ProbeLink(int from, int to) {
  char buf[4096];
  for (int i = 0; i < 2000; ++i) {
    SendAll(from, kProbeText + " " + std::to_string(i) + "\n");
    pollfd p{to, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    const std::string last = "probe " + std::to_string(i) + "\n";
    std::string got;
    while (got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last)) {
      const ssize_t n = recv(to, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  return false;
}

void Latency(int port, int rounds) {
  int a = Dial(port), b = Dial(port);
  SendAll(a, kRegister);
  SendAll(b, kRegister);
  if (!ProbeLink(a, b) || !ProbeLink(b, a)) {
    fprintf(stderr, "the two chat clients never reached each other\n");
    exit(1);
  }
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
  double scale = 1.0;
  std::string only, exe = common::testing::BinaryPath("corvex");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--corvex=", 0) == 0) {
      exe = a.substr(9);
    } else if (!a.empty() && (isdigit(static_cast<unsigned char>(a[0])) || a[0] == '.')) {
      scale = atof(a.c_str());
    } else {
      only = a;
    }
  }
  if (scale <= 0) scale = 1.0;
  auto part = [&](const char* name) { return only.empty() || only == name; };
  // Room for the churn's bursts, here and in corvex (which inherits it).
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  common::testing::TempDir dir;
  int port = common::testing::FreeTcpPort();
  g_corvex_log = dir.File("corvex.log");
  common::testing::ChildProcess corvex(
      "/bin/sh",
      {.args = {"-c", "exec \"$0\" \"$@\" >/dev/null 2>\"$CORVEX_BENCH_LOG\"", exe, "-listen",
                std::to_string(port)},
       .env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}, {"CORVEX_BENCH_LOG", g_corvex_log}},
       .cwd = dir.path()});
  if (!corvex.started()) {
    fprintf(stderr, "cannot start corvex\n");
    return 1;
  }
  // The idle count: two clients that have reached each other (so corvex
  // holds both), then the count once both are gone again.
  const int a = Dial(port), b = Dial(port);  // waits until it listens
  g_corvex_pid = corvex.pid();
  SendAll(a, kRegister);
  SendAll(b, kRegister);
  if (!ProbeLink(a, b)) {
    fprintf(stderr, "corvex relays nothing\n");
    return 1;
  }
  const int with = ProcessFds(g_corvex_pid);
  close(a);
  close(b);
  const auto until = Clock::now() + 5s;
  while (ProcessFds(g_corvex_pid) > with - 2 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  g_idle_fds = ProcessFds(g_corvex_pid);
  printf("corvex: %s\n", exe.c_str());

  if (part("fanout")) FanOut(port, scale);
  if (part("stuck")) Stuck(port, scale);
  if (part("latency")) Latency(port, static_cast<int>(5000 * std::min(1.0, scale * 4)));
  if (part("churn")) ChurnBench(port, scale);
  return 0;
}
