// client_manager.h: the relay. One manager task alone owns the set of live
// clients: it adds new connections, removes leaving ones, routes each chunk
// to the other clients of the sender's relay line whose mask takes the
// chunk's class, drops a client whose queue overflows, and prints the client
// table. A listener task accepts connections; each connection has a reader
// (framing, registration) and a writer.
//
// The manager and the listener run on threads of `tasks` (Start and Listen
// are their bodies), which must outlive them. Readers and writers run on a
// fixed set of event loops that the manager owns, so the number of threads
// stays the same however many clients come and go. A chunk is one buffer
// shared by every receiver's queue; a writer sends what has queued up in one
// gathered write. RequestTable and RequestQuit may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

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
  void OnReceived(const std::shared_ptr<Client>& c, std::shared_ptr<char[]> buf, size_t n) override;
  void OnReceiveEnded(const std::shared_ptr<Client>& c) override;
  void OnSendEnded(const std::shared_ptr<Client>& c) override;
  // Handles one completed chunk; false when the reader must wait for room
  // in `broadcast` (it is resumed then).
  bool processLine(const std::shared_ptr<Client>& client, const Chunk& chunk);
  void receiveClosed();

  void route(const RelayItem& item);
  void printTable();
  void add(std::shared_ptr<Client> c);
  // Closes the client's queue, takes it out of the set, shuts its socket.
  void terminate(Client* c);

  TaskGroup& tasks_;
  TableSink sink_;
  std::shared_ptr<ClientIds> ids_;
  // Declared before everything that holds clients, so it goes last.
  std::unique_ptr<EventLoops> loops_;
  ManagerInbox inbox_;
  // Manager task only.
  std::unordered_map<Client*, std::shared_ptr<Client>> clients_;
};

}  // namespace corvex
