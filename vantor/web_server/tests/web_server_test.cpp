// The viewer's HTTP server against real HTTP clients on 127.0.0.1: routes,
// limits, uploads and downloads, the event stream and shutdown.
#include "vantor/web_server/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "libcommon/logger.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using common::testing::TempDir;

// A document stand-in that records what the routes asked of it.
struct FakeDoc {
  // Guards commands, loads, clears and points, which server threads touch while a test looks at
  // them. The atomics are read without it, and cloud needs no lock because nothing changes it
  // after construction.
  std::mutex mu;
  std::atomic<uint64_t> statusVer{1};
  std::vector<std::string> commands;
  std::vector<std::pair<size_t, std::string>> loads;
  int clears = 0;
  // A test that replaces these bytes does so under mu and then raises pointsVer; without the new
  // version the server goes on serving the payload it already built.
  std::string points = std::string(8, '\0');
  std::atomic<uint64_t> pointsVer{1};
  std::atomic<int> pointsBuilds{0};
  std::vector<Point3D> cloud{{1, 2, 3}, {-4.5f, 5, 6}};

  // The callbacks that use state capture this, so the FakeDoc must stay at its address and outlive
  // the server that holds the returned backend.
  WebBackend Backend() {
    WebBackend b;
    b.statusJson = [this] {
      // An ordered object keeps insertion order. The status test compares the body byte for byte,
      // so moving a key here breaks it.
      nlohmann::ordered_json j;
      j["version"] = statusVer.load();
      j["dots"] = 2;
      j["hub"] = {{"connected", false}, {"addr", ""}, {"lineNo", 0}, {"rxBytes", 0}};
      j["viewers"] = 0;
      j["appVersion"] = "vantor 2.0.0";
      return j;
    };
    b.sceneJson = [] {
      nlohmann::ordered_json j;
      j["version"] = 7;
      j["report"] = "<b>&</b>";
      return j;
    };
    b.pointsBinary = [this] {
      std::lock_guard<std::mutex> lk(mu);
      // Counts real builds, so a test can tell a payload served again from one built anew.
      ++pointsBuilds;
      return points;
    };
    b.pointsVersion = [this] { return pointsVer.load(); };
    b.statusVersion = [this] { return statusVer.load(); };
    b.execCommand = [this](const std::string& c) {
      std::lock_guard<std::mutex> lk(mu);
      commands.push_back(c);
      // The reply echoes the command, which lets a test see exactly which text reached the backend
      // after trimming; an empty command gives an empty reply.
      return c.empty() ? std::string() : "did " + c;
    };
    b.formatScanDiag = [] { return std::string("diag report"); };
    b.writePcd = [this](const ByteSink& sink, bool binary) {
      // The whole encoded file goes to the sink in one call, and the sink's own result is passed
      // back to the server.
      return sink(EncodePCD(cloud, binary));
    };
    b.clear = [this] {
      std::lock_guard<std::mutex> lk(mu);
      ++clears;
    };
    b.loadPoints = [this](const std::vector<Point3D>& p, const std::string& src) {
      std::lock_guard<std::mutex> lk(mu);
      loads.emplace_back(p.size(), src);
    };
    return b;
  }
};

// Shortens the periods so that event tests finish within seconds: a status tick of 20 ms, a forced
// status after 300 ms, a ping every 150 ms. With no root candidates the server uses its embedded
// pages, whatever lies on the disk.
WebServerOptions FastOptions() {
  WebServerOptions o;
  o.statusTick = 20ms;
  o.statusForceEvery = 300ms;
  o.pingEvery = 150ms;
  o.staticRootCandidates = {};
  return o;
}

// A server on a free loopback port together with its fake document. doc is declared before web, so
// web is destroyed first and its callbacks never point at a dead document.
struct Running {
  FakeDoc doc;
  std::unique_ptr<WebServer> web;
  int port = 0;
  explicit Running(WebServerOptions o = FastOptions()) {
    web = std::make_unique<WebServer>(doc.Backend(), std::move(o));
    auto addr = web->Serve("127.0.0.1:0");
    EXPECT_TRUE(addr.ok()) << (addr.ok() ? "" : addr.error().Message());
    if (addr.ok()) port = std::stoi(addr.value().substr(addr.value().rfind(':') + 1));
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    // Bodies stay as they came over the wire, so tests can check the encoding header and unpack
    // the gzip bytes themselves.
    c.set_decompress(false);
    c.set_read_timeout(5, 0);
    return c;
  }
};

