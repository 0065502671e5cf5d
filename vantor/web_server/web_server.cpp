// web_server.cpp: routes, event streams and the status push task of the viewer.
#include "vantor/web_server/web_server.h"

#include <httplib.h>
#include <malloc.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "libcommon/logger.h"
#include "libcommon/platform/file.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"
#include "libcommon/text.h"
#include "vantor/web_server/web_conn.h"

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;
using ViewerQueue = common::BoundedQueue<std::string>;

// Room per viewer for events not yet written. broadcast() uses TryPush, so a viewer that falls 64
// messages behind loses new ones instead of holding up the sender.
constexpr size_t kViewerQueueSlots = 64;
// The test is "larger than". At 8 + 7 * n bytes, 9361 points make 65535 bytes and go out plain,
// while 9362 make 65542 and are compressed if the client accepts gzip.
constexpr size_t kGzipAbove = 65536;
// How long an idle event stream waits before it looks at the stop flag again.
constexpr std::chrono::milliseconds kStreamSlice{100};

// Compact JSON as browsers expect it from this server: "<", ">" and "&" are
// escaped so a reply can never be read as markup.
std::string CompactJson(const nlohmann::ordered_json& v) {
  // Indent -1 puts the whole document on one line, which the event stream format depends on. The
  // replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  std::string raw = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // In JSON text these three characters can occur only inside strings, so they can be escaped
    // after the dump and still parse back to the same value.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // U+2028 / U+2029 end lines in JavaScript source.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the three-byte sequence; the loop's own increment passes
      // the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void WriteJson(httplib::Response& res, const nlohmann::ordered_json& v) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(CompactJson(v) + "\n", "application/json");
}

// Ends the reply but not the caller, hence the "return HttpError(...)" form used in the routes.
void HttpError(httplib::Response& res, int code, const std::string& msg) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(msg + "\n", "text/plain; charset=utf-8");
}

std::string ClientAddr(const httplib::Request& req) {
  // An IPv6 address has colons of its own, so it is bracketed to keep the port readable: "::1"
  // with port 5000 becomes "[::1]:5000".
  if (req.remote_addr.find(':') != std::string::npos) {
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  }
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

std::string ScanFileName() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a caller-owned struct. Downloads can run on several worker threads,
  // and plain localtime() would share one static buffer between them.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%y%m%d-%H%M%S-scan.pcd", &tm);
  return buf;
}

// Gzip at level 1: the points payload is large and changes often. The
// output is sized exactly, so the kept copy holds no unused bound.
bool GzipFast(const std::string& in, std::string& out) {
  z_stream zs{};
  // A window of 15 bits is the largest; adding 16 selects the gzip wrapper instead of the zlib
  // one, matching the "Content-Encoding: gzip" header that handlePoints() sends.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound() gives the worst-case output size, so one deflate() call with Z_FINISH can
  // complete and no output loop is needed.
  const size_t bound = deflateBound(&zs, in.size()) + 32;
  // Not zero-filled: only the pages deflate writes become resident.
  std::unique_ptr<Bytef[]> buf(new Bytef[bound]);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = buf.get();
  zs.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // Anything short of a finished stream leaves `out` untouched; handlePoints() then falls back to
  // the plain payload.
  if (rc != Z_STREAM_END) return false;
  out.assign(reinterpret_cast<const char*>(buf.get()), n);
  return true;
}

std::string ContentType(const std::string& path) {
  // Only the part after the last dot counts, so "three.module.min.js" is "js". A name without a
  // dot gets the generic binary type at the end.
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  ext = common::ToLowerAscii(ext);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

bool IsDir(const std::string& p) {
  // A failed lookup, such as a missing path, counts as "not a directory", which lets chooseRoot()
  // go on to its next candidate.
  common::Result<common::platform::FileType> t = common::platform::TypeOf(p);
  return t.ok() && *t == common::platform::FileType::kDirectory;
}

bool ReadRegularFile(const std::string& p, std::string& out) {
  common::Result<common::platform::FileType> t = common::platform::TypeOf(p);
  // The type is checked before opening, so directories and special files such as pipes are turned
  // down without being read.
  if (!t.ok() || *t != common::platform::FileType::kRegular) return false;
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  // For an empty file this sets the fail bit on `ss`, which is harmless: ss.str() is then empty
  // and the function still returns true.
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Splits "host:port", "[v6]:port" or ":port". An empty host listens on all
// addresses of both families.
bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets come off below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is refused because its end is ambiguous: "::1:80" could be
    // an address alone or an address with a port.
    return false;
  }
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow an int before
  // the range check.
  if (p.empty() || p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  // Port 0 passes on purpose of the bind step: Serve() then asks the system for a free port and
  // reports the one it got.
  return port <= 65535;
}

}  // namespace

