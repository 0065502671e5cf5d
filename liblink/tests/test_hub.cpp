/*
 * Runs a loopback TCP server on background threads for tests of the link client, next to a
 * listener with a stuffed queue and a log recorder. One thread accepts connections and starts a
 * reader for each; readers append bytes to their connection's buffer under one shared mutex and
 * signal one condition variable, on which the Wait methods sleep. Connections are addressed by
 * index in order of acceptance and stay in the list, so an index remains valid after its client
 * hangs up. Close joins the threads before it closes the descriptors they poll.
 */
#include "liblink/tests/test_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "libcommon/logger.h"

namespace liblink::testing {
namespace {

int listenLoopback(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets a hub bind a fixed port again while connections of an earlier one still
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With port 0 the kernel picks the number at bind, so it has to be read back from the socket.
int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Only text ended by an LF counts: "ab\ncd" gives just "ab", and "cd" waits for more bytes. A CR
// before the LF stays in the line.
std::vector<std::string> splitLines(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf = data.find('\n'); lf != std::string::npos; lf = data.find('\n', start)) {
    out.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

}  // namespace

TestHub::TestHub(int port) {
  listen_fd_ = listenLoopback(port, 16);
  if (listen_fd_ < 0) return;
  port_ = boundPort(listen_fd_);
  threads_.emplace_back([this] { acceptLoop(); });
}

TestHub::~TestHub() {
  Close();
  for (auto& t : threads_) t.join();
}

void TestHub::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
    }
    // The 20 ms limit bounds how long Close waits, since nothing wakes a thread sitting in poll
    // when stopping_ is set.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    std::lock_guard<std::mutex> lk(mu_);
    // Close may have taken the thread list since the check above. A connection arriving this late
    // is dropped, or its reader would escape the join in Close.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(c);
    threads_.emplace_back([this, c] { readLoop(c); });
    cv_.notify_all();
  }
}

void TestHub::readLoop(std::shared_ptr<Conn> c) {
  char buf[4096];
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (stopping_) return;
      // Unread bytes stay in the socket buffers until flow control holds the client back. The wait
      // is bounded because PauseReading sends no signal.
      if (paused_) {
        cv_.wait_for(lk, std::chrono::milliseconds(20));
        continue;
      }
    }
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> lk(mu_);
    // Zero is an orderly end and a negative value an error; both mark the connection closed. The
    // descriptor stays open until Close, so the kernel cannot give its number to another socket
    // meanwhile.
    if (n <= 0) {
      c->closed = true;
      cv_.notify_all();
      return;
    }
    c->received.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool TestHub::WaitForClients(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conns_.size() >= count; });
}

std::optional<std::vector<std::string>> TestHub::WaitForLines(size_t conn, size_t n,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  std::vector<std::string> lines;
  // A connection not accepted yet just keeps the wait going. The whole buffer is split again at
  // each wake-up, and surplus lines are cut off below.
  bool got = cv_.wait_for(lk, timeout, [&] {
    if (conn >= conns_.size()) return false;
    lines = splitLines(conns_[conn]->received);
    return lines.size() >= n;
  });
  if (!got) return std::nullopt;
  lines.resize(n);
  return lines;
}

bool TestHub::WaitForClientClosed(size_t conn, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return conn < conns_.size() && conns_[conn]->closed; });
}

std::string TestHub::Received(size_t conn) {
  std::lock_guard<std::mutex> lk(mu_);
  return conn < conns_.size() ? conns_[conn]->received : std::string();
}

bool TestHub::SendTo(size_t conn, std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (conn >= conns_.size()) return false;
    fd = conns_[conn]->fd;
  }
  // The mutex is released by now, so a send that blocks on a slow client does not hold up the
  // readers. One send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a
  // vanished client into an error return instead of SIGPIPE.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TestHub::PauseReading(bool paused) {
  std::lock_guard<std::mutex> lk(mu_);
  paused_ = paused;
}

void TestHub::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Taking the threads out lets them be joined without the mutex. They need it to see stopping_,
    // so joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& c : conns_) {
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    c->closed = true;
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  cv_.notify_all();
}

Blackhole::Blackhole() {
  listen_fd_ = listenLoopback(0, 0);
  if (listen_fd_ < 0) return;
  port_ = boundPort(listen_fd_);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Fill the accept queue until a dial no longer completes.
  for (int i = 0; i < 16 && !ok_; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    fillers_.push_back(fd);
    // A dial that completes, at once or within 200 ms, has used up a place in the queue, so the
    // next one is tried. The first that times out proves the queue full; without one in 16 tries
    // ok() stays false.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) ok_ = true;
  }
}

Blackhole::~Blackhole() {
  // The fillers had to stay open until now to keep their places in the queue.
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

LogCapture::LogCapture() {
  common::Logger::Get().SetSink([this](const std::string& line) {
    // Keep the text behind the date and time.
    size_t time_end = line.find(' ', line.find(' ') + 1);
    // The second space ends the time stamp: "D T link up" is kept as "link up". A line with fewer
    // than two spaces is kept whole.
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(time_end == std::string::npos ? line : line.substr(time_end + 1));
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The sink captured this object, so it is removed before the members go.
  common::Logger::Get().SetSink({});
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout, size_t count) {
  std::unique_lock<std::mutex> lk(mu_);
  // Lines captured before the call count too, so the wait can succeed at once.
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
             return l.find(needle) != std::string::npos;
           })) >= count;
  });
}

size_t LogCapture::Count(std::string_view needle) {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
    return l.find(needle) != std::string::npos;
  }));
}

size_t LogCapture::CountExact(std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l == text; }));
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

}  // namespace liblink::testing