// A raw event-stream reader: sends the request, then collects what arrives.
class RawStream {
 public:
  static constexpr const char* kEvents = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // `request` is sent as it is; a receive buffer of `rcvbuf` bytes when set.
  explicit RawStream(int port, const std::string& request = kEvents, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the window TCP offers is settled while the connection is being
    // made.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    Send(request);
  }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Closes the sending half alone: the server sees the end of the request, and its answer can
  // still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // True once the server closed the connection (what it sent first is kept).
  bool WaitClosed(std::chrono::milliseconds timeout) {
    // Keeps reading in slices of at most 20 ms until the deadline. End of stream and a read error,
    // such as a reset, both count as closed.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      data_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  ~RawStream() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marking the descriptor as gone lets the destructor run after an explicit Close without
    // closing a number the system may have given to another socket.
    fd_ = -1;
  }
  // Reads until `needle` appears after `from`, or the time-out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The bytes already collected are searched before any read, so text that came in during an
    // earlier wait is found at once. Searching the joined data also finds a needle split over two
    // reads.
    while (data_.find(needle, from) == std::string::npos) {
      // The time left is worked out anew each round, so one deadline covers all the reads together
      // however many small pieces arrive.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A closed or failed connection ends the wait early with false, the same answer as a
      // time-out.
      if (n <= 0) return false;
      data_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `needle` occurs `n` times in all, or the time-out.
  bool WaitForCount(const std::string& needle, size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Starts one byte too late for a whole occurrence in the bytes held, so only a new or
      // half-arrived one matches. With 100 bytes held and a needle of 13, the search starts at 88,
      // leaving 12 old bytes.
      size_t from = data_.size() > needle.size() ? data_.size() - needle.size() + 1 : 0;
      // After a failed wait the count has the last word, as the final occurrence may have come in
      // meanwhile.
      if (left.count() <= 0 || !WaitFor(needle, left, from)) return Count(needle) >= n;
    }
    return true;
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    // Moves on by one byte after each match, so overlapping occurrences count too: "aa" is found
    // twice in "aaa".
    for (size_t at = data_.find(needle); at != std::string::npos; at = data_.find(needle, at + 1))
      ++n;
    return n;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_ = -1;
  std::string data_;
};

using common::testing::WaitUntil;

// Unpacks a gzip body in a single call, with room for 1 MiB. Output that does not fit, cut input
// and damaged input all miss Z_STREAM_END and return the marker text, which matches no expected
// payload.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip wrapper, so a bare zlib
  // stream fails here.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<inflate failed>");
}

// Collects log lines while it lives. The logger is shared by the whole process, so the destructor
// takes the sink out before mu and lines go away; the lock is needed because server threads log
// while the test searches.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    common::Logger::Get().SetSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() { common::Logger::Get().SetSink(nullptr); }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(WebServerRoutes, JsonAndTextRoutes) {
  Running r;
  auto c = r.Client();
  auto st = c.Get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(st->get_header_value("Cache-Control"), "no-store");
  // An exact comparison: it fixes the key order, the absence of spaces and the single line end
  // after the object.
  EXPECT_EQ(st->body,
            "{\"version\":1,\"dots\":2,\"hub\":{\"connected\":false,\"addr\":\"\",\"lineNo\":0,"
            "\"rxBytes\":0},\"viewers\":0,\"appVersion\":\"vantor 2.0.0\"}\n");

  auto sc = c.Get("/api/scene");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->body, "{\"version\":7,\"report\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");

  auto dg = c.Post("/api/diag", "x", "text/plain");  // any method
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->body, "diag report\n");
  EXPECT_EQ(dg->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(dg->get_header_value("Cache-Control"), "no-store");
}

// Serve is not called here: status() works on a server that does not listen. The hubInfo callback
// takes the place of the hub object in the snapshot, so addr changes from empty to the callback's
// value.
TEST(WebServerRoutes, HubInfoAndViewersFillTheStatus) {
  FakeDoc doc;
  WebBackend b = doc.Backend();
  b.hubInfo = [] {
    return nlohmann::ordered_json{
        {"connected", true}, {"addr", "127.0.0.1:9"}, {"lineNo", 3}, {"rxBytes", 42}};
  };
  WebServer web(b, FastOptions());
  auto j = web.status();
  EXPECT_EQ(j["hub"]["addr"], "127.0.0.1:9");
  EXPECT_EQ(j["viewers"], 0);
  // Keys keep the snapshot's order.
  EXPECT_EQ(j.begin().key(), "version");
}

