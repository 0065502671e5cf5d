#include "corvex/client.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <span>
#include <vector>

#include "corvex/event_loops.h"

namespace corvex {
namespace {

// Chunks gathered into one socket write (one sendmsg), in order.
constexpr size_t kWriteBatch = 64;

}  // namespace

struct Client::Io {
  explicit Io(asio::io_context& ctx) : socket(ctx) {}
  asio::ip::tcp::socket socket;
  std::vector<Events::Read> reads;       // the reader's turn
  std::vector<Chunk> batch;              // the chunks of the write in flight
  std::vector<asio::const_buffer> bufs;  // their bytes; bufs[first..] still to go
  size_t first = 0;
  size_t batch_bytes = 0;
  bool ended = false;  // the writer has ended
};

Client::Client(std::shared_ptr<ClientIds> ids, uint32_t id, EventLoop& loop, std::string remote,
               Events& events)
    : ids_(std::move(ids)),
      id_(id),
      remote_(std::move(remote)),
      loop_(loop),
      events_(events),
      io_(std::make_unique<Io>(loop.context())) {
  loop_.connections().fetch_add(1, std::memory_order_relaxed);
}

Client::~Client() {
  loop_.connections().fetch_sub(1, std::memory_order_relaxed);
  if (ids_) ids_->Release(id_);
}

common::Result<std::shared_ptr<Client>> Client::Create(std::shared_ptr<ClientIds> ids, uint32_t id,
                                                       EventLoop& loop, TcpConn conn,
                                                       Events& events) {
  std::shared_ptr<Client> c(new Client(std::move(ids), id, loop, conn.remote(), events));
  asio::error_code ec;
  c->io_->socket.assign(conn.IsIpv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), conn.fd(), ec);
  if (ec) return common::Error("watch tcp " + conn.remote() + ": " + ec.message());
  conn.Release();  // the socket owns the descriptor now
  // The reader's further reads in a turn must find the socket empty rather
  // than wait on it.
  c->io_->socket.non_blocking(true, ec);
  if (ec) return common::Error("watch tcp " + conn.remote() + ": " + ec.message());
  c->io_->reads.reserve(kReadsPerTurn);
  return c;
}

void Client::SetRegistration(const Registration& reg) {
  mask_.store(reg.mask);
  relay_id_.store(reg.relay_id);
}

void Client::Start() {
  asio::post(loop_.context(), [self = shared_from_this()] {
    self->readNext();
    self->drain();  // the writer was held busy until now
  });
}

void Client::Post(std::function<void()> fn) {
  asio::post(loop_.context(), std::move(fn));
}

void Client::readNext() {
  auto buf = LineFramer::NewReadBuffer();
  char* p = buf.get();
  auto done = [self = shared_from_this(), buf = std::move(buf)](const asio::error_code& ec,
                                                                size_t n) mutable {
    if (ec || n == 0) {
      // The descriptor goes back at once, whatever the manager is busy with.
      self->closeSocket();
      self->events_.OnReceiveEnded(self);
      return;
    }
    self->received(std::move(buf), n);
  };
  io_->socket.async_read_some(asio::buffer(p, kReadSize), std::move(done));
}

void Client::received(std::shared_ptr<char[]> first, size_t n) {
  Io& io = *io_;
  io.reads.clear();
  io.reads.push_back({std::move(first), n});
  // A read that filled its buffer most likely left more behind (a stream
  // that keeps coming); one that did not has emptied the socket.
  bool ended = false;
  while (io.reads.back().n == kReadSize && io.reads.size() < kReadsPerTurn) {
    auto buf = LineFramer::NewReadBuffer();
    asio::error_code ec;
    const size_t got = io.socket.read_some(asio::buffer(buf.get(), kReadSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec || got == 0) {
      ended = true;  // after what came before it is handed on
      break;
    }
    io.reads.push_back({std::move(buf), got});
  }
  for (const auto& r : io.reads) {
    rxcnt_.fetch_add(static_cast<uint32_t>(r.n), std::memory_order_relaxed);
  }
  events_.OnReceived(shared_from_this(), io.reads);
  io.reads.clear();  // the buffers now belong to the chunks made of them
  if (ended) {
    closeSocket();
    events_.OnReceiveEnded(shared_from_this());
    return;
  }
  readNext();
}

Client::PushResult Client::Push(std::span<const Chunk* const> chunks) {
  size_t queued = 0;
  switch (data_.TryPutAll(chunks, &queued)) {
    case ChunkQueue::Put::kQueued:
      if (queued > 0) wakeWriter();
      return PushResult::kQueued;
    case ChunkQueue::Put::kFull:
      if (queued > 0) wakeWriter();
      return PushResult::kFull;
    case ChunkQueue::Put::kClosed:
      break;
  }
  return PushResult::kClosed;
}

bool Client::MarkDropped() {
  return !data_.Closed() && !dropped_.exchange(true);
}

void Client::CloseQueue() {
  data_.Close();
  wakeWriter();
}

void Client::Disconnect() {
  asio::post(loop_.context(), [self = shared_from_this()] {
    asio::error_code ignored;
    if (self->io_->socket.is_open()) {
      self->io_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
  });
}

void Client::wakeWriter() {
  if (!writer_busy_.exchange(true)) {
    loop_.Defer([self = shared_from_this()] { self->drain(); });
  }
}

void Client::drain() {
  Io& io = *io_;
  for (;;) {
    io.batch.clear();
    io.bufs.clear();
    io.first = 0;
    io.batch_bytes = 0;
    const bool ended = data_.TakeSome(kWriteBatch, io.batch);
    for (const Chunk& c : io.batch) {
      io.bufs.emplace_back(c.head().data(), c.head().size());
      if (c.split()) io.bufs.emplace_back(c.second().data(), c.second().size());
      io.batch_bytes += c.size;
    }
    if (!io.batch.empty()) {
      writeSome();
      return;
    }
    if (ended) {
      if (!io.ended) {
        io.ended = true;  // the writer stays busy for good: no more wake-ups
        events_.OnSendEnded(shared_from_this());
        closeSocket();
      }
      return;
    }
    // Idle. A chunk pushed after the last look finds the writer idle and
    // wakes it; one pushed before is seen here.
    writer_busy_.store(false);
    if (data_.Idle()) return;
    if (writer_busy_.exchange(true)) return;  // a wake-up is on its way
  }
}

void Client::writeSome() {
  Io& io = *io_;
  io.socket.async_write_some(
      std::span<const asio::const_buffer>(io.bufs.data() + io.first, io.bufs.size() - io.first),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        Io& io = *self->io_;
        if (!ec) {
          while (io.first < io.bufs.size() && n >= io.bufs[io.first].size()) {
            n -= io.bufs[io.first].size();
            ++io.first;
          }
          if (io.first < io.bufs.size()) {
            io.bufs[io.first] += n;
            self->writeSome();
            return;
          }
        }
        // Done, or failed: a failed write is not the writer's business; the
        // client goes when its reader fails.
        self->txcnt_.fetch_add(static_cast<uint32_t>(io.batch_bytes), std::memory_order_relaxed);
        self->drain();
      });
}

void Client::closeSocket() {
  asio::error_code ignored;
  if (io_->socket.is_open()) io_->socket.close(ignored);
}

}  // namespace corvex
