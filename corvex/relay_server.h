// relay_server.h: the running relay: the listening socket, the manager and
// the tasks. Start it once; BeginShutdown closes the listener and asks the
// manager to end every client; the destructor does that too and joins every
// task. Called from the program's main task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "corvex/client_manager.h"
#include "corvex/task_group.h"
#include "corvex/tcp_socket.h"
#include "libcommon/error.h"

namespace corvex {

class RelayServer {
 public:
  explicit RelayServer(ClientManager::TableSink sink = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Listens on all interfaces at `port` (0: any free port), then starts the
  // manager task and the listener task. Nothing is started on failure.
  common::Status Start(uint16_t port);
  uint16_t port() const { return listener_ ? listener_->port() : 0; }

  // One client-table request; false when the last one is still pending.
  bool RequestTable() { return manager_.RequestTable(); }
  void BeginShutdown();
  int64_t TaskCount() const { return tasks_.Count(); }
  // Waits up to `timeout` for every relay task to end; the count left.
  int64_t WaitTasks(std::chrono::milliseconds timeout) { return tasks_.WaitIdle(timeout); }

 private:
  TaskGroup tasks_;
  ClientManager manager_;
  std::optional<TcpListener> listener_;
  bool shut_ = false;
};

}  // namespace corvex