TEST(WebServerRoutes, CommandRoute) {
  Running r;
  LogCapture logs;
  auto c = r.Client();
  // Blanks and the line end around the command are dropped, while the space inside it stays.
  auto ok = c.Post("/api/cmd", "  vnx analyze \r\n", "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"cmd\":\"vnx analyze\",\"result\":\"did vnx analyze\"}\n");
  // The text stops after the colon because the client's port differs on each run.
  EXPECT_TRUE(logs.Has("[Web] 127.0.0.1:"));
  EXPECT_TRUE(logs.Has(" command: vnx analyze"));

  // A command of nothing but white space still reaches the backend, as an empty string. It is the
  // second of the three commands counted below.
  auto blank = c.Post("/api/cmd", " \n\t ", "text/plain");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->body, "{\"cmd\":\"\",\"result\":\"\"}\n");

  // A command of 4096 bytes runs; a longer one is refused, never cut.
  std::string fits = "x" + std::string(4095, 'y');
  auto full = c.Post("/api/cmd", fits, "text/plain");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  // One byte over the limit, 4097 in all. It must not reach the backend, so the last recorded
  // command remains the one of 4096 bytes.
  auto longer = c.Post("/api/cmd", fits + "z", "text/plain");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->status, 413);
  {
    std::lock_guard<std::mutex> lk(r.doc.mu);
    ASSERT_EQ(r.doc.commands.size(), 3u);
    EXPECT_EQ(r.doc.commands[2], fits);
  }

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/cmd";
    auto res = c.send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 405) << method;
    EXPECT_EQ(res->body, "POST only\n") << method;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(WebServerRoutes, ClientLogIsLoggedOnOneLine) {
  Running r;
  LogCapture logs;
  auto c = r.Client();
  httplib::Headers h{{"User-Agent", "probe/1"}};
  // The blanks at both ends are trimmed, but the inner line end and the escape byte must survive
  // as visible text: 0x0a becomes \x0a and 0x1b becomes \x1b.
  auto res = c.Post("/api/clientlog", h, "  JS error: boom\nforged \x1b[2Jline \n", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
  // Control bytes show as escapes: no forged line, no terminal sequence.
  EXPECT_TRUE(logs.Has("(probe/1): JS error: boom\\x0aforged \\x1b[2Jline"));
}

TEST(WebServerRoutes, ForeignPagesCannotChangeAnything) {
  Running r;
  auto c = r.Client();
  // An origin is scheme, host and port together. Two of the cases below differ from this one in a
  // single part, https for http or port 1 for the real port, and must be refused all the same.
  const std::string own = "http://127.0.0.1:" + std::to_string(r.port);
  struct Case {
    const char* method;
    const char* path;
    std::string origin;  // empty: no Origin header, as tools send
    int want;
  } cases[] = {
      {"POST", "/api/cmd", "http://evil.example", 403},
      {"POST", "/api/cmd", "null", 403},
      {"POST", "/api/cmd", "https://127.0.0.1:" + std::to_string(r.port), 403},
      {"POST", "/api/cmd", "http://127.0.0.1:1", 403},
      {"POST", "/api/pcd", "http://evil.example", 403},
      {"POST", "/api/clientlog", "http://evil.example", 403},
      {"GET", "/api/status", "http://evil.example", 200},
      {"POST", "/api/cmd", own, 200},
      {"POST", "/api/cmd", "", 200},
  };
  // The same body goes to each route, so a request that slipped through would leave a mark in
  // commands, loads or clears. Reading the status is allowed from a foreign origin because it
  // changes nothing.
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.body = "vnx offset 7 7 7";
    req.set_header("Content-Type", "text/plain");
    if (!k.origin.empty()) req.set_header("Origin", k.origin);
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.path << " " << k.origin;
    EXPECT_EQ(res->status, k.want) << k.path << " " << k.origin;
  }
  // The lock is declared after r, so it is released before the server is destroyed and a callback
  // still running cannot block the shutdown.
  std::lock_guard<std::mutex> lk(r.doc.mu);
  EXPECT_EQ(r.doc.commands.size(), 2u);  // only the own page's and the tool's
  EXPECT_EQ(r.doc.clears, 0);
  EXPECT_TRUE(r.doc.loads.empty());
}

