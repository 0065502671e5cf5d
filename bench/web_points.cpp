// The viewer's points route of a real `vantor` (started from the build's bin
// folder) over HTTP on 127.0.0.1, with a noisy synthetic truck scan of 4.5 M
// points loaded from a binary PCD file.
//
// Speed: a plain fetch of the whole payload against the anchor, a raw
// loopback transfer of the same number of bytes (64 KiB writes, no NODELAY)
// read by the same client code, measured in alternating pairs in the same
// run; then a repeated gzip fetch of the same points version against a plain
// one. Goal: plain >= 0.5x the anchor; a repeated gzip fetch within the time
// of a plain one (it is served from the payload kept for that version).
//
// Memory: vantor's resident size after loading the scan, after 50 sequential
// plain fetches and after 20 parallel gzip fetches. Goal: <= 1.5x the size
// after loading.
//
// Every figure is the median of 7 runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "vantor/scene/pcd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;
constexpr size_t kPoints = 4'500'000;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A truck on the ground as a lidar sees it: ground around it, the deck, the
// four walls and the rail tops, every point with a few mm of noise and at a
// random place, so the payload compresses like a real scan (about 1.2x).
std::vector<vantor::Point3D> TruckScan(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  std::normal_distribution<float> noise(0, 6);
  std::vector<vantor::Point3D> pts;
  pts.reserve(n);
  const float groundY = -2800, deckY = -1600, railY = -400;
  const float halfL = 6500, halfW = 1250;
  while (pts.size() < n) {
    const float pick = u(rng);
    float x, y, z;
    if (pick < 0.45f) {  // ground
      x = -3900 + 7800 * u(rng);
      z = -12400 + 24800 * u(rng);
      if (std::abs(x) < halfW && std::abs(z) < halfL) continue;
      y = groundY;
    } else if (pick < 0.80f) {  // deck
      x = -halfW + 2 * halfW * u(rng);
      z = -halfL + 2 * halfL * u(rng);
      y = deckY;
    } else {  // walls, up to the rail top
      const float side = u(rng);
      y = deckY + (railY - deckY) * u(rng);
      if (side < 0.8f) {
        x = side < 0.4f ? -halfW : halfW;
        z = -halfL + 2 * halfL * u(rng);
      } else {
        z = side < 0.9f ? -halfL : halfL;
        x = -halfW + 2 * halfW * u(rng);
      }
    }
    pts.push_back({x + noise(rng), y + noise(rng), z + noise(rng)});
  }
  return pts;
}

int Dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads until the peer closes, 64 KiB at a time, into a buffer sized once.
size_t ReadAll(int s, std::string& buf) {
  size_t got = 0;
  while (true) {
    if (buf.size() - got < 65536) buf.resize(buf.size() * 2 + 65536);
    ssize_t n = ::recv(s, buf.data() + got, 65536, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

struct Reply {
  int status = 0;
  size_t headLen = 0;
  size_t bodyLen = 0;
  bool gzip = false;
};

// One GET over a fresh connection, the whole reply read as the anchor reads.
Reply Get(int port, const std::string& path, bool gzip, std::string& buf) {
  Reply r;
  int s = Dial(port);
  if (s < 0) return r;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + (gzip ? "Accept-Encoding: gzip\r\n" : "") +
                    "\r\n";
  (void)!::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  size_t got = ReadAll(s, buf);
  ::close(s);
  size_t end = std::string_view(buf.data(), got).find("\r\n\r\n");
  if (end == std::string::npos || got < 12) return r;
  r.status = std::atoi(buf.data() + 9);
  r.headLen = end + 4;
  r.bodyLen = got - r.headLen;
  std::string head(buf.data(), end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.gzip = head.find("content-encoding: gzip") != std::string::npos;
  return r;
}

// One command through the viewer's command route.
bool Command(int port, const std::string& cmd, std::string& buf) {
  int s = Dial(port);
  if (s < 0) return false;
  std::string req = "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(cmd.size()) +
                    "\r\n\r\n" + cmd;
  (void)!::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  size_t got = ReadAll(s, buf);
  ::close(s);
  return got > 12 && std::atoi(buf.data() + 9) == 200;
}

// The anchor: a plain loopback stream of `bytes` bytes in 64 KiB writes.
double RawTransfer(const std::string& payload, std::string& buf) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    for (size_t off = 0; off < payload.size();) {
      ssize_t n = ::send(c, payload.data() + off, std::min<size_t>(65536, payload.size() - off),
                         MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  });
  const auto t0 = Clock::now();
  int s = Dial(ntohs(a.sin_port));
  size_t got = ReadAll(s, buf);
  const auto t1 = Clock::now();
  ::close(s);
  server.join();
  ::close(ls);
  if (got != payload.size()) std::fprintf(stderr, "anchor short: %zu\n", got);
  return Ms(t0, t1);
}

long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir dir;
  const std::string vantorBin = common::testing::BinaryPath("vantor");
  if (::access(vantorBin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "missing %s (build the vantor target)\n", vantorBin.c_str());
    return 1;
  }
  const std::string scan = dir.File("truck.pcd");
  if (auto st = vantor::SaveBinaryPCD(scan, TruckScan(kPoints)); !st.ok()) {
    std::fprintf(stderr, "write scan: %s\n", st.error().Message().c_str());
    return 1;
  }
  const int port = common::testing::FreeTcpPort();
  dir.Write("vantor.json",
            "{\"hub_addr_port\":\"127.0.0.1:" + std::to_string(common::testing::FreeTcpPort()) +
                "\",\"http_listen\":\"127.0.0.1:" + std::to_string(port) + "\",\"save_dir\":\"" +
                dir.File("scans") + "\"}");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(vantorBin.c_str(), vantorBin.c_str(), "-debug", scan.c_str(), nullptr);
    _exit(127);
  }
  std::string buf(40 << 20, '\0');
  // Loaded and analysed: the status answers once the analysis let go of the
  // scene, with every point counted.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const std::string want = "\"dots\":" + std::to_string(kPoints) + ",";
  bool loaded = false;
  while (Clock::now() < deadline) {
    Reply r = Get(port, "/api/status", false, buf);
    if (r.status == 200) {
      std::string_view body(buf.data() + r.headLen, r.bodyLen);
      if (body.find(want) != std::string::npos &&
          body.find("\"analyzing\":false") != std::string::npos) {
        loaded = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int rc = 0;
  if (!loaded) {
    std::fprintf(stderr, "vantor did not load the scan in time\n");
    rc = 1;
  } else {
    const long rssLoaded = RssKb(pid);
    Reply first = Get(port, "/api/points", false, buf);
    const std::string payload(buf.data() + first.headLen, first.bodyLen);
    for (int i = 0; i < 49; ++i) Get(port, "/api/points", false, buf);
    const long rssSeq = RssKb(pid);
    std::vector<std::thread> par;
    std::vector<std::string> bufs(20, std::string(40 << 20, '\0'));
    std::vector<Reply> replies(20);
    for (int i = 0; i < 20; ++i) {
      par.emplace_back([&, i] { replies[i] = Get(port, "/api/points", true, bufs[i]); });
    }
    for (auto& t : par) t.join();
    bufs.clear();
    const long rssPar = RssKb(pid);
    const size_t gzBytes = replies[0].bodyLen;
    bool allGz = std::all_of(replies.begin(), replies.end(),
                             [](const Reply& r) { return r.status == 200 && r.gzip; });

    std::vector<double> anchor, plain, gzip, ratio, fresh;
    for (int i = 0; i < kRuns; ++i) {
      const double a = RawTransfer(payload, buf);
      auto t0 = Clock::now();
      Reply p = Get(port, "/api/points", false, buf);
      const double pl = Ms(t0, Clock::now());
      t0 = Clock::now();
      Reply g = Get(port, "/api/points", true, buf);
      const double gz = Ms(t0, Clock::now());
      if (p.status != 200 || p.bodyLen != payload.size() || g.status != 200 || !g.gzip) {
        std::fprintf(stderr, "a fetch failed\n");
        rc = 1;
      }
      // A new points version, as during a scan: classified, packed and
      // compressed for the first request that wants it.
      if (!Command(port, "vnx rotate y 0", buf)) rc = 1;
      t0 = Clock::now();
      Reply f = Get(port, "/api/points", true, buf);
      fresh.push_back(Ms(t0, Clock::now()));
      if (f.status != 200 || !f.gzip) rc = 1;
      anchor.push_back(a);
      plain.push_back(pl);
      gzip.push_back(gz);
      ratio.push_back(a / pl);
    }
    const double mb = static_cast<double>(payload.size()) / 1e6;
    std::printf(
        "web_points: vantor with a noisy synthetic truck scan, %zu points, payload %.1f MB\n",
        kPoints, mb);
    std::printf("  raw loopback (anchor)  %7.1f ms  %7.0f MB/s   median of %d\n", Median(anchor),
                mb / Median(anchor) * 1e3, kRuns);
    std::printf("  /api/points plain      %7.1f ms  %7.0f MB/s   %.2fx the anchor (goal >= 0.5)\n",
                Median(plain), mb / Median(plain) * 1e3, Median(ratio));
    std::printf(
        "  /api/points gzip       %7.1f ms  %7.1f MB on the wire (%.2fx smaller), "
        "repeated fetch of one version: %.2fx a plain one's time (goal <= 1)\n",
        Median(gzip), static_cast<double>(gzBytes) / 1e6,
        static_cast<double>(payload.size()) / static_cast<double>(std::max<size_t>(gzBytes, 1)),
        Median(gzip) / Median(plain));
    std::printf(
        "  /api/points gzip, first fetch of a new version %7.1f ms (the page fetches at "
        "most every 500 ms)\n",
        Median(fresh));
    std::printf("  RSS after loading      %7.1f MB\n", rssLoaded / 1024.0);
    std::printf("  RSS after 50 fetches   %7.1f MB  %.2fx\n", rssSeq / 1024.0,
                static_cast<double>(rssSeq) / static_cast<double>(rssLoaded));
    std::printf("  RSS after 20 parallel gzip fetches %7.1f MB  %.2fx (goal <= 1.5)%s\n",
                rssPar / 1024.0, static_cast<double>(rssPar) / static_cast<double>(rssLoaded),
                allGz ? "" : "  (some were not gzip!)");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return rc;
}
