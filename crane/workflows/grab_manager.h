// grab_manager.h: GrabManager, one spreader grab at a time. A grab writes the
// bag count (0..4; 0 is the final release) into the grab count register, then
// 1 into the grab trigger register, and is over when the PLC writes 0 back.
// The end is reported on the hub ("crane ack grab ..."); Cancel abandons a
// grab and writes 0 into the trigger register.
//
// Built once at start-up and alive until exit. Any task may call in. One lock
// guards the running grab; it is held across the two register writes of a
// start and never while logging, sending or firing a cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crane/workflows/command_gate.h"
#include "crane/workflows/console_print.h"
#include "crane/workflows/load_cancel.h"
#include "crane/workflows/load_ports.h"
#include "libcommon/error.h"

namespace crane {

class ModbusClient;
class PlcPort;

struct GrabStatus {
  bool running = false;
  int bagCount = 0;
  std::chrono::nanoseconds elapsed{0};
};

// Periods of the completion watch; tests shorten them.
struct GrabTiming {
  std::chrono::milliseconds poll{100};
};

class GrabManager {
 public:
  // triggerReg / countReg serve the texts; 0 reads as 1225 / 1237.
  GrabManager(std::shared_ptr<PlcPort> plc, std::optional<LoadHubPort> hub, uint16_t triggerReg,
              uint16_t countReg, PrintFn logFn);
  GrabManager(std::shared_ptr<ModbusClient> mb, std::optional<LoadHubPort> hub, uint16_t triggerReg,
              uint16_t countReg, PrintFn logFn);
  ~GrabManager();  // cancels a running grab's watch and waits for it
  GrabManager(const GrabManager&) = delete;
  GrabManager& operator=(const GrabManager&) = delete;

  void SetTiming(const GrabTiming& t);

  uint16_t GetTriggerReg() const;
  // Starts a grab. With `wait` it returns how the grab ended; without, the
  // completion is watched on a task of its own and success returns at once.
  // `ctx` is the caller's cancellation; a default token never fires. A load
  // passes its run's gate: the two start writes are then one command of that
  // run, and a stopped run starts no grab.
  common::Status startInternal(CancelToken ctx, int bagCount, bool wait,
                               CommandGate* gate = nullptr);
  // Abandons the running grab and writes 0 into the trigger register; nothing
  // when idle. A grab whose caller's cancellation fires first writes the 0
  // itself, so an aborted load never leaves the spreader mid-grab.
  void Cancel(const std::string& reason);
  bool IsRunning() const;
  GrabStatus GetStatus() const;

 private:
  struct Running;
  common::Status pollCompletion(const std::shared_ptr<Running>& grab, int bagCount,
                                uint16_t triggerReg, SteadyClock::time_point start);
  // Clears the state when it still belongs to `grab`; true when it did.
  bool clearIfCurrent(const std::shared_ptr<Running>& grab);
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  bool hubLinked() const;
  void sendIfLinked(const std::string& text) const;
  void reapWatchers();

  const std::shared_ptr<PlcPort> mb_;
  const std::optional<LoadHubPort> hub_;
  const uint16_t triggerReg_;
  const uint16_t countReg_;
  const PrintFn logFn_;

  mutable std::mutex mu_;
  bool running_ = false;
  int currentBag_ = 0;
  SteadyClock::time_point startTime_{};
  std::shared_ptr<Running> current_;  // holds the cancel of the running grab
  GrabTiming timing_;

  std::mutex watchMu_;
  struct Watcher {
    std::shared_ptr<Running> grab;
    std::jthread thread;
  };
  std::vector<Watcher> watchers_;
};

// Start-up's constructor: register numbers as configured (0: built-in).
std::shared_ptr<GrabManager> NewGrabManager(std::shared_ptr<ModbusClient> mb,
                                            std::optional<LoadHubPort> hub,
                                            uint16_t grabTriggerReg, uint16_t grabCountReg,
                                            PrintFn logFn);

}  // namespace crane
