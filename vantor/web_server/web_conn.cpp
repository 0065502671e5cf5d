// web_conn.cpp: the head gate, the per-client worker cap and the worker pool.
#include "vantor/web_server/web_conn.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libcommon/platform/event_poll.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"

namespace vantor {
namespace {

using Clock = std::chrono::steady_clock;
namespace platform = common::platform;
using platform::IoResult;
using platform::IoState;

thread_local RequestConn* tRequest = nullptr;

constexpr size_t kReadAhead = 16384;

struct Conn {
  int fd = -1;
  std::string ip;
  int port = 0;
  // Bytes read ahead and not yet taken by the library: the head the gate
  // read, and whatever followed it in the same reads.
  std::string buf;
  size_t pos = 0;
  Clock::time_point deadline;
  bool longLived = false;
};

// The peer as text; an IPv4 client of a dual-stack socket shows as IPv4.
void PeerOf(int fd, std::string& ip, int& port) {
  ip = "?";
  port = 0;
  if (std::optional<platform::Endpoint> e = platform::PeerEndpoint(fd)) {
    ip = e->ip;
    port = e->port;
  }
}

enum class Want { kRead, kWrite };

// Waits for the socket until `end`; false on time-out or a broken socket.
bool WaitUntil(int fd, Want want, Clock::time_point end) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    platform::PollFd p;
    p.fd = fd;
    p.wantRead = want == Want::kRead;
    p.wantWrite = want == Want::kWrite;
    IoResult r = platform::Poll({&p, 1}, left.count() < 0 ? std::chrono::milliseconds(0) : left);
    if (r.state == IoState::kInterrupted) continue;
    if (!r.done() || r.count == 0) return false;
    if (p.invalid) return false;
    if (want == Want::kWrite && (p.error || p.hangup)) return false;
    return true;
  }
}

// What a non-blocking call that moved bytes gives the library: the count,
// or -1 on a failure.
ssize_t Moved(const IoResult& r) {
  return r.done() ? static_cast<ssize_t>(r.count) : -1;
}

// The library's view of one gated connection: reads come from the gate's
// read-ahead first, and every wait is bounded.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ConnLimits& l) : c_(c), l_(l) {}

  bool is_readable() const override {
    return c_.pos < c_.buf.size() || WaitUntil(c_.fd, Want::kRead, Clock::now() + l_.readTimeout);
  }
  bool is_writable() const override {
    return WaitUntil(c_.fd, Want::kWrite, Clock::now() + l_.writeTimeout);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.pos >= c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
      if (size >= kReadAhead) return recvWait(ptr, size);
      char tmp[kReadAhead];
      ssize_t n = recvWait(tmp, sizeof tmp);
      if (n <= 0) return n;
      c_.buf.assign(tmp, static_cast<size_t>(n));
    }
    size_t n = std::min(size, c_.buf.size() - c_.pos);
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    const auto end = Clock::now() + l_.writeTimeout;
    while (true) {
      IoResult r = platform::Send(c_.fd, {ptr, size}, platform::SendMode::kDontWait);
      if (r.state == IoState::kInterrupted) continue;
      if (r.state != IoState::kWouldBlock) return Moved(r);
      if (!WaitUntil(c_.fd, Want::kWrite, end)) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ip;
    port = c_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
    if (std::optional<platform::Endpoint> e = platform::LocalEndpoint(c_.fd)) {
      ip = e->ip;
      port = e->port;
    }
  }
  socket_t socket() const override { return c_.fd; }

 private:
  ssize_t recvWait(char* ptr, size_t size) {
    const auto end = Clock::now() + l_.readTimeout;
    while (true) {
      IoResult r = platform::Receive(c_.fd, ptr, size, platform::ReceiveMode::kDontWait);
      if (r.state == IoState::kInterrupted) continue;
      if (r.state != IoState::kWouldBlock) return Moved(r);
      if (!WaitUntil(c_.fd, Want::kRead, end)) return -1;
    }
  }

  Conn& c_;
  const ConnLimits& l_;
};

// One canned request, read from memory; the reply is thrown away.
class PrimeStream : public httplib::Stream {
 public:
  explicit PrimeStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return -1; }

 private:
  std::string_view in_;
};

// Runs the accept loop's hand-over inline: it only registers the socket.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Where the head ends, or npos. Leading empty lines are allowed before it.
size_t HeadEnd(const std::string& b, size_t from) {
  while (from + 1 < b.size() && b[from] == '\r' && b[from + 1] == '\n') from += 2;
  size_t crlf = b.find("\r\n\r\n", from);
  size_t lf = b.find("\n\n", from);
  size_t end = std::string::npos;
  if (crlf != std::string::npos) end = crlf + 4;
  if (lf != std::string::npos) end = std::min(end, lf + 2);
  return end;
}