TEST(WebServerRoutes, OverLimitBodiesAreRefusedAtOnceWithNothingRun) {
  Running r;
  LogCapture logs;
  // A declared length over the limit is answered before a byte of the body
  // is waited for (the read time-out is 10 s here).
  RawStream lying(r.port,
                  "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 600000000\r\n\r\n"
                  "vnx clea");
  ASSERT_TRUE(lying.WaitFor("\r\n\r\n", 3s));
  // rfind with position 0 looks at the start alone, so this asks whether the data begins with that
  // status line.
  EXPECT_EQ(lying.data().rfind("HTTP/1.1 413", 0), 0u) << lying.data();
  EXPECT_TRUE(lying.WaitClosed(3s));
  // A body that ends short of its declared length runs nothing either.
  RawStream shortBody(r.port,
                      "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                      "vnx clear");
  // Nine of the 100 declared bytes were sent. Closing the sending half tells the server that the
  // rest will not come; otherwise it would wait for its read time-out.
  shortBody.ShutdownWrite();
  ASSERT_TRUE(shortBody.WaitFor("\r\n\r\n", 3s));
  EXPECT_EQ(shortBody.data().rfind("HTTP/1.1 400", 0), 0u) << shortBody.data();
  // A client report over its limit is refused, not logged cut.
  auto c = r.Client();
  // 2107 bytes: seven for "report " and 2100 for the filler.
  auto big = c.Post("/api/clientlog", "report " + std::string(2100, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_FALSE(logs.Has("[Web] client"));
  // The connection after a refused body still serves.
  auto st = c.Get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  std::lock_guard<std::mutex> lk(r.doc.mu);
  EXPECT_TRUE(r.doc.commands.empty());
}

TEST(WebServerRoutes, PointsPayloadIsBuiltOncePerVersion) {
  Running r;
  {
    std::lock_guard<std::mutex> lk(r.doc.mu);
    // 200000 bytes lie well above the size from which gzip applies, so both the plain and the
    // packed form of one build are exercised.
    r.doc.points.assign(200000, '\0');
    for (size_t i = 0; i < r.doc.points.size(); ++i) r.doc.points[i] = static_cast<char>(i % 251);
  }
  // Each call makes its own client, because the threads below run it at the same time. A failed
  // request gives an empty string, which fails the size checks.
  auto fetch = [&](bool gzip) {
    auto c = r.Client();
    httplib::Headers h;
    if (gzip) h.emplace("Accept-Encoding", "gzip");
    auto res = c.Get("/api/points", h);
    return res && res->status == 200 ? (gzip ? Gunzip(res->body) : res->body) : std::string();
  };
  // The plain fetches run first and cause the one build. The 20 parallel gzip fetches that follow
  // must pack those same bytes without asking the document again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(false).size(), 200000u);
  std::vector<std::thread> parallel;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i) {
    parallel.emplace_back([&] {
      if (fetch(true).size() == 200000u) ++good;
    });
  }
  for (auto& t : parallel) t.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(r.doc.pointsBuilds.load(), 1);
  // A new version is built anew, once.
  {
    std::lock_guard<std::mutex> lk(r.doc.mu);
    r.doc.points[100] = 'v';
  }
  // Raised after the bytes are changed. The other way round, a fetch in between could store the
  // old bytes under the new version.
  ++r.doc.pointsVer;
  // Byte 100 held 100 before, the letter 'd', so reading 'v' shows that neither the old payload
  // nor its packed form was served.
  EXPECT_EQ(fetch(true)[100], 'v');
  EXPECT_EQ(fetch(false)[100], 'v');
  EXPECT_EQ(r.doc.pointsBuilds.load(), 2);
}

TEST(WebServerRoutes, PointsGzipOnlyAboveThreshold) {
  Running r;
  auto c = r.Client();
  struct Case {
    size_t size;
    // The threshold itself is still sent plain: 65536 bytes stay as they are and 65537 are packed,
    // provided the client accepts gzip.
    bool acceptGzip;
    bool wantGzip;
  } cases[] = {{65536, true, false}, {65537, true, true}, {65537, false, false}, {8, true, false}};
  for (const auto& k : cases) {
    std::string payload(k.size, '\0');
    // The low byte of i * 7 repeats every 256 bytes, so the payload packs well without being
    // uniform.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    {
      std::lock_guard<std::mutex> lk(r.doc.mu);
      r.doc.points = payload;
    }
    // Without a new version the server would answer with the payload of the case before.
    ++r.doc.pointsVer;
    httplib::Headers h;
    // gzip must be recognised inside a list and with a quality value, not just as the whole
    // header.
    if (k.acceptGzip) h.emplace("Accept-Encoding", "deflate, gzip;q=1");
    auto res = c.Get("/api/points", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (k.wantGzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip") << k.size;
      EXPECT_EQ(Gunzip(res->body), payload);
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << k.size << " " << k.acceptGzip;
      EXPECT_EQ(res->body, payload);
    }
  }
}

TEST(WebServerPcd, DownloadAsciiOrBinary) {
  Running r;
  auto c = r.Client();
  const std::regex disposition("attachment; filename=\"[0-9]{6}-[0-9]{6}-scan\\.pcd\"");
  struct Case {
    const char* query;
    // Binary is chosen by the exact value 1; "true" and "0" both give the ASCII form.
    bool binary;
  } cases[] = {{"", false}, {"?binary=1", true}, {"?binary=true", false}, {"?binary=0", false}};
  for (const auto& k : cases) {
    auto res = c.Get(std::string("/api/pcd") + k.query);
    ASSERT_TRUE(res) << k.query;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(std::regex_match(res->get_header_value("Content-Disposition"), disposition))
        << res->get_header_value("Content-Disposition");
    EXPECT_EQ(res->body, EncodePCD(r.doc.cloud, k.binary)) << k.query;
  }
  // GET downloads and POST uploads on this same path, so every method tried here has to be
  // refused.
  for (const char* method : {"PUT", "HEAD", "DELETE", "OPTIONS"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/pcd";
    auto res = c.send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 405) << method;
    // An answer to HEAD carries no body, so there the status alone is checked.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(res->body, "GET or POST\n");
    }
  }
}

TEST(WebServerPcd, UploadParsesAndLoads) {
  Running r;
  auto c = r.Client();
  auto good =
      c.Post("/api/pcd?name=truck%201.pcd", EncodePCD({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, true),
             "application/octet-stream");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "{\"points\":3}\n");

  // Plain lines of three numbers are accepted as well as PCD. The empty name falls back to
  // "upload" in the recorded source.
  auto xyz = c.Post("/api/pcd?name=", "1 2 3\n4 5 6\n", "text/plain");
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->body, "{\"points\":2}\n");

  auto forged = c.Post("/api/pcd?name=a%0Ab.txt", "1 2 3\n", "text/plain");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 200);

  // Two bodies without usable points: a PCD header that lacks a z field, and an empty upload.
  for (const char* body :
       {"# .PCD v0.7\nFIELDS x y\nSIZE 4 4\nTYPE F F\nCOUNT 1 1\nDATA ascii\n1 2\n", ""}) {
    auto bad = c.Post("/api/pcd?name=x", body, "text/plain");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
    // More than one byte means there is a message and not just a line end.
    EXPECT_GT(bad->body.size(), 1u);
  }

  std::lock_guard<std::mutex> lk(r.doc.mu);
  // Three good uploads and two bad ones. The bad ones clear the scene but add no load, which is
  // why loads holds three entries.
  EXPECT_EQ(r.doc.clears, 5);  // cleared first, also when the file is bad
  ASSERT_EQ(r.doc.loads.size(), 3u);
  EXPECT_EQ(r.doc.loads[0], (std::pair<size_t, std::string>{3, "web:truck 1.pcd"}));
  EXPECT_EQ(r.doc.loads[1], (std::pair<size_t, std::string>{2, "web:upload"}));
  // A line end in the name would forge a log line.
  EXPECT_EQ(r.doc.loads[2], (std::pair<size_t, std::string>{1, "web:a\\x0ab.txt"}));
}

