/*
 * Ties the listening socket, the manager and their tasks together. Start binds before it spawns,
 * so a refused port leaves no thread behind, and the destructor requests the end before joining.
 */
#include "corvex/relay_server.h"

namespace corvex {

RelayServer::RelayServer(ClientManager::TableSink sink) : manager_(tasks_, std::move(sink)) {}

RelayServer::~RelayServer() {
  BeginShutdown();
  tasks_.JoinAll();
}

common::Status RelayServer::Start(uint16_t port) {
  auto l = TcpListener::Listen(port);
  if (!l) return l.error();
  listener_.emplace(std::move(*l));
  if (!tasks_.Spawn("manager", [this] { manager_.Start(); })) {
    return common::Error("start the relay manager task");
  }
  if (!tasks_.Spawn("listener", [this] { manager_.Listen(*listener_); })) {
    manager_.RequestQuit();
    return common::Error("start the relay listener task");
  }
  return common::OkStatus();
}

void RelayServer::BeginShutdown() {
  // shut_ makes the destructor's call harmless after an explicit one.
  if (shut_ || !listener_) return;
  shut_ = true;
  listener_->Close();
  manager_.RequestQuit();
}

}  // namespace corvex
