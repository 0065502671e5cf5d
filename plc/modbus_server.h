// modbus_server.h: the Modbus TCP listener and its connections. Each accepted
// connection gets its own thread (serveConnection) that handles its requests
// strictly in order; connections share only the locked PlcState.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plc/shared_state.h"

namespace plc {

class Listener {
 public:
  // Binds and listens on 0.0.0.0:port (0: a port the system picks). On
  // failure returns null and sets `error` to the system's text.
  static std::unique_ptr<Listener> bind(uint16_t port, std::string* error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // Accepts connections for ever; sets no-delay on each, prints its line and
  // starts its thread.
  [[noreturn]] void acceptLoop(SharedStatePtr shared);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plc