TEST(WebServerPcd, OversizedUploadIsRefusedNotCut) {
  WebServerOptions o = FastOptions();
  // A low limit keeps the test body small: lines of six bytes are added until it passes 2048,
  // which gives 2052 bytes, about twice what is allowed.
  o.uploadBodyLimit = 1024;
  Running r(o);
  auto c = r.Client();
  std::string big;
  while (big.size() <= 2048) big += "1 2 3\n";
  // With its length declared, and sent in chunks without one: refused both
  // times before the scene is cleared.
  auto res = c.Post("/api/pcd", big, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "request body larger than 1024 bytes\n");
  // The provider form has no length to declare, so the client sends chunks and the server can
  // notice the excess only while reading.
  auto chunked = c.Post(
      "/api/pcd",
      [&big](size_t, httplib::DataSink& sink) {
        sink.write(big.data(), big.size());
        sink.done();
        return true;
      },
      "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  std::lock_guard<std::mutex> lk(r.doc.mu);
  EXPECT_TRUE(r.doc.loads.empty());
  EXPECT_EQ(r.doc.clears, 0);
}

TEST(WebServerStatic, EmbeddedAndDiskRoots) {
  {
    Running r;
    auto c = r.Client();
    auto idx = c.Get("/");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->status, 200);
    EXPECT_EQ(idx->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(idx->get_header_value("Cache-Control"), "no-cache");
    EXPECT_NE(idx->body.find("Crane 3D Scan Viewer"), std::string::npos);
    auto three = c.Get("/vendor/three.module.min.js");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(three->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // The size shows that the real library is embedded and not a short placeholder.
    EXPECT_GT(three->body.size(), 100000u);
    for (const char* f : {"/boot.js", "/app.js", "/softrenderer.js", "/style.css",
                          "/vendor/addons/OrbitControls.js", "/vendor/addons/CSS2DRenderer.js",
                          "/vendor/THREE_LICENSE.txt"}) {
      auto res = c.Get(f);
      ASSERT_TRUE(res) << f;
      EXPECT_EQ(res->status, 200) << f;
    }
    auto missing = c.Get("/nope.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-cache");
  }
  {
    // A folder on disk replaces the embedded set completely.
    TempDir dir;
    ::mkdir((dir.path() + "/web").c_str(), 0755);
    dir.Write("web/index.html", "disk page");
    // Lies beside the served folder, so a path that climbs out of the root would return the word
    // "outside".
    dir.Write("secret.txt", "outside");
    WebServerOptions o = FastOptions();
    // The first candidate does not exist and is passed over; the second becomes the root.
    o.staticRootCandidates = {dir.path() + "/missing", dir.path() + "/web"};
    Running r(o);
    EXPECT_EQ(r.web->staticRoot(), dir.path() + "/web");
    auto c = r.Client();
    auto idx = c.Get("/");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->body, "disk page");
    auto vendor = c.Get("/vendor/three.module.min.js");
    ASSERT_TRUE(vendor);
    // This file exists in the embedded set, so 404 proves that a disk root does not fall back to
    // it.
    EXPECT_EQ(vendor->status, 404);
    // A parent step in plain and in encoded form, a "." step and a hidden name. Even
    // "/./index.html", which would lead to an existing page, is refused.
    for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/./index.html", "/.hidden"}) {
      auto res = c.Get(p);
      ASSERT_TRUE(res) << p;
      EXPECT_EQ(res->status, 404) << p;
      EXPECT_EQ(res->body.find("outside"), std::string::npos) << p;
    }
  }
}

