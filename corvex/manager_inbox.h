// manager_inbox.h: the manager task's five queues behind one lock, so that
// the manager can wait on all of them at once:
//   register    32 slots   new connections (listener; a put waits for room)
//   unregister  32 slots   leaving notices (readers; waits)
//   broadcast  256 slots   chunks of registered clients (readers; waits)
//   quit         1 slot    the shutdown request (never waits)
//   infomation   1 slot    client-table requests (never waits)
// Once the manager has taken the shutdown request nothing reads the queues
// any more: Close() ends them, every waiting or later put returns false at
// once, and the caller disposes of what it wanted to put.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvex/chunk.h"

namespace corvex {

class Client;

// A chunk on its way from a reader to the manager, with its sender.
struct RelayItem {
  Chunk chunk;
  uint32_t sender_id = 0;
  uint32_t relay_id = 0;
};

class ManagerInbox {
 public:
  enum class Kind { kRegister, kUnregister, kBroadcast, kInfo, kQuit };
  struct Event {
    Kind kind;
    std::shared_ptr<Client> client;  // register, unregister
    RelayItem item;                  // broadcast
  };

  static constexpr size_t kRegisterSlots = 32;
  static constexpr size_t kUnregisterSlots = 32;
  static constexpr size_t kBroadcastSlots = 256;

  bool PutRegister(std::shared_ptr<Client> c);
  bool PutUnregister(std::shared_ptr<Client> c);
  bool PutBroadcast(RelayItem item);
  bool TryPutInfo();
  bool TryPutQuit();

  // The next request, waiting up to `timeout`. A pending shutdown request
  // goes first, then new connections, leaving notices, table requests and
  // chunks.
  std::optional<Event> Take(std::chrono::milliseconds timeout);

  // Ends the queues; returns the connections that were still waiting to be
  // registered, so that the manager can end them too.
  std::vector<std::shared_ptr<Client>> Close();

 private:
  template <typename Q, typename T>
  bool putWaiting(Q& q, size_t cap, T item);

  std::mutex mu_;
  std::condition_variable ready_cv_;  // something to take
  std::condition_variable room_cv_;   // a slot came free, or closed
  bool closed_ = false;
  std::deque<std::shared_ptr<Client>> register_, unregister_;
  std::deque<RelayItem> broadcast_;
  bool info_ = false, quit_ = false;
};

}  // namespace corvex