std::string_view RequestPath(const std::string& b, size_t from) {
  while (from + 1 < b.size() && b[from] == '\r' && b[from + 1] == '\n') from += 2;
  size_t sp = b.find(' ', from);
  if (sp == std::string::npos) return {};
  size_t end = b.find_first_of(" ?#\r\n", sp + 1);
  if (end == std::string::npos) return {};
  return std::string_view(b).substr(sp + 1, end - sp - 1);
}

}  // namespace

RequestConn* CurrentRequestConn() {
  return tRequest;
}

struct GatedServer::Impl {
  GatedServer* owner = nullptr;
  ConnLimits lim;
  std::function<bool(std::string_view)> isLongLived;

  // The gated connections' readiness, and the stop's wake-up of the gate;
  // empty when the system gave no set (then no connection is kept).
  std::optional<platform::EventPoll> poll;

  struct Client {
    int conns = 0;
    int inWork = 0;
    std::deque<std::shared_ptr<Conn>> waiting;  // complete heads over the cap
  };

  std::mutex mu;  // everything below
  std::condition_variable workCv;
  std::condition_variable idleCv;
  std::condition_variable gateCv;  // the gate without a set waits for the stop
  bool stopping = false;
  int total = 0;
  std::unordered_map<int, std::shared_ptr<Conn>> gated;  // in the epoll set
  std::unordered_map<std::string, Client> clients;
  std::deque<std::shared_ptr<Conn>> work;
  std::set<std::shared_ptr<Conn>> active;

  std::thread gate;
  std::vector<std::thread> workers;
  bool joined = false;

  // ---- under mu -----------------------------------------------------------

  void closeLocked(const std::shared_ptr<Conn>& c) {
    (void)platform::Close(c->fd);
    --total;
    auto it = clients.find(c->ip);
    if (it != clients.end() && --it->second.conns <= 0 && it->second.inWork <= 0 &&
        it->second.waiting.empty()) {
      clients.erase(it);
    }
  }

  // A complete head: to a worker, or in line behind the client's others.
  void dispatchLocked(const std::shared_ptr<Conn>& c) {
    c->longLived = isLongLived(RequestPath(c->buf, c->pos));
    Client& cl = clients[c->ip];
    if (!c->longLived) {
      if (cl.inWork >= lim.perClientWorkers) {
        cl.waiting.push_back(c);
        return;
      }
      ++cl.inWork;
    }
    work.push_back(c);
    workCv.notify_one();
  }

  void gateLocked(const std::shared_ptr<Conn>& c) {
    c->deadline = Clock::now() + lim.headDeadline;
    if (HeadEnd(c->buf, c->pos) != std::string::npos) return dispatchLocked(c);
    gated[c->fd] = c;
    if (!poll || poll->Add(c->fd, platform::Interest::kRead)) {
      gated.erase(c->fd);
      closeLocked(c);
    }
  }

  void ungateLocked(const std::shared_ptr<Conn>& c) {
    if (poll) (void)poll->Remove(c->fd);
    gated.erase(c->fd);
  }

  // ---- threads ------------------------------------------------------------

  void add(int fd) {
    (void)platform::SetNonBlocking(fd, true);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    PeerOf(fd, c->ip, c->port);
    std::lock_guard<std::mutex> lk(mu);
    Client& cl = clients[c->ip];
    if (stopping || total >= lim.maxConnections || cl.conns >= lim.perClientConnections) {
      (void)platform::Close(fd);
      if (cl.conns == 0 && cl.inWork == 0 && cl.waiting.empty()) clients.erase(c->ip);
      return;
    }
    ++cl.conns;
    ++total;
    gateLocked(c);
  }

  // Reads what arrived; true when the connection is still worth keeping.
  static bool readHead(Conn& c, size_t maxHead, bool& complete) {
    complete = false;
    char tmp[4096];
    while (true) {
      IoResult r = platform::Receive(c.fd, tmp, sizeof tmp, platform::ReceiveMode::kDontWait);
      if (r.state == IoState::kInterrupted) continue;
      if (r.state == IoState::kWouldBlock) break;
      if (!r.done() || r.count == 0) return false;
      c.buf.append(tmp, r.count);
      if (HeadEnd(c.buf, c.pos) != std::string::npos) {
        complete = true;
        return true;
      }
      if (c.buf.size() - c.pos > maxHead) {
        static const char k431[] =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n";
        (void)platform::Send(c.fd, {k431, sizeof k431 - 1}, platform::SendMode::kDontWait);
        return false;
      }
    }
    return true;
  }