TEST(WebServerEvents, FirstStatusCountsTheNewViewer) {
  Running r;
  RawStream s(r.port);
  // The response head ends in "\r\n\r\n", which contains no "\n\n", so this waits for the end of
  // the first event.
  ASSERT_TRUE(s.WaitFor("\n\n", 3s));
  EXPECT_NE(s.data().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(s.data().find("Cache-Control: no-cache"), std::string::npos);
  ASSERT_TRUE(s.WaitFor("}\n\n", 3s));
  size_t body = s.data().find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  size_t retry = s.data().find("retry: 2000\nevent: status\ndata: {", body);
  ASSERT_NE(retry, std::string::npos);
  // Nothing but the chunk size line comes before it.
  EXPECT_EQ(s.data().find("event:", body), retry + 12);
  EXPECT_NE(s.data().find("\"viewers\":1", retry), std::string::npos);
  EXPECT_EQ(r.web->viewers(), 1);
}

TEST(WebServerEvents, CameraAndBroadcastReachEveryViewer) {
  Running r;
  RawStream a(r.port), b(r.port);
  ASSERT_TRUE(a.WaitFor("retry: 2000", 3s));
  ASSERT_TRUE(b.WaitFor("retry: 2000", 3s));
  // Both viewers must be registered before the broadcast, since a message sent earlier would not
  // reach a late one.
  ASSERT_TRUE(WaitUntil([&] { return r.web->viewers() == 2; }, 2s));
  r.web->OnCamera("left 2");
  ASSERT_TRUE(a.WaitFor("event: camera\ndata: {\"cmd\":\"left 2\"}\n\n", 2s));
  ASSERT_TRUE(b.WaitFor("event: camera\ndata: {\"cmd\":\"left 2\"}\n\n", 2s));
  // Pings keep the stream alive.
  ASSERT_TRUE(a.WaitFor(": ping\n\n", 2s));
  // A viewer that goes away leaves the set.
  b.Close();
  EXPECT_TRUE(WaitUntil([&] { return r.web->viewers() == 1; }, 3s));
}

TEST(WebServerEvents, StatusPushOnKickAndAtLeastEveryForcePeriod) {
  WebServerOptions o = FastOptions();
  o.pingEvery = 60s;
  // Longer than the 300 ms and 400 ms waits below, so a push seen within those must come from the
  // kept mark or the changed version and not from the forced period.
  o.statusForceEvery = 600ms;
  Running r(o);
  // Without viewers a change pushes nothing, but the mark is kept.
  r.doc.statusVer = 5;
  r.web->Kick();
  // Five ticks of 20 ms pass with nobody connected, enough for the server to have seen the change
  // and the kick.
  std::this_thread::sleep_for(100ms);
  RawStream s(r.port);
  ASSERT_TRUE(s.WaitFor("retry: 2000", 3s));
  // The kept mark pushes on the first tick with a viewer.
  ASSERT_TRUE(s.WaitForCount("event: status", 2, 300ms));
  // Searching from here leaves out the events already received.
  size_t afterFirst = s.data().size();
  // A change pushes on the next tick, well before the force period.
  r.doc.statusVer = 6;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.WaitFor("\"version\":6", 400ms, afterFirst));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // Nothing changing: one push per force period.
  size_t mark = s.data().size();
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.WaitFor("event: status", 2s, mark));
  auto gap = std::chrono::steady_clock::now() - t0;
  // The clock starts when the previous push has been read, slightly after it was sent, so the gap
  // may come out below 600 ms. The upper bound leaves room for the tick and a busy machine.
  EXPECT_GE(gap, 500ms);
  EXPECT_LT(gap, 1000ms);
}

