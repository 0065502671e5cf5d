// web_conn.h: the viewer's connections in front of the HTTP library.
//
// The library gives every accepted connection a worker thread of its own and
// restarts its read time-out with every header line, so a few slow clients
// could hold every worker. Here one gate thread holds every connection while
// its request head arrives, within one deadline for the whole head (and for
// the idle wait before it on a kept-alive connection); only a complete head
// takes a worker, and one client address never has more than a few plain
// requests in work at once (its further requests wait at the gate). Long-lived
// requests (the event streams) are capped by their route instead.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace vantor {

struct ConnLimits {
  // The whole request head, counted from the accept or from the end of the
  // connection's previous reply.
  std::chrono::milliseconds headDeadline{10000};
  // A request body: the longest wait for its next bytes.
  std::chrono::milliseconds readTimeout{10000};
  // A reply: the longest wait for the client to take more bytes.
  std::chrono::milliseconds writeTimeout{10000};
  int workers = 48;
  // Plain (not long-lived) requests of one client address in work at once.
  int perClientWorkers = 8;
  int maxConnections = 512;
  int perClientConnections = 128;
  size_t maxHead = 16384;
};

// The connection of the request being served on this thread; nullptr
// outside a request.
struct RequestConn {
  int fd = -1;
  // The reply is the connection's last one (e.g. its body was not read).
  bool closeAfter = false;
};
RequestConn* CurrentRequestConn();

class GatedServer : public httplib::Server {
 public:
  // isLongLived tells, by path, which requests hold their worker for long.
  GatedServer(ConnLimits limits, std::function<bool(std::string_view path)> isLongLived);
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // After stop(): closes the waiting connections, gives requests in work up
  // to `grace`, then shuts their sockets so they end, and joins the workers.
  void StopAll(std::chrono::milliseconds grace);
  // After binding: the library listens with a backlog of 5, which drops the
  // connections of a browser's burst; Linux takes a second listen() as the
  // new backlog.
  void WidenBacklog(int backlog);

 private:
  // The library's accept loop hands every connection here, on its own thread.
  bool process_and_close_socket(socket_t sock) override;
  bool serveOne(httplib::Stream& strm, bool closeConnection, bool& connectionClosed);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