struct WebServer::Impl {
  WebBackend be;
  WebServerOptions opt;

  mutable std::mutex mu;  // guards clients only
  std::set<std::shared_ptr<ViewerQueue>> clients;

  // One slot is enough: a kick only says "something changed", so several kicks before the status
  // task wakes merge into one.
  common::BoundedQueue<int> kick{1};
  // Nothing is pushed here. Closing it is the stop signal that statusLoop() tests.
  common::BoundedQueue<int> stopQ{1};
  // Read by the event streams and the serving task while Stop() sets it, hence atomic. It is set
  // only after the status task has been joined.
  std::atomic<bool> stopping{false};

  std::mutex lifeMu;  // Serve / Stop
  // Set only once the port is bound, so a Serve() that failed can be called again, for instance
  // with another address.
  bool served = false;
  // Not reset anywhere: after Stop(), even one without a prior Serve(), this object refuses to
  // serve.
  bool stopped = false;
  std::unique_ptr<GatedServer> svr;
  std::jthread statusTask;
  std::jthread serveTask;

  std::string root;  // static folder; empty: the embedded set
  // Tells "not looked yet" from "looked and found no folder", since `root` is empty in both cases.
  bool rootChosen = false;

  int viewers() const {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(clients.size());
  }

  void broadcast(const std::string& event, const std::string& data) {
    // The blank line ends the event. There is a single "data:" prefix, so `data` must not contain
    // a line break; CompactJson() output meets that because breaks inside strings are escaped.
    std::string msg = "event: " + event + "\ndata: " + data + "\n\n";
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& q : clients) q->TryPush(msg);
  }

  nlohmann::ordered_json status() const {
    // Called without `mu` held; viewers() below takes that lock itself, and the mutex is not
    // recursive.
    nlohmann::ordered_json j = be.statusJson ? be.statusJson() : nlohmann::ordered_json::object();
    // Assigning a key on an array or a scalar would throw, so a non-object snapshot is replaced by
    // an empty object.
    if (!j.is_object()) j = nlohmann::ordered_json::object();
    if (be.hubInfo) {
      // The hub slot wins over a "hub" key in the snapshot. Without the slot an existing key is
      // kept, and the disconnected default fills in only when there is none.
      j["hub"] = be.hubInfo();
    } else if (!j.contains("hub")) {
      j["hub"] = {{"connected", false}, {"addr", ""}, {"lineNo", 0}, {"rxBytes", 0}};
    }
    j["viewers"] = viewers();
    return j;
  }

  void chooseRoot() {
    rootChosen = true;
    for (const auto& c : opt.staticRootCandidates) {
      // The first candidate that is a directory wins. Its path is kept as given, so a relative one
      // depends on the working directory at the time of each file read.
      if (IsDir(c)) {
        root = c;
        return;
      }
    }
    root.clear();
  }

  // ---- body reading -------------------------------------------------------

  struct Body {
    // Null for methods registered without a content reader (GET, OPTIONS, DELETE); ReadBody() then
    // takes the body from req.body.
    const httplib::ContentReader* reader = nullptr;
    bool consumed = false;  // read to its end; the connection can go on
  };
  enum class Read { kOk, kTooLarge, kFailed };

  // The declared length, when the request names one; nullopt for none,
  // UINT64_MAX for one that is not a number.
  static std::optional<uint64_t> DeclaredLength(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string v = std::string(common::TrimAscii(req.get_header_value("Content-Length")));
    uint64_t n = 0;
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop cannot
    // overflow. Longer or malformed values become UINT64_MAX, which the callers' limit checks
    // refuse as too large.
    if (v.empty() || v.size() > 19) return UINT64_MAX;
    for (char c : v) {
      if (c < '0' || c > '9') return UINT64_MAX;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  // The whole body when it fits in `limit`; a longer one is refused, never cut.
  static Read ReadBody(const httplib::Request& req, Body& body, size_t limit, std::string& out) {
    out.clear();
    if (!body.reader) {
      body.consumed = true;
      if (req.body.size() > limit) return Read::kTooLarge;
      out = req.body;
      return Read::kOk;
    }
    // Refuses before reading a byte. `consumed` stays false, so dispatch() closes the connection
    // afterwards.
    if (auto n = DeclaredLength(req); n && *n > limit) return Read::kTooLarge;
    bool over = false;
    bool ok = (*body.reader)([&](const char* data, size_t len) {
      // Written as a subtraction because out.size() never exceeds `limit`, so it cannot wrap. With
      // a limit of 4096 and 4000 bytes held, 96 more are accepted and 97 are refused.
      if (len > limit - out.size()) {
        over = true;
        return false;
      }
      out.append(data, len);
      return true;
    });
    // Tested before `ok`: the callback's false also makes the reader report failure, and only
    // `over` tells an oversized body from a broken connection.
    if (over) return Read::kTooLarge;
    if (!ok) return Read::kFailed;
    body.consumed = true;
    return Read::kOk;
  }

  static void TooLarge(httplib::Response& res, size_t limit) {
    HttpError(res, 413, "request body larger than " + std::to_string(limit) + " bytes");
  }

  // A state-changing request made by a page of another site: browsers name
  // the page's origin, which must be this server as the browser reached it.
  static bool ForeignOrigin(const httplib::Request& req) {
    // These methods pass unchecked here, so a route that changes state has to insist on another
    // method itself, as handleCmd() does.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
    // Clients other than browsers usually send no Origin, and they are let through.
    if (!req.has_header("Origin")) return false;
    std::string origin = common::ToLowerAscii(common::TrimAscii(req.get_header_value("Origin")));
    std::string host = common::ToLowerAscii(common::TrimAscii(req.get_header_value("Host")));
    static const std::string kScheme = "http://";
    if (host.empty() || origin.compare(0, kScheme.size(), kScheme) != 0) return true;
    origin.erase(0, kScheme.size());
    // Adds the default port so that "box" and "box:80" compare equal. A colon counts as a port
    // separator only after the closing bracket: "[::1]" becomes "[::1]:80", while "[::1]:8080"
    // stays as it is.
    auto withPort = [](std::string h) {
      size_t close = h.rfind(']');
      size_t colon = h.rfind(':');
      bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
      return hasPort ? h : h + ":80";
    };
    return withPort(origin) != withPort(host);
  }

  // ---- routes -------------------------------------------------------------

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    Body body;
    body.reader = reader;
    route(req, res, body);
    // An unread body would be taken for the next request.
    if (reader && !body.consumed) {
      auto n = DeclaredLength(req);
      // "Content-Length: 0" leaves nothing unread and keeps the connection open. A malformed
      // length comes back as UINT64_MAX and so counts as a body.
      bool hasBody = (n && *n > 0) || req.has_header("Transfer-Encoding");
      if (hasBody) {
        // The flag makes this side close after the reply, and the header tells the client not to
        // reuse the connection.
        if (RequestConn* rc = CurrentRequestConn()) rc->closeAfter = true;
        res.set_header("Connection", "close");
      }
    }
  }

  void route(const httplib::Request& req, httplib::Response& res, Body& body) {
    const std::string& p = req.path;
    // Runs ahead of the route table, so a refused request reaches no backend slot and its body is
    // not read.
    if (ForeignOrigin(req)) {
      common::Logf("[Web] %s refused %s %s from origin %s", ClientAddr(req).c_str(),
                   req.method.c_str(), common::VisibleText(p).c_str(),
                   common::VisibleText(req.get_header_value("Origin")).c_str());
      return HttpError(res, 403, "cross-origin request refused");
    }
    if (p == "/api/events") return handleEvents(req, res);
    if (p == "/api/status") return WriteJson(res, status());
    if (p == "/api/scene") {
      return WriteJson(res, be.sceneJson ? be.sceneJson() : nlohmann::ordered_json::object());
    }
    if (p == "/api/points") return handlePoints(req, res);
    if (p == "/api/cmd") return handleCmd(req, res, body);
    if (p == "/api/diag") {
      res.set_header("Cache-Control", "no-store");
      res.set_content((be.formatScanDiag ? be.formatScanDiag() : std::string()) + "\n",
                      "text/plain; charset=utf-8");
      return;
    }
    if (p == "/api/pcd") return handlePCD(req, res, body);
    if (p == "/api/clientlog") {
      std::string text;
      Read r = ReadBody(req, body, opt.clientLogBodyLimit, text);
      if (r == Read::kTooLarge) return TooLarge(res, opt.clientLogBodyLimit);
      if (r == Read::kFailed) return HttpError(res, 400, "read body: connection error");
      common::Logf("[Web] client %s (%s): %s", ClientAddr(req).c_str(),
                   common::VisibleText(req.get_header_value("User-Agent")).c_str(),
                   common::VisibleText(common::TrimAscii(text)).c_str());
      res.status = 204;
      return;
    }
    // Route paths match exactly, so "/api/status/" or an unknown API path ends up here and is
    // looked up as a file.
    serveStatic(req, res);
  }

  // ---- points payload -----------------------------------------------------

  using Shared = std::shared_ptr<const std::string>;
  std::mutex pointsMu;  // the plain payload and its version; one build at a time
  uint64_t pointsVer = 0;
  Shared plainPoints;
  std::mutex gzipMu;  // the compressed copy; one compression at a time
  Shared gzipOf;      // the plain payload the compressed copy belongs to
  Shared gzipPoints;

  Shared currentPoints() {
    // The fallback of eight zero bytes has the size of a payload without points: 8 + 7 * 0.
    // Replies share the string, which is const once built.
    auto build = [this] {
      return std::make_shared<const std::string>(be.pointsBinary ? be.pointsBinary()
                                                                 : std::string(8, '\0'));
    };
    if (!be.pointsVersion) return build();
    // The version is read before the build. If the points change in between, the payload is stored
    // under the older version and the next request rebuilds it; the other order could label old
    // points with the new version and keep serving them.
    const uint64_t v = be.pointsVersion();
    std::lock_guard<std::mutex> lk(pointsMu);
    if (!plainPoints || pointsVer != v) {
      // The old payload goes as soon as the last reply sending it ends.
      plainPoints.reset();
      plainPoints = build();
      // Set only after the build succeeded. If it throws, plainPoints stays null and the next
      // request tries again.
      pointsVer = v;
    }
    return plainPoints;
  }

  Shared compressed(const Shared& plain) {
    std::lock_guard<std::mutex> lk(gzipMu);
    // Compares pointers, not contents. gzipOf holds a reference to its payload, so a new payload
    // cannot turn up at the same address and match by accident.
    if (gzipOf == plain && gzipPoints) return gzipPoints;
    gzipOf.reset();
    gzipPoints.reset();
    std::string gz;
    // A null result is not an error to the client: handlePoints() keeps the plain payload and
    // sends no Content-Encoding.
    if (!GzipFast(*plain, gz)) return nullptr;
    Shared out = std::make_shared<const std::string>(std::move(gz));
    // Without a version slot each request builds its own payload, so a kept copy would match no
    // later request and only hold memory.
    if (be.pointsVersion) {
      gzipOf = plain;
      gzipPoints = out;
    }
    return out;
  }

  void handlePoints(const httplib::Request& req, httplib::Response& res) {
    // pointsMu is released again when this returns, so a slow compression under gzipMu does not
    // hold up clients that take the plain payload.
    Shared payload = currentPoints();
    res.set_header("Cache-Control", "no-store");
    if (payload->size() > kGzipAbove &&
        req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      if (Shared gz = compressed(payload)) {
        res.set_header("Content-Encoding", "gzip");
        payload = gz;
      }
    }
    // Sent straight from the shared buffer: no copy per request.
    res.set_content_provider(payload->size(), "application/octet-stream",
                             [payload](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The lambda owns a reference to the buffer, so it outlives the
                               // reply even if currentPoints() has replaced the cached payload
                               // meanwhile.
                               return sink.write(payload->data() + offset, length);
                             });
  }

  void handleCmd(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (req.method != "POST") return HttpError(res, 405, "POST only");
    std::string text;
    Read r = ReadBody(req, body, opt.cmdBodyLimit, text);
    if (r == Read::kTooLarge) return TooLarge(res, opt.cmdBodyLimit);
    if (r == Read::kFailed) return HttpError(res, 400, "read command: connection error");
    // Trimmed before it is run, logged and echoed, so a trailing newline from a command-line
    // client does not become part of the command.
    std::string cmd(common::TrimAscii(text));
    common::Logf("[Web] %s command: %s", ClientAddr(req).c_str(), common::VisibleText(cmd).c_str());
    std::string result = be.execCommand ? be.execCommand(cmd) : std::string();
    nlohmann::ordered_json j;
    j["cmd"] = cmd;
    j["result"] = result;
    WriteJson(res, j);
  }

  void handlePCD(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (req.method == "GET") return download(req, res);
    if (req.method == "POST") return upload(req, res, body);
    HttpError(res, 405, "GET or POST");
  }

  void download(const httplib::Request& req, httplib::Response& res) {
    // Only the exact value "1" selects binary; anything else, or no parameter, gives ASCII.
    bool binary = req.has_param("binary") && req.get_param_value("binary") == "1";
    res.set_header("Content-Disposition", "attachment; filename=\"" + ScanFileName() + "\"");
    // The provider runs after this method has returned, so it captures its own copies of the slot
    // and of `binary`.
    auto write = be.writePcd;
    res.set_chunked_content_provider(
        "application/octet-stream", [write, binary](size_t, httplib::DataSink& sink) {
          common::Status st = common::OkStatus();
          // The reply is already under way here and its status can no longer change, so an
          // exception is turned into a failed status and ends the transfer.
          try {
            if (write) {
              st = write(
                  [&sink](std::string_view chunk) -> common::Status {
                    if (!sink.write(chunk.data(), chunk.size())) {
                      // Passes a departed client back to the writer as an error, giving it a
                      // reason to stop producing the rest of the cloud.
                      return common::Error("write to client failed", common::ErrorKind::kIo);
                    }
                    return common::OkStatus();
                  },
                  binary);
            }
          } catch (const std::exception& e) {
            st = common::Error(e.what());
          }
          if (!st.ok()) {
            common::Logf("[Web] PCD download failed: %s", st.error().Message().c_str());
            // Returning false breaks off without the final chunk, so the client can tell a cut
            // transfer from a complete file. sink.done() below writes that chunk.
            return false;
          }
          sink.done();
          return true;
        });
  }

  void upload(const httplib::Request& req, httplib::Response& res, Body& body) {
    const size_t limit = opt.uploadBodyLimit;
    // The size is checked before the scene is cleared: a declared length at
    // once, a body without one by reading it first.
    const auto declared = DeclaredLength(req);
    // Also catches a malformed length, which arrives as UINT64_MAX. The scene is still untouched
    // at this point.
    if (declared && *declared > limit) return TooLarge(res, limit);
    std::string data;
    if (declared) {
      if (be.clear) be.clear();
      Read r = ReadBody(req, body, limit, data);
      if (r == Read::kTooLarge) return TooLarge(res, limit);
      if (r == Read::kFailed) return HttpError(res, 400, "read upload body: connection error");
    } else {
      Read r = ReadBody(req, body, limit, data);
      if (r == Read::kTooLarge) return TooLarge(res, limit);
      if (r == Read::kFailed) return HttpError(res, 400, "read upload body: connection error");
      if (be.clear) be.clear();
    }
    auto parsed = ParsePointCloud(data);
    // Swapping with a temporary releases the buffer; clear() would keep its capacity through the
    // load below.
    std::string().swap(data);
    if (!parsed.ok()) return HttpError(res, 400, parsed.error().Message());
    std::string name =
        req.has_param("name") ? common::VisibleText(req.get_param_value("name")) : "";
    // Taken now because `parsed` is replaced by an empty vector before the reply is written.
    size_t n = parsed.value().size();
    // The source label is "web:" plus the name, for example "web:site.pcd", or "web:upload" when
    // no name was given.
    if (be.loadPoints) be.loadPoints(parsed.value(), "web:" + (name.empty() ? "upload" : name));
    parsed = common::Result<std::vector<Point3D>>(std::vector<Point3D>{});
    // The file's text and its parsed copy were hundreds of MB: give them back.
    malloc_trim(0);
    nlohmann::ordered_json j;
    j["points"] = n;
    WriteJson(res, j);
  }

  void serveStatic(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    std::string rel = req.path;
    if (rel.empty() || rel[0] != '/') return HttpError(res, 404, "404 page not found");
    rel.erase(0, 1);
    // "/" becomes "index.html" and "/vendor/" becomes "vendor/index.html".
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    // No way out of the static root: no parent or hidden segments, no NUL.
    std::stringstream ss(rel);
    std::string seg;
    while (std::getline(ss, seg, '/')) {
      // The leading-dot test covers "..", "." and hidden names together. An empty segment, as in
      // "a//b", is refused too.
      if (seg.empty() || seg[0] == '.' || seg.find('\\') != std::string::npos ||
          seg.find('\0') != std::string::npos) {
        return HttpError(res, 404, "404 page not found");
      }
    }
    std::string body;
    if (!root.empty()) {
      // With a folder chosen, a missing file is a 404; there is no fallback to the embedded set.
      // Files are read anew for each request, so edits show without a restart.
      if (!ReadRegularFile(root + "/" + rel, body)) {
        return HttpError(res, 404, "404 page not found");
      }
    } else {
      const std::string* f = EmbeddedWebFile(rel);
      if (!f) return HttpError(res, 404, "404 page not found");
      body = *f;
    }
    res.set_content(std::move(body), ContentType(rel).c_str());
  }

  // ---- event stream -------------------------------------------------------

  struct Stream {
    // The same queue that sits in `clients`: broadcast() fills it and streamStep() drains it.
    std::shared_ptr<ViewerQueue> q;
    bool greeted = false;
    Clock::time_point nextPing;
  };

  void handleEvents(const httplib::Request&, httplib::Response& res) {
    auto q = std::make_shared<ViewerQueue>(kViewerQueueSlots);
    {
      std::lock_guard<std::mutex> lk(mu);
      // Count and insert happen under one lock, so two requests cannot both take the last slot.
      if (static_cast<int>(clients.size()) >= opt.maxViewers) {
        return HttpError(res, 503, "too many viewers");
      }
      // Registered before the greeting is sent, so events raised in between wait in the queue and
      // the first status already counts this viewer.
      clients.insert(q);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    // Shared because the provider is stored as a copyable function object, and the stream's state
    // must carry over from one step to the next.
    auto st = std::make_shared<Stream>();
    st->q = q;
    st->nextPing = Clock::now() + opt.pingEvery;
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](size_t, httplib::DataSink& sink) {
          try {
            return streamStep(*st, sink);
          } catch (const std::exception& e) {
            common::Logf("[Web] event stream failed: %s", e.what());
            return false;
          }
        },
        [this, q](bool) {
          // The library runs this once it is done with the reply, whether it succeeded or not. It
          // is the one place where a viewer leaves `clients`.
          std::lock_guard<std::mutex> lk(mu);
          clients.erase(q);
        });
  }

  // One step of an event stream; false ends it.
  bool streamStep(Stream& st, httplib::DataSink& sink) {
    if (stopping) return false;
    // A viewer sends nothing after its request: anything readable is its
    // leaving, and its slot is freed at once rather than at the next write.
    if (RequestConn* rc = CurrentRequestConn()) {
      common::platform::PollFd p;
      p.fd = rc->fd;
      common::platform::IoResult r = common::platform::Poll({&p, 1}, std::chrono::milliseconds(0));
      if (r.done() && r.count > 0 && (p.readable || p.hangup || p.error)) return false;
    }
    if (!st.greeted) {
      st.greeted = true;
      // "retry: 2000" asks the browser to reconnect 2 s after losing the stream. The status is
      // sent at once, so a new page need not wait for the next push.
      std::string msg = "retry: 2000\nevent: status\ndata: " + CompactJson(status()) + "\n\n";
      return sink.write(msg.data(), msg.size());
    }
    auto now = Clock::now();
    // Waits for a message until the ping is due, but no longer than one slice: with 30 ms to the
    // ping it waits 30 ms, with 10 s it waits 100 ms. An overdue ping gives a negative time, set
    // to zero below.
    auto wait = std::min<Clock::duration>(kStreamSlice, st.nextPing - now);
    if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
    // At most one message per step; the library calls the provider again for the next.
    if (auto msg = st.q->Pop(wait)) {
      if (!sink.write(msg->data(), msg->size())) return false;
    }
    if (stopping) return false;
    if (Clock::now() >= st.nextPing) {
      // A line starting with a colon is a comment in the event stream format: browsers ignore it,
      // but the write exercises an otherwise quiet connection.
      static const char kPing[] = ": ping\n\n";
      // The -1 leaves out the string's terminating NUL.
      sink.write(kPing, sizeof kPing - 1);
      st.nextPing = Clock::now() + opt.pingEvery;
    }
    return sink.is_writable();
  }

  // ---- status push --------------------------------------------------------

  void statusLoop() {
    // Starts true so that the first tick with a viewer pushes whatever the version is.
    bool forced = true;
    uint64_t lastVer = 0;
    std::optional<Clock::time_point> lastPush;
    auto nextTick = Clock::now() + opt.statusTick;
    while (!stopQ.Closed()) {
      auto now = Clock::now();
      if (now < nextTick) {
        // A kick does not push by itself; it marks the change and goes back to waiting for the
        // tick. With a 200 ms tick, a burst of kicks costs one push rather than one each.
        if (kick.Pop(nextTick - now)) {
          forced = true;
          continue;
        }
        // An empty Pop() means time ran out or the queue was closed, and this tells the two apart.
        if (stopQ.Closed()) break;
        if (Clock::now() < nextTick) continue;
      }
      nextTick += opt.statusTick;
      // After a stall the missed ticks are dropped, not caught up. With a tick of 200 ms due at
      // 1000 and the time now 1450, 1200 has passed already, so the next one is 1650.
      if (nextTick <= Clock::now()) nextTick = Clock::now() + opt.statusTick;
      // Leaves `forced` as it is, so a change made while nobody watches is still pushed once a
      // viewer is there.
      if (viewers() == 0) continue;
      uint64_t ver = 0;
      try {
        // Read before the snapshot is taken: a change between the two leads to one push too many,
        // not to a missed one.
        ver = be.statusVersion ? be.statusVersion() : 0;
      } catch (const std::exception& e) {
        common::Logf("[Web] status version failed: %s", e.what());
      }
      // Skips only when nothing was kicked, the version is the same and the last push is recent.
      // With the defaults an unchanged status still goes out about every 2 s.
      if (!forced && ver == lastVer && lastPush &&
          Clock::now() - *lastPush < opt.statusForceEvery) {
        continue;
      }
      try {
        broadcast("status", CompactJson(status()));
      } catch (const std::exception& e) {
        common::Logf("[Web] status push failed: %s", e.what());
      }
      // Also reached after a failed push, which is then not repeated on the next tick but waits
      // for a change or for the forced period.
      lastPush = Clock::now();
      lastVer = ver;
      forced = false;
    }
  }
};

