// client_manager.h: the relay. One manager task alone owns the set of live
// clients: it adds new connections, removes leaving ones, routes each chunk
// to the other clients of the sender's relay line whose mask takes the
// chunk's class, drops a client whose queue overflows, and prints the client
// table. A listener task accepts connections; each connection has a reader
// task (framing, registration) and a writer task.
//
// Start, Listen, Receive and Send are task bodies; they run on threads of
// `tasks`, which must outlive every one of them. RequestTable and
// RequestQuit may be called from any thread.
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

class ClientManager {
 public:
  // Receives the client table's lines, already joined (standard output by default).
  using TableSink = std::function<void(const std::string& table)>;

  explicit ClientManager(TaskGroup& tasks, TableSink sink = {},
                         std::shared_ptr<ClientIds> ids = nullptr);

  // The manager loop; returns after the shutdown request.
  void Start();
  // Accepts connections until accepting fails (the listener was closed).
  void Listen(TcpListener& listener);
  // Reader and writer of one connection.
  void Receive(const std::shared_ptr<Client>& client);
  void Send(const std::shared_ptr<Client>& client);
  // Handles one completed chunk of a reader's client.
  void ProcessLine(Client& client, const Chunk& chunk);

  // Asks for one client table; false when one is still pending.
  bool RequestTable() { return inbox_.TryPutInfo(); }
  // Asks the manager to end every client and quit.
  bool RequestQuit() { return inbox_.TryPutQuit(); }

  // Formats one line of the client table.
  static std::string TableLine(const std::string& remote, uint32_t rx, uint32_t tx, uint32_t mask,
                               uint32_t id, uint32_t relay_id);

 private:
  void route(const RelayItem& item);
  void printTable();
  void add(std::shared_ptr<Client> c);
  // Closes the client's queue, takes it out of the set, shuts its socket.
  void terminate(Client* c);

  TaskGroup& tasks_;
  TableSink sink_;
  std::shared_ptr<ClientIds> ids_;
  ManagerInbox inbox_;
  // Manager task only.
  std::unordered_map<Client*, std::shared_ptr<Client>> clients_;
};

}  // namespace corvex
