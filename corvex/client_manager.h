// client_manager.h: the relay. One manager task alone owns the set of live
// clients: it adds new connections, removes leaving and dropped ones, and
// prints the client table. A listener task accepts connections; each
// connection has a reader (framing, registration, routing) and a writer.
//
// The manager and the listener run on threads of `tasks` (Start and Listen
// are their bodies), which must outlive them. Readers and writers run on a
// fixed set of event loops that the manager owns, so the number of threads
// stays the same however many clients come and go. After each change of the
// set the manager publishes a copy of it, and a sender's reader routes each
// chunk against that copy on its own loop: to the other clients of its
// relay line whose mask takes the chunk's class, straight into their queues
// (one buffer shared by all of them), so a chunk crosses no other thread on
// its way to the receivers' loops. The chunks of one turn of reads go into
// each receiver's queue together, in order. A receiver whose queue is full is closed
// by that reader and reported to the manager, which takes it out of the set.
// A writer sends what has queued up in one gathered write. RequestTable and
// RequestQuit may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvex/chunk.h"
#include "corvex/client.h"
#include "corvex/client_ids.h"
#include "corvex/manager_inbox.h"
#include "corvex/task_group.h"
#include "corvex/tcp_socket.h"

namespace corvex {

class EventLoops;

class ClientManager : private Client::Events {
 public:
  // Receives the client table's lines, already joined (standard output by default).
  using TableSink = std::function<void(const std::string& table)>;

  // `loops` 0: the default number of event loops (see EventLoops).
  explicit ClientManager(TaskGroup& tasks, TableSink sink = {},
                         std::shared_ptr<ClientIds> ids = nullptr, size_t loops = 0);
  // Ends the event loops; connections still open are dropped without a word.
  ~ClientManager() override;

  // The manager loop; returns after the shutdown request.
  void Start();
  // Accepts connections until accepting fails (the listener was closed).
  void Listen(TcpListener& listener);

  // Asks for one client table; false when one is still pending.
  bool RequestTable() { return inbox_.TryPutInfo(); }
  // Asks the manager to end every client and quit.
  bool RequestQuit() { return inbox_.TryPutQuit(); }

  // Formats one line of the client table.
  static std::string TableLine(const std::string& remote, uint32_t rx, uint32_t tx, uint32_t mask,
                               uint32_t id, uint32_t relay_id);

 private:
  // The reader and writer of one connection, on its loop.
  void OnReceived(const std::shared_ptr<Client>& c, std::span<Client::Events::Read> reads) override;
  void OnReceiveEnded(const std::shared_ptr<Client>& c) override;
  void OnSendEnded(const std::shared_ptr<Client>& c) override;

  using Routes = std::vector<std::shared_ptr<Client>>;
  // The chunks of one sender's turn of reads that have receivers, waiting
  // to be queued.
  struct Turn {
    struct Routed {
      Chunk chunk;
      uint32_t relay_id = 0;
      uint32_t cls = 0;  // its message class
    };
    std::shared_ptr<const Routes> routes;  // taken once per turn
    std::vector<Routed> chunks;
  };
  // Handles one completed chunk.
  void processLine(const std::shared_ptr<Client>& client, const Chunk& chunk, Turn& turn);
  void receiveClosed();
  // On the sender's loop: keeps `chunk` for delivery when any client of its
  // relay line may take it; logs a class that does not read.
  void route(const Client& sender, uint32_t relay_id, const Chunk& chunk, Turn& turn);
  // Queues the turn's chunks for every receiver each is for.
  void deliver(const Client& sender, Turn& turn);

  // The manager's own work.
  void printTable();
  void add(std::shared_ptr<Client> c);
  // Closes the client's queue, takes it out of the set, shuts its socket.
  void terminate(Client* c);
  // Hands the readers a copy of the set, if it changed since the last one.
  void publish();

  std::shared_ptr<const Routes> routes() const;

  TaskGroup& tasks_;
  TableSink sink_;
  std::shared_ptr<ClientIds> ids_;
  // Declared before everything that holds clients, so it goes last.
  std::unique_ptr<EventLoops> loops_;
  ManagerInbox inbox_;
  // Manager task only.
  std::unordered_map<Client*, std::shared_ptr<Client>> clients_;
  bool routes_changed_ = false;
  // The set as the readers route against it; written by the manager.
  mutable std::mutex routes_mu_;
  std::shared_ptr<const Routes> routes_ = std::make_shared<const Routes>();
};

}  // namespace corvex