WebServer::WebServer(WebBackend backend, WebServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->be = std::move(backend);
  impl_->opt = std::move(options);
}

WebServer::~WebServer() {
  // The tasks hold raw pointers to the Impl, so they must be joined before it is destroyed.
  Stop();
}

void WebServer::Kick() {
  // The result does not matter: if the slot is full, a kick is already pending and covers this
  // one.
  impl_->kick.TryPush(1);
}

void WebServer::OnCamera(const std::string& text) {
  // Wrapping the text in JSON escapes line breaks, which would otherwise split the event. Camera
  // events go straight to the queues and do not wait for the status tick.
  nlohmann::ordered_json j;
  j["cmd"] = text;
  impl_->broadcast("camera", CompactJson(j));
}

int WebServer::viewers() const {
  return impl_->viewers();
}

void WebServer::broadcast(const std::string& event, const std::string& data) {
  impl_->broadcast(event, data);
}

nlohmann::ordered_json WebServer::status() const {
  return impl_->status();
}

std::string WebServer::staticRoot() const {
  std::lock_guard<std::mutex> lk(impl_->lifeMu);
  // Lets the folder be asked for before Serve(), which makes the choice again when it starts.
  if (!impl_->rootChosen) impl_->chooseRoot();
  return impl_->root;
}