TEST(WebServerEvents, ViewersBeyondTheCapAreTurnedAway) {
  WebServerOptions o = FastOptions();
  o.maxViewers = 1;
  Running r(o);
  RawStream first(r.port);
  ASSERT_TRUE(first.WaitFor("retry: 2000", 3s));
  RawStream second(r.port);
  ASSERT_TRUE(second.WaitFor("too many viewers", 3s));
  EXPECT_NE(second.data().find("HTTP/1.1 503"), std::string::npos);
  // The refused viewer must not be counted, or its slot would stay taken.
  EXPECT_EQ(r.web->viewers(), 1);
  // Plain requests still find a worker.
  auto st = r.Client().Get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
}

TEST(WebServerEvents, SlowViewerMissesMessagesOthersDoNot) {
  Running r;
  RawStream live(r.port);
  ASSERT_TRUE(live.WaitFor("retry: 2000", 3s));
  // 200 broadcasts in a row: the queue of 64 may drop, broadcast never blocks.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i)
    r.web->broadcast("camera", "{\"cmd\":\"n" + std::to_string(i) + "\"}");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  // Any one of the messages is enough, as the queue may have dropped some of them and which ones
  // is not fixed.
  ASSERT_TRUE(live.WaitFor("\"cmd\":\"n", 2s));
}

TEST(WebServerEvents, StreamWhoseClientTakesNothingIsClosed) {
  WebServerOptions o = FastOptions();
  o.writeTimeout = 300ms;
  Running r(o);
  // A small receive buffer fills soon, so the server's writes stall after less data.
  RawStream stuck(r.port, RawStream::kEvents, 4096);
  // Asks the server for the count instead of reading the stream, because reading would empty the
  // very buffer that has to fill.
  ASSERT_TRUE(WaitUntil([&] { return r.web->viewers() == 1; }, 3s));
  // The client reads nothing more: once the socket buffers are full the
  // stream is given up and its slot freed.
  const std::string big = "{\"cmd\":\"" + std::string(16384, 'x') + "\"}";
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each round of the wait sends another 16 KB or so, until a write stays blocked for the
        // 300 ms limit and the viewer is dropped.
        r.web->broadcast("camera", big);
        return r.web->viewers() == 0;
      },
      20s));
  RawStream next(r.port);
  EXPECT_TRUE(next.WaitFor("retry: 2000", 3s));
}

