/*
 * Accepts TCP clients and serves each on a detached thread with blocking calls. acceptLoop hands
 * the socket and a copy of the shared state pointer to the thread, where serveConnection gathers
 * bytes, passes them to handleRequests and writes back the replies. A read or write error ends
 * just that connection, while a failed accept is logged and retried. Listener::bind must have
 * succeeded before acceptLoop runs, as it is what creates the Listener.
 */
#include "plc/modbus_server.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "plc/console.h"
#include "plc/modbus_request.h"

namespace plc {
namespace {

using asio::ip::tcp;

// Room for many pipelined requests; always more than one whole frame.
constexpr size_t kReadBuffer = 4096;

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string headerText(const std::string& peer, const MbapHeader& h) {
  return "[PLC] Invalid Modbus packet header from " + peer +
         ": proto=" + std::to_string(h.protocol) + ", len=" + std::to_string(h.length);
}

// One connection: reads whatever has arrived, answers every whole request in
// it (several per segment, or one split across segments) with one write, and
// ends on close, error or an invalid header.
void serveConnection(tcp::socket sock, const std::string& peer, SharedStatePtr shared) {
  std::vector<uint8_t> in(kReadBuffer);
  std::vector<uint8_t> out;
  out.reserve(kReadBuffer);
  // The first `have` bytes of `in` are received but not yet handled.
  size_t have = 0;
  for (;;) {
    asio::error_code ec;
    // There is always room here: what handleRequests leaves behind is less than one frame, at most
    // 265 of the 4096 bytes.
    size_t n = sock.read_some(asio::buffer(in.data() + have, in.size() - have), ec);
    if (ec) {
      if (ec == asio::error::eof) {
        // Fewer than 7 leftover bytes count as a clean close; a whole header still waiting for its
        // body is an early end.
        if (have < kMbapSize) {
          printOut("[PLC] Client " + peer + " disconnected cleanly.");
        } else {
          printErr("[PLC] Client " + peer + " disconnected: early eof");
        }
      } else {
        printErr("[PLC] Client " + peer + " disconnected: " + ec.message());
      }
      return;
    }
    have += n;

    out.clear();
    BatchResult r = handleRequests(*shared, in.data(), have, out);
    // Sent before the invalid header is looked at, so good requests in front of a bad one still
    // get their answers.
    if (!out.empty()) {
      asio::write(sock, asio::buffer(out), ec);
      if (ec) {
        printErr("[PLC] Client " + peer + " disconnected: " + ec.message());
        return;
      }
    }
    if (r.invalid_header) {
      printErr(headerText(peer, r.bad_header));
      printErr("[PLC] Client " + peer + " disconnected: invalid Modbus packet header");
      return;
    }
    // Moves the unfinished frame to the front. With 20 bytes held and 12 consumed, 8 move; source
    // and target may overlap, hence memmove.
    std::memmove(in.data(), in.data() + r.consumed, have - r.consumed);
    have -= r.consumed;
  }
}

}  // namespace

struct Listener::Impl {
  // Must be declared before the acceptor, which is built from it and has to be destroyed first.
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header sees Impl only as an incomplete type, which unique_ptr cannot
// delete.
Listener::~Listener() = default;

std::unique_ptr<Listener> Listener::bind(uint16_t port, std::string* error) {
  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  // Each step below runs only if the ones before it succeeded, so `error` gets the text of the
  // first failure.
  const tcp::endpoint ep(asio::ip::address_v4::any(), port);
  impl->acceptor.open(ep.protocol(), ec);
  // Lets a restarted simulator take its port while old connections linger.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const {
  asio::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::acceptLoop(SharedStatePtr shared) {
  for (;;) {
    asio::error_code ec;
    tcp::socket sock(impl_->ctx);
    impl_->acceptor.accept(sock, ec);
    if (ec) {
      printErr("[PLC] Connection accept error: " + ec.message());
      // Out of descriptors and the like persist: don't spin on them.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A client may be gone already; its errors are left for the first read in the connection's
    // thread.
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint remote = sock.remote_endpoint(ignored);
    std::string peer = endpointText(remote);
    printOut("[PLC] New Modbus client connected from: " + peer);
    try {
      // The lambda is mutable so that the socket can be moved out of it. The inner try is needed
      // because an exception leaving a thread function ends the whole process.
      std::thread([s = std::move(sock), peer, shared]() mutable {
        try {
          serveConnection(std::move(s), peer, shared);
        } catch (const std::exception& e) {
          printErr("[PLC] Client " + peer + " disconnected: " + e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {
      // No thread could be started: this client is dropped with its socket and the loop goes on.
      printErr("[PLC] Connection accept error: " + std::string(e.what()));
    }
  }
}

}  // namespace plc
