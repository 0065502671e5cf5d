#include "liblink/link_client.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libcommon/bounded_queue.h"
#include "libcommon/error.h"
#include "libcommon/logger.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"
#include "liblink/hub_envelope.h"
#include "liblink/line_splitter.h"

namespace liblink {
namespace {

// How often an idle writer looks at its session's end signal: the send queue
// outlives sessions, so the writer cannot be woken through it.
constexpr std::chrono::milliseconds kWriterPoll{50};
constexpr size_t kReadBuffer = 4096;

namespace platform = common::platform;

struct StopRequest {};

// Writes all of `data`; a reset peer is an error, not SIGPIPE.
common::Status sendAll(int fd, std::string_view data) {
  const platform::IoResult r = platform::SendAll(fd, data);
  if (!r.done()) return r.error.ToError("write");
  return common::OkStatus();
}

std::optional<uint16_t> parsePort(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view text = addr.substr(colon + 1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// One connection's shared state: the reader raises `ended` for the writer.
struct Session {
  explicit Session(int f) : fd(f) {}
  const int fd;
  std::atomic<bool> ended{false};
};

}  // namespace

struct Link::Impl {
  explicit Impl(LinkOptions o) : opts(o) {}

  const LinkOptions opts;
  common::BoundedQueue<std::string> send_q{kSendQueueCapacity};
  common::BoundedQueue<StopRequest> stop_q{2};

  std::mutex mu;                        // guards conn_fd and dial_io
  int conn_fd = -1;                     // the live connection
  asio::io_context* dial_io = nullptr;  // the dial in progress, for Stop to cut short
  // Mirrors "a connection is stored", readable without the lock so that
  // callers never wait behind a dial.
  std::atomic<bool> connected{false};
  // The head line a writer took from the queue after its session had ended;
  // the next session sends it first. Sessions run one after another, so only
  // the current writer touches it.
  std::optional<std::string> carried;

  void turn(const std::string& addr, uint32_t relay_id, uint32_t mask, const LineCallback& on_line);
  std::optional<int> dial(const std::string& addr, const std::vector<asio::ip::address>& ips);
  void runSession(int fd, uint32_t relay_id, uint32_t mask, const LineCallback& on_line);
  void writeLoop(Session& s, uint32_t relay_id, uint32_t mask);
  void readLoop(Session& s, const LineCallback& on_line);
};

Link::Link(LinkOptions opts) : impl_(std::make_unique<Impl>(opts)) {}
Link::~Link() = default;

void Link::Start(const std::string& addr, uint32_t relay_id, uint32_t mask, LineCallback on_line) {
  for (;;) {
    if (impl_->stop_q.TryPop()) return;
    // The pause comes before every attempt; a stop request cuts it short.
    if (impl_->stop_q.Pop(impl_->opts.pause)) return;
    impl_->turn(addr, relay_id, mask, on_line);
  }
}

void Link::Stop() {
  // Two waiting requests already end the loop; a third needs no room.
  impl_->stop_q.TryPush(StopRequest{});
  std::vector<std::string> notes;  // logged after the lock is released
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->dial_io != nullptr) impl_->dial_io->stop();
    if (impl_->conn_fd >= 0) {
      int fd = impl_->conn_fd;
      notes.push_back("force stopping server connect.");
      // Shutting the socket down wakes the blocked reader and writer at once;
      // the loop closes it after both have ended, and linger 0 makes that a reset.
      if (auto err = platform::Shutdown(fd)) notes.push_back("------" + err->Text());
      if (auto err = platform::SetResetOnClose(fd)) {
        notes.push_back("-----error setting linger:" + err->Text());
      }
    }
  }
  for (const std::string& n : notes) common::Logf("%s", n.c_str());
}

void Link::Send(std::string_view line) {
  if (!impl_->send_q.TryPush(std::string(line))) common::Logf("Server write chan is FULL");
}

bool Link::IsConnected() const {
  return impl_->connected.load();
}

void Link::Impl::turn(const std::string& addr, uint32_t relay_id, uint32_t mask,
                      const LineCallback& on_line) {
  std::string host = addr.substr(0, addr.find(':'));
  std::vector<asio::ip::address> ips;
  {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto results = resolver.resolve(host, "", ec);
    if (ec) {
      common::Logf("---------------ERR lookup %s", host.c_str());
      return;
    }
    for (const auto& r : results) ips.push_back(r.endpoint().address());
  }
  if (ips.empty()) {
    common::Logf("---------------ERR lookup no ip");
    return;
  }
  common::Logf("resolved %s=%s", host.c_str(), ips.front().to_string().c_str());
  common::Logf("Connecting %s", addr.c_str());

  std::optional<int> fd = dial(addr, ips);
  if (!fd) {
    common::Logf("---------------ERR connect to %s", addr.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (stop_q.Size() > 0) {  // stopped while the dial completed
      (void)platform::Close(*fd);
      return;
    }
    conn_fd = *fd;
    connected.store(true);
  }
  runSession(*fd, relay_id, mask, on_line);
}

// Dials every looked-up address in turn with one time-out for all; nullopt
// on failure, time-out or Stop.
std::optional<int> Link::Impl::dial(const std::string& addr,
                                    const std::vector<asio::ip::address>& ips) {
  std::optional<uint16_t> port = parsePort(addr);
  if (!port) return std::nullopt;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& ip : ips) endpoints.emplace_back(ip, *port);

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::steady_timer timer(io);
  bool finished = false;
  std::error_code result;
  asio::async_connect(sock, endpoints,
                      [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
                        finished = true;
                        result = ec;
                        timer.cancel();
                      });
  timer.expires_after(opts.dial_timeout);
  timer.async_wait([&](const std::error_code& ec) {
    if (!ec && !finished) {
      std::error_code ignored;
      sock.close(ignored);  // ends the connect with operation_aborted
    }
  });
  {
    std::lock_guard<std::mutex> lk(mu);
    if (stop_q.Size() > 0) return std::nullopt;
    dial_io = &io;
  }
  io.run();
  {
    std::lock_guard<std::mutex> lk(mu);
    dial_io = nullptr;
  }
  if (!finished || result) return std::nullopt;

  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  int fd = sock.release(ec);
  if (ec) return std::nullopt;
  // Blocking from here on: the reader and writer are plain threads.
  (void)platform::SetNonBlocking(fd, false);
  return fd;
}

void Link::Impl::runSession(int fd, uint32_t relay_id, uint32_t mask, const LineCallback& on_line) {
  common::Logf("server connected");
  Session s(fd);
  {
    std::jthread writer([&] { writeLoop(s, relay_id, mask); });
    std::jthread reader([&] { readLoop(s, on_line); });
  }  // both joined here
  {
    std::lock_guard<std::mutex> lk(mu);
    conn_fd = -1;
    connected.store(false);
  }
  if (auto err = platform::Close(fd)) common::Logf("----------%s", err->Text().c_str());
  common::Logf("server disconnected");
}

void Link::Impl::writeLoop(Session& s, uint32_t relay_id, uint32_t mask) {
  common::Logf("server write started");
  common::Status st = sendAll(s.fd, RegistrationLine(relay_id, mask));
  if (st.ok() && carried) {
    st = sendAll(s.fd, *carried);
    carried.reset();
  }
  while (st.ok() && !s.ended.load()) {
    std::optional<std::string> line = send_q.Pop(kWriterPoll);
    if (!line) continue;
    // The idle wait does not see the end signal: a line taken after it was
    // raised belongs to the next connection, ahead of the queue.
    if (s.ended.load()) {
      carried = std::move(line);
      break;
    }
    st = sendAll(s.fd, *line);  // a line taken here is lost if this fails
  }
  if (!st.ok()) {
    common::Logf("ERROR: %s", st.error().Message().c_str());
    (void)platform::Shutdown(s.fd);  // brings the reader down
  }
  common::Logf("server write stopped.");
}

void Link::Impl::readLoop(Session& s, const LineCallback& on_line) {
  common::Logf("server read started");
  LineSplitter splitter(opts.max_line);
  auto deliver = [&](const std::string& line) {
    try {
      on_line(line);
    } catch (const std::exception& e) {
      common::Logf("line callback onLine failed: %s", e.what());
    } catch (...) {
      common::Logf("line callback onLine failed");
    }
  };
  auto drop = [&](size_t) {
    common::Logf("ERROR received line is longer than %zu bytes, dropped.", opts.max_line);
  };
  char buf[kReadBuffer];
  for (;;) {
    const platform::IoResult n = platform::Receive(s.fd, buf, sizeof buf);
    if (n.state == platform::IoState::kInterrupted) continue;
    if (!n.done() || n.count == 0) break;  // closed by the peer, by Stop or by the writer
    splitter.Feed(std::string_view(buf, n.count), deliver, drop);
  }
  s.ended.store(true);  // an unfinished line is dropped with the session
  common::Logf("server read stopped.");
}

Link& ProcessLink() {
  // Never destroyed: the loop may still run on a caller's thread at exit.
  static Link* process_link = new Link();
  return *process_link;
}

void Start(const std::string& addr, uint32_t relay_id, uint32_t mask, LineCallback on_line) {
  ProcessLink().Start(addr, relay_id, mask, std::move(on_line));
}
void Stop() {
  ProcessLink().Stop();
}
void Send(std::string_view line) {
  ProcessLink().Send(line);
}
bool IsConnected() {
  return ProcessLink().IsConnected();
}

}  // namespace liblink
