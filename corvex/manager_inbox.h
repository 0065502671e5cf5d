// manager_inbox.h: the manager's queues behind one lock, so that the manager
// can wait on all of them at once:
//   register    32 slots   new connections (listener; a put waits for room)
//   unregister  32 slots   leaving notices (readers; parked while full)
//   dropped                clients dropped for overflow (readers; at most
//                          one notice per client, so never more than clients)
//   quit         1 slot    the shutdown request (never waits)
//   infomation   1 slot    client-table requests (never waits)
// Chunks do not pass through here: a reader routes them itself, against the
// manager's published set (see ClientManager).
// Readers run on the event loops and must never block one, so a reader's
// put into a full queue is parked with a resume call instead: the reader
// reads nothing more until the manager has made room, takes the parked item
// in and calls resume (outside the lock, on the manager's thread). Only the
// manager waits for something to take, and only the listener for room, so
// every wake-up here wakes the one thread that has work.
//
// Once the manager has taken the shutdown request nothing reads the queues
// any more: Close() ends them, parked items are dropped and their resumes
// called, every waiting or later put is refused at once, and the caller
// disposes of what it wanted to put.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvex {

class Client;

class ManagerInbox {
 public:
  enum class Kind { kRegister, kUnregister, kDropped, kInfo, kQuit };
  struct Event {
    Kind kind;
    std::shared_ptr<Client> client;  // register, unregister, dropped
  };
  // What became of a reader's put.
  enum class Put { kTaken, kParked, kRefused };
  using Resume = std::function<void()>;

  static constexpr size_t kRegisterSlots = 32;
  static constexpr size_t kUnregisterSlots = 32;

  // Waits for room; false once the manager has quit.
  bool PutRegister(std::shared_ptr<Client> c);
  // kParked: `resume` is called once the item is in, or dropped at Close.
  // Otherwise `resume` is not called and the caller goes on at once.
  Put PutUnregister(std::shared_ptr<Client> c, Resume resume);
  // Never waits; false once the manager has quit.
  bool PutDropped(std::shared_ptr<Client> c);
  bool TryPutInfo();
  bool TryPutQuit();

  // The next request, waiting up to `timeout`. A pending shutdown request
  // goes first, then new connections, drops, leaving notices and table
  // requests.
  std::optional<Event> Take(std::chrono::milliseconds timeout);

  // Ends the queues; returns the connections that were still waiting to be
  // registered, so that the manager can end them too.
  std::vector<std::shared_ptr<Client>> Close();

 private:
  template <typename T>
  Put putParking(std::deque<T>& q, std::deque<std::pair<T, Resume>>& parked, size_t cap, T item,
                 Resume resume);
  template <typename T>
  void unpark(std::deque<T>& q, std::deque<std::pair<T, Resume>>& parked,
              std::vector<Resume>& resumes);

  std::mutex mu_;
  std::condition_variable ready_cv_;  // the manager: something to take
  std::condition_variable room_cv_;   // the listener: a register slot came free, or closed
  bool closed_ = false;
  std::deque<std::shared_ptr<Client>> register_, unregister_;
  std::deque<std::shared_ptr<Client>> dropped_;
  std::deque<std::pair<std::shared_ptr<Client>, Resume>> unregister_parked_;
  bool info_ = false, quit_ = false;
};

}  // namespace corvex
