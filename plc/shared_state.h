// shared_state.h: the one PlcState of the process behind its lock, shared by
// the tick task, the dashboard and every connection.
//
// A plain mutex rather than a reader-preferring rwlock: pollers hold it for a
// microsecond per request and must never be able to hold back the 10 ms tick.
#pragma once

#include <memory>
#include <mutex>

#include "plc/process_model.h"

namespace plc {

struct SharedState {
  std::mutex mu;
  PlcState state = newPlcState();

  // A copy taken under the lock.
  PlcState Snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return state;
  }
};

using SharedStatePtr = std::shared_ptr<SharedState>;

}  // namespace plc