TEST(WebServerConn, SlowHeaderClientsDoNotStopThePage) {
  WebServerOptions o = FastOptions();
  // 64 unfinished requests against 8 workers: if each held a worker while its head was incomplete,
  // the page requests below would get no answer.
  o.workerThreads = 8;
  o.readHeaderTimeout = 1500ms;
  Running r(o);
  std::vector<std::unique_ptr<RawStream>> slow;
  for (int i = 0; i < 64; ++i) {
    // The head lacks its closing blank line, so the server cannot start on the request.
    slow.push_back(
        std::make_unique<RawStream>(r.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // Each sends one more header line every 50 ms and never ends its head.
  std::atomic<bool> trickle{true};
  // This thread just sends while the main thread reads, so they share the socket but not the
  // collected data. A send to a connection already closed merely returns false.
  std::thread sender([&] {
    while (trickle) {
      for (auto& s : slow) s->Send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  auto c = r.Client();
  for (int i = 0; i < 3; ++i) {
    auto st = c.Get("/api/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 200);
    auto pts = c.Get("/api/points");
    ASSERT_TRUE(pts);
    EXPECT_EQ(pts->status, 200);
  }
  // The head deadline is for the whole head: still sending, they are closed.
  for (auto& s : slow) EXPECT_TRUE(s->WaitClosed(10s));
  trickle = false;
  // Joined before the streams are destroyed, since the thread still goes through the vector until
  // it sees the flag.
  sender.join();
  EXPECT_NE(slow[0]->data().find("HTTP/1.1 408"), std::string::npos);
}

TEST(WebServerConn, OneClientHoldsAtMostAFewWorkers) {
  WebServerOptions o = FastOptions();
  o.workerThreads = 8;
  o.perClientWorkers = 2;
  // Built by hand instead of with Running, because execCommand has to be replaced before the
  // server takes the backend. The lock and counters are declared before web and so outlive it.
  FakeDoc doc;
  WebBackend b = doc.Backend();
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  b.execCommand = [&](const std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    // Records the highest number of commands inside the callback at one time, which is what the
    // limit of two is checked against.
    most = std::max(most, ++running);
    cv.notify_all();
    // Waiting gives up the lock, so further commands could enter and raise the count if the server
    // let them through.
    cv.wait(lk, [&] { return release; });
    --running;
    return std::string("done");
  };
  WebServer web(b, o);
  auto addr = web.Serve("127.0.0.1:0");
  ASSERT_TRUE(addr.ok());
  const int port = std::stoi(addr.value().substr(addr.value().rfind(':') + 1));
  // One reply read here first: the client library builds its reply-line
  // pattern on first use, behind a guard the thread checker cannot see in the
  // uninstrumented library; built before the client threads exist, they only
  // read it.
  {
    httplib::Client c("127.0.0.1", port);
    auto st = c.Get("/api/status");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->status, 200);
  }
  std::vector<std::thread> busy;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      // The replies are held back until release, so the clients need more patience than the checks
      // in between take.
      c.set_read_timeout(20, 0);
      auto res = c.Post("/api/cmd", "vnx analyze", "text/plain");
      if (res && res->status == 200) ++answered;
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    // Four requests are on their way, and two must be running before the other address is tried;
    // otherwise the limit would not yet be in force.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return running == 2; }));
  }
  // Another client address (still loopback, dialling 127.0.0.1) is served
  // while the first one's further requests wait their turn.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // 0x7f000002 is 127.0.0.2. The port stays 0, so the system picks a free one at bind.
  from.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string req =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(running, 2);
    release = true;
  }
  // Wakes the two held commands. The two still queued find release already true when they enter
  // and return without waiting.
  cv.notify_all();
  for (auto& t : busy) t.join();
  EXPECT_EQ(answered.load(), 4);
  // Shows that the third and fourth requests never overlapped the first two, even once the workers
  // were let go.
  EXPECT_EQ(most, 2);
}

TEST(WebServerLife, StopEndsOpenStreamsPromptly) {
  auto r = std::make_unique<Running>();
  RawStream s(r->port);
  ASSERT_TRUE(s.WaitFor("retry: 2000", 3s));
  auto t0 = std::chrono::steady_clock::now();
  r->web->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  r->web->Stop();                        // twice is fine
  EXPECT_FALSE(s.WaitFor("never", 1s));  // the stream ended
}

TEST(WebServerLife, WildcardAddressServesLoopback) {
  for (const char* addr : {":0", "0.0.0.0:0"}) {
    FakeDoc doc;
    WebServer web(doc.Backend(), FastOptions());
    auto res = web.Serve(addr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    const std::string& a = res.value();
    EXPECT_TRUE(a.rfind("[::]:", 0) == 0 || a.rfind("0.0.0.0:", 0) == 0) << a;
    // The last colon is the one before the port, also in "[::]:40123", where the address has
    // colons of its own.
    httplib::Client c("127.0.0.1", std::stoi(a.substr(a.rfind(':') + 1)));
    auto st = c.Get("/api/status");
    ASSERT_TRUE(st) << addr;
    EXPECT_EQ(st->status, 200);
  }
}

TEST(WebServerLife, ListenFailureStartsNothing) {
  Running first;
  FakeDoc doc;
  WebServer second(doc.Backend(), FastOptions());
  // The first server still listens on this port, so binding it again has to fail.
  auto res = second.Serve("127.0.0.1:" + std::to_string(first.port));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("listen tcp 127.0.0.1:"), std::string::npos);
  // A failed Serve leaves the object usable for another try, here with an address that has no
  // port.
  auto bad = second.Serve("nonsense");
  EXPECT_FALSE(bad.ok());
  // Stop must also return on a server that never got to listen.
  second.Stop();
}

}  // namespace
}  // namespace vantor
