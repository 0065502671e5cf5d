// client.h: one accepted connection of the relay. Shared by the manager
// (which alone puts into `data` and closes it), the connection's reader
// (which sets the registration and counts received bytes) and its writer
// (which sends what `data` holds). The reader and the writer are not threads
// of their own: both run on the connection's event loop, which is also the
// only thread that touches the socket. Lives until the last of them lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvex/chunk.h"
#include "corvex/chunk_queue.h"
#include "corvex/client_ids.h"
#include "corvex/framing.h"
#include "corvex/registration.h"
#include "corvex/tcp_socket.h"
#include "libcommon/error.h"

namespace corvex {

class EventLoop;

inline constexpr size_t kClientQueueSlots = 128;
// Reads taken in one turn while the socket has more: a sender's stream
// reaches its receivers in runs of chunks, one gathered write each, rather
// than a wake-up and a write per read.
inline constexpr size_t kReadsPerTurn = 4;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // What the connection reports, always on its event loop's thread.
  class Events {
   public:
    virtual ~Events() = default;
    // One turn's reads, in the order read, each of n > 0 bytes. The reader
    // reads on once this returns.
    struct Read {
      std::shared_ptr<char[]> buf;
      size_t n = 0;
    };
    virtual void OnReceived(const std::shared_ptr<Client>& c, std::span<Read> reads) = 0;
    // The read failed or the peer closed; the socket is closed already.
    virtual void OnReceiveEnded(const std::shared_ptr<Client>& c) = 0;
    // `data` was closed and everything in it sent (or dropped on a failed
    // write); the socket is closed right after.
    virtual void OnSendEnded(const std::shared_ptr<Client>& c) = 0;
  };

  // Takes `id` from `ids` for its lifetime and moves `conn` onto `loop`.
  static common::Result<std::shared_ptr<Client>> Create(std::shared_ptr<ClientIds> ids, uint32_t id,
                                                        EventLoop& loop, TcpConn conn,
                                                        Events& events);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint32_t id() const { return id_; }
  const std::string& remote() const { return remote_; }

  uint32_t relay_id() const { return relay_id_.load(); }
  uint32_t mask() const { return mask_.load(); }
  // Reader only. The mask is stored first, so whoever sees the relay id also
  // sees the mask that came with it.
  void SetRegistration(const Registration& reg);

  // Counters for the client table; they wrap modulo 2^32. Reading them never
  // waits for a socket write.
  uint32_t rxcnt() const { return rxcnt_.load(std::memory_order_relaxed); }
  uint32_t txcnt() const { return txcnt_.load(std::memory_order_relaxed); }

  // Starts the reader and the writer. Until then nothing queued is sent.
  void Start();
  // The reader's framing state; reader only.
  LineFramer& framer() { return framer_; }
  // Runs `fn` on the connection's loop.
  void Post(std::function<void()> fn);

  // Queues chunks for the writer, in order, without waiting (the senders'
  // readers, routing); kFull when the queue filled up before the last of
  // them. Chunks queued to an idle writer hand the writer to its loop
  // (waking the loop only if it sleeps); ones queued while the writer is
  // busy go out with its next gathered write.
  enum class PushResult { kQueued, kFull, kClosed };
  PushResult Push(std::span<const Chunk* const> chunks);
  // After a kFull: marks the client as dropped for overflow. True for the
  // one caller that did it, who reports the drop and then ends the client
  // (CloseQueue, Disconnect); false when it was dropped or closed already.
  bool MarkDropped();
  bool dropped() const { return dropped_.load(); }
  // Closes `data` (the manager, or the reader that dropped the client); the
  // writer sends what is left, then ends.
  void CloseQueue();
  // Any thread: shuts the connection down, so that a stuck write fails and
  // the reader sees the end of the stream.
  void Disconnect();

 private:
  struct Io;
  Client(std::shared_ptr<ClientIds> ids, uint32_t id, EventLoop& loop, std::string remote,
         Events& events);
  void readNext();
  // The turn's reads: `first`, then what the socket holds already.
  void received(std::shared_ptr<char[]> first, size_t n);
  void wakeWriter();
  void drain();
  void writeSome();
  void closeSocket();

  const std::shared_ptr<ClientIds> ids_;
  const uint32_t id_;
  const std::string remote_;
  EventLoop& loop_;
  Events& events_;
  std::unique_ptr<Io> io_;  // the socket, the turn's reads, the write in flight; loop only
  LineFramer framer_;
  ChunkQueue data_{kClientQueueSlots};
  // True while a drain is queued or a write is in flight, so the manager
  // wakes the loop only for a writer that is idle. True until Start.
  std::atomic<bool> writer_busy_{true};
  std::atomic<bool> dropped_{false};
  std::atomic<uint32_t> relay_id_{0};
  std::atomic<uint32_t> mask_{kAllClasses};
  std::atomic<uint32_t> rxcnt_{0};
  std::atomic<uint32_t> txcnt_{0};
};

}  // namespace corvex