  void gateLoop() {
    if (!poll) {
      std::unique_lock<std::mutex> lk(mu);
      gateCv.wait(lk, [&] { return stopping; });
      return;
    }
    platform::ReadyFd evs[64];
    while (true) {
      platform::PollWait w = poll->Wait(evs, std::chrono::milliseconds(50));
      std::vector<std::shared_ptr<Conn>> ready;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) break;
        for (size_t i = 0; i < w.ready; ++i) {
          auto it = gated.find(evs[i].fd);
          if (it != gated.end()) ready.push_back(it->second);
        }
      }
      // Only this thread touches a gated connection, so it reads unlocked.
      for (auto& c : ready) {
        bool complete = false;
        bool keep = readHead(*c, lim.maxHead, complete);
        std::lock_guard<std::mutex> lk(mu);
        if (!keep || complete) ungateLocked(c);
        if (!keep) {
          closeLocked(c);
        } else if (complete) {
          dispatchLocked(c);
        }
      }
      std::lock_guard<std::mutex> lk(mu);
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Conn>> late;
      for (auto& [fd, c] : gated) {
        if (now >= c->deadline) late.push_back(c);
      }
      for (auto& c : late) {
        if (c->buf.size() > c->pos) {
          static const char k408[] =
              "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          (void)platform::Send(c->fd, {k408, sizeof k408 - 1}, platform::SendMode::kDontWait);
        }
        ungateLocked(c);
        closeLocked(c);
      }
    }
  }

  void workerLoop() {
    while (true) {
      std::shared_ptr<Conn> c;
      {
        std::unique_lock<std::mutex> lk(mu);
        workCv.wait(lk, [&] { return stopping || !work.empty(); });
        if (work.empty()) return;
        c = work.front();
        work.pop_front();
        active.insert(c);
      }
      RequestConn rc;
      rc.fd = c->fd;
      bool closed = false;
      bool ok = false;
      {
        ConnStream strm(*c, lim);
        tRequest = &rc;
        try {
          ok = owner->serveOne(strm, false, closed);
        } catch (...) {
          ok = false;
        }
        tRequest = nullptr;
      }
      std::lock_guard<std::mutex> lk(mu);
      active.erase(c);
      if (!c->longLived) {
        Client& cl = clients[c->ip];
        --cl.inWork;
        if (!cl.waiting.empty() && !stopping) {
          auto next = cl.waiting.front();
          cl.waiting.pop_front();
          ++cl.inWork;
          work.push_back(next);
          workCv.notify_one();
        }
      }
      if (ok && !closed && !rc.closeAfter && !c->longLived && !stopping) {
        gateLocked(c);
      } else {
        closeLocked(c);
      }
      if (active.empty()) idleCv.notify_all();
    }
  }
};

GatedServer::GatedServer(ConnLimits limits, std::function<bool(std::string_view)> isLongLived)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.owner = this;
  m.lim = limits;
  m.isLongLived = std::move(isLongLived);
  if (common::Result<platform::EventPoll> p = platform::EventPoll::Open()) {
    m.poll.emplace(std::move(p).value());
  }
  new_task_queue = [] { return new InlineQueue; };
  // The library builds its request parser's tables (the method names, the
  // Range pattern) as function statics on first use. One request parsed here,
  // before any worker exists and with no route yet, builds them, so the
  // workers only ever read them. The guarded first use is sound as it is, but
  // the library is not built with the thread checker, which cannot see that
  // guard and reports two workers' first requests as a race on the tables.
  {
    PrimeStream prime("GET / HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-0\r\n\r\n");
    bool closed = false;
    serveOne(prime, true, closed);
  }
  m.gate = std::thread([&m] { m.gateLoop(); });
  for (int i = 0; i < std::max(1, m.lim.workers); ++i) {
    m.workers.emplace_back([&m] { m.workerLoop(); });
  }
}

GatedServer::~GatedServer() {
  StopAll(std::chrono::milliseconds(0));
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  impl_->add(sock);
  return true;
}

bool GatedServer::serveOne(httplib::Stream& strm, bool closeConnection, bool& connectionClosed) {
  return process_request(strm, closeConnection, connectionClosed, nullptr);
}

void GatedServer::WidenBacklog(int backlog) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) (void)platform::SetListenBacklog(s, backlog);
}

void GatedServer::StopAll(std::chrono::milliseconds grace) {
  Impl& m = *impl_;
  {
    std::unique_lock<std::mutex> lk(m.mu);
    if (m.joined) return;
    m.joined = true;
    m.stopping = true;
    if (m.poll) (void)m.poll->Wake();
    m.gateCv.notify_all();
  }
  if (m.gate.joinable()) m.gate.join();
  {
    std::unique_lock<std::mutex> lk(m.mu);
    for (auto& [fd, c] : m.gated) {
      if (m.poll) (void)m.poll->Remove(fd);
      (void)platform::Close(fd);
    }
    m.gated.clear();
    for (auto& c : m.work) (void)platform::Close(c->fd);
    m.work.clear();
    for (auto& [ip, cl] : m.clients) {
      for (auto& c : cl.waiting) (void)platform::Close(c->fd);
      cl.waiting.clear();
    }
    m.idleCv.wait_for(lk, grace, [&] { return m.active.empty(); });
    // What still runs is stuck on its socket: wake it with an error.
    for (auto& c : m.active) (void)platform::Shutdown(c->fd, platform::ShutdownHow::kBoth);
    m.workCv.notify_all();
  }
  for (auto& t : m.workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace vantor