common::Result<std::string> WebServer::Serve(const std::string& listenAddr) {
  Impl& m = *impl_;
  // Held until Serve() returns, so a concurrent Stop() waits and then finds either a running
  // server or none.
  std::lock_guard<std::mutex> lk(m.lifeMu);
  if (m.served || m.stopped) return common::Error("web server already started");
  std::string host;
  int port = 0;
  if (!SplitHostPort(listenAddr, host, port)) {
    return common::Error("listen tcp " + listenAddr + ": address " + listenAddr +
                         ": invalid address");
  }
  // An unspecified host listens on both families, like the wildcard of a
  // dual-stack socket; without IPv6 it falls back to IPv4 alone.
  bool anyHost = host.empty() || host == "0.0.0.0" || host == "::";
  if (anyHost) host = "::";

  ConnLimits lim;
  lim.headDeadline = m.opt.readHeaderTimeout;
  lim.readTimeout = m.opt.readTimeout;
  lim.writeTimeout = m.opt.writeTimeout;
  lim.workers = m.opt.workerThreads;
  lim.perClientWorkers = m.opt.perClientWorkers;
  lim.maxConnections = m.opt.maxConnections;
  lim.perClientConnections = m.opt.perClientConnections;
  auto svr = std::make_unique<GatedServer>(
      lim, [](std::string_view path) { return path == "/api/events"; });
  // The library's cap is set to the largest body accepted; the smaller limits of the command and
  // log routes are kept by ReadBody().
  svr->set_payload_max_length(m.opt.uploadBodyLimit);
  // The library's default adds SO_REUSEPORT, which lets a second server take
  // the same port silently; a busy port must be a listen error.
  svr->set_socket_options([](int sock) { (void)common::platform::SetReuseAddress(sock); });

  // Must come before the serving task starts, because request threads read `root` without a lock.
  m.chooseRoot();
  Impl* self = &m;
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->dispatch(req, res, nullptr);
  };
  auto withBody = [self](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    self->dispatch(req, res, &reader);
  };
  svr->Get(".*", plain);
  svr->Options(".*", plain);
  svr->Delete(".*", plain);
  // These take a content reader so that the body is not collected before the route has checked
  // origin, method and size.
  svr->Post(".*", withBody);
  svr->Put(".*", withBody);
  svr->Patch(".*", withBody);
  svr->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          // Rethrowing is the way to get at the message inside an exception_ptr. The text goes to
          // the log, while the client sees only "internal error".
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        common::Logf("[Web] %s %s failed: %s", common::VisibleText(req.method).c_str(),
                     common::VisibleText(req.path).c_str(), what.c_str());
        HttpError(res, 500, "internal error");
      });

  auto bind = [&](const std::string& h) {
    // Cleared first so that a failure that sets no errno is not reported with a leftover value; 0
    // then selects the generic message below.
    errno = 0;
    if (port == 0) return svr->bind_to_any_port(h);
    return svr->bind_to_port(h, port) ? port : -1;
  };
  int bound = bind(host);
  int err = errno;
  // A busy port is left out of the IPv4 retry, so the caller gets that error instead of a server
  // on one family only.
  if (bound < 0 && anyHost && err != EADDRINUSE) {
    host = "0.0.0.0";
    bound = bind(host);
    err = errno;
    anyHost = bound < 0;
  }
  if (bound < 0) {
    std::string what =
        err ? common::Error::FromErrno(err, "bind").Message() : "bind: cannot listen";
    return common::Error("listen tcp " + listenAddr + ": " + what);
  }
  svr->WidenBacklog(common::platform::MaxListenBacklog());
  std::string shown =
      anyHost ? "[::]" : (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  std::string addr = shown + ":" + std::to_string(bound);

  m.svr = std::move(svr);
  m.served = true;
  GatedServer* s = m.svr.get();
  m.serveTask = std::jthread([self, s] {
    // Blocks for as long as the server runs. Its return is worth a log line only when Stop() has
    // not asked for it.
    if (!s->listen_after_bind() && !self->stopping) {
      common::Logf("[Web] server error: %s", "listener failed");
    }
  });
  // Stop() must not run before the listener is up, or it would miss it.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!s->is_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m.statusTask = std::jthread([self] { self->statusLoop(); });
  return addr;
}

void WebServer::Stop() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.lifeMu);
  if (m.stopped) return;
  m.stopped = true;
  // Closed before `kick`: closing `kick` wakes the status task, which must then find stopQ closed
  // and leave instead of going round again.
  m.stopQ.Close();
  m.kick.Close();
  if (m.statusTask.joinable()) m.statusTask.join();
  // Set before the server is told to stop, so that open event streams end at their next step,
  // within about one 100 ms slice when idle, and the serving task does not log an error.
  m.stopping = true;
  if (m.svr) {
    m.svr->stop();
    // The listener is joined first, so no new connection is being accepted while the remaining
    // ones get their 2 s to finish.
    if (m.serveTask.joinable()) m.serveTask.join();
    m.svr->StopAll(std::chrono::seconds(2));
  }
}

}  // namespace vantor
