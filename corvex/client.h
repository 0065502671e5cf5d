// client.h: one accepted connection of the relay. Shared by the manager task
// (which alone puts into `data` and closes it), the connection's reader task
// (which sets the registration and counts received bytes) and its writer task
// (which sends what `data` holds). Lives until the last of them lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvex/chunk.h"
#include "corvex/client_ids.h"
#include "corvex/registration.h"
#include "corvex/tcp_socket.h"
#include "libcommon/bounded_queue.h"

namespace corvex {

inline constexpr size_t kClientQueueSlots = 128;

class Client {
 public:
  // Takes `id` from `ids` for its lifetime.
  Client(std::shared_ptr<ClientIds> ids, uint32_t id, TcpConn conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint32_t id() const { return id_; }
  const std::string& remote() const { return conn_.remote(); }
  common::BoundedQueue<Chunk>& data() { return data_; }

  uint32_t relay_id() const { return relay_id_.load(); }
  uint32_t mask() const { return mask_.load(); }
  // Reader only. The mask is stored first, so whoever sees the relay id also
  // sees the mask that came with it.
  void SetRegistration(const Registration& reg);

  // Counters for the client table; they wrap modulo 2^32. Reading them never
  // waits for a socket write.
  uint32_t rxcnt() const { return rxcnt_.load(std::memory_order_relaxed); }
  uint32_t txcnt() const { return txcnt_.load(std::memory_order_relaxed); }

  // Reader only: the next bytes received.
  common::Result<size_t> Read(char* buf, size_t cap);
  // Writer only: sends the whole chunks in order, then counts them.
  common::Status Write(const std::vector<Chunk>& chunks);
  // Shuts the connection down; a blocked read or write returns at once.
  void Disconnect() { conn_.Disconnect(); }

 private:
  const std::shared_ptr<ClientIds> ids_;
  const uint32_t id_;
  TcpConn conn_;
  common::BoundedQueue<Chunk> data_{kClientQueueSlots};
  std::atomic<uint32_t> relay_id_{0};
  std::atomic<uint32_t> mask_{kAllClasses};
  std::atomic<uint32_t> rxcnt_{0};
  std::atomic<uint32_t> txcnt_{0};
  std::mutex write_mu_;  // one socket write at a time
};

}  // namespace corvex
