// web_server.h: the browser viewer's HTTP server. Serves the viewer page, the
// status / scene / points snapshots, the command route, PCD upload and
// download, and one Server-Sent Events stream per open viewer. A status task
// pushes the live status to the viewers when the document changed (kick) or
// at least every 2 s.
//
// The server never touches the scene itself: start-up hands it a WebBackend
// whose slots call the scene document. Kick() and OnCamera() are the two
// callbacks the document calls after releasing its lock; both never block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/bounded_queue.h"
#include "libcommon/error.h"
#include "vantor/scene/geom.h"
#include "vantor/scene/pcd.h"

namespace vantor {

// What the routes need of the scene document. Every slot may be called from
// any HTTP request task; none is called with the server's own lock held.
// An empty slot answers as an empty scene would (or 500 for uploads).
struct WebBackend {
  // StatusSnapshot as JSON, keys in order; "hub" and "viewers" are overwritten here.
  std::function<nlohmann::ordered_json()> statusJson;
  // SceneSnapshot as JSON.
  std::function<nlohmann::ordered_json()> sceneJson;
  // PointsBinary: 8 + 7 * n bytes.
  std::function<std::string()> pointsBinary;
  // Versions().points: the payload is built once per value and shared by
  // every request until it changes. Empty: built for every request.
  std::function<uint64_t()> pointsVersion;
  // Versions().status: the status counter.
  std::function<uint64_t()> statusVersion;
  // ExecCommand: one text command, its reply text.
  std::function<std::string(const std::string&)> execCommand;
  // FormatScanDiag.
  std::function<std::string()> formatScanDiag;
  // WritePCD: the whole cloud into the sink, binary or ASCII.
  std::function<common::Status(const ByteSink&, bool binary)> writePcd;
  // Clear of the document.
  std::function<void()> clear;
  // LoadPoints: stores the points and runs the truck-bed analysis.
  std::function<void(const std::vector<Point3D>&, const std::string& source)> loadPoints;
  // Info of the hub adapter as {"connected","addr","lineNo","rxBytes"}; may be empty.
  std::function<nlohmann::ordered_json()> hubInfo;
};

// Periods and limits; the defaults are the program's, tests shorten them.
struct WebServerOptions {
  std::chrono::milliseconds statusTick{200};
  std::chrono::milliseconds statusForceEvery{2000};
  std::chrono::milliseconds pingEvery{15000};
  // The whole request head must arrive within this.
  std::chrono::milliseconds readHeaderTimeout{10000};
  // A request body's longest pause, and the longest a client may leave a
  // reply (or its event stream) untaken before the connection is closed.
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  // Worker threads; every open event stream holds one.
  int workerThreads = 48;
  // Event streams beyond this get 503, so plain requests always find a worker.
  int maxViewers = 32;
  // Plain requests of one client address in work at once; more wait.
  int perClientWorkers = 8;
  int maxConnections = 512;
  int perClientConnections = 128;
  size_t cmdBodyLimit = 4096;
  size_t clientLogBodyLimit = 2048;
  size_t uploadBodyLimit = size_t{512} << 20;
  // Folders tried, relative to the working directory, before the embedded copy.
  std::vector<std::string> staticRootCandidates{"web", "../vantor/web"};
};

class WebServer {
 public:
  explicit WebServer(WebBackend backend, WebServerOptions options = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The document's OnChange: marks a change for the status task. Never blocks.
  void Kick();
  // The document's OnCamera: the camera command text to every viewer.
  void OnCamera(const std::string& text);

  // Opens the listener ("host:port", "[v6]:port" or ":port") and starts the
  // status task and the serving task. Returns the bound address as
  // "host:port". On failure nothing is started.
  common::Result<std::string> Serve(const std::string& listenAddr);
  // Ends the status task, then shuts the server down: open event streams end
  // at once, requests in flight are given up to 2 s. Safe to call twice.
  void Stop();

  // Number of open event streams.
  int viewers() const;
  // One event to every viewer; a viewer whose queue is full misses it.
  void broadcast(const std::string& event, const std::string& data);
  // The status snapshot with "hub" and "viewers" filled in.
  nlohmann::ordered_json status() const;

  // Where static files come from: a folder path, or empty for the embedded copy.
  std::string staticRoot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The embedded browser application: file path under "web/" (e.g.
// "index.html", "vendor/three.module.min.js") to its bytes; nullptr when absent.
const std::string* EmbeddedWebFile(const std::string& path);

}  // namespace vantor
