// modbus_poll.h: ModbusPoller, the poll task of the PLC link: the steady poll
// period with its fast mode, the reads of the main, hook and limits blocks
// into the motion picture (with the PLC's reference point and directions),
// and the scan and load trigger edges, whose handlers run on tasks of their
// own (TriggerTasks).
//
// Locks: mu_ (poll settings, callbacks and the poll's own memory), wakeMu_
// (stop and period-change wake-ups), each taken alone and never across a
// transaction or a call into another object; the callbacks run with no lock
// held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "crane/plc_link/axis_commands.h"
#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/motion_picture.h"
#include "crane/plc_link/parameter_registers.h"
#include "crane/plc_link/reference_registers.h"
#include "crane/plc_link/trigger_registers.h"
#include "libcommon/error.h"

namespace crane {

// Trigger handlers run on tasks of their own, so a slow one never holds up
// the poll; JoinAll (and the destructor) wait for them.
class TriggerTasks {
 public:
  TriggerTasks() = default;
  ~TriggerTasks() { JoinAll(); }
  TriggerTasks(const TriggerTasks&) = delete;
  TriggerTasks& operator=(const TriggerTasks&) = delete;
  // Starts fn on a task of its own; a failure inside it is logged under `name`.
  void Start(const char* name, TriggerFn fn);
  // A handler that joins its own task (it stopped the client) is let go.
  void JoinAll();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

class ModbusPoller {
 public:
  // What the poll reads through and writes into; all outlive the poller.
  struct Parts {
    ModbusLink& link;
    MotionPicture& picture;
    TriggerRegisters& triggers;
    ReferenceRegisters& reference;
    ParameterRegisters& params;
    AxisCommands& axes;  // stops the axes after a poll panic
  };
  ModbusPoller(const ModbusClientOptions& opts, Parts parts);
  // Waits for the poll task and the trigger handlers.
  ~ModbusPoller();
  ModbusPoller(const ModbusPoller&) = delete;
  ModbusPoller& operator=(const ModbusPoller&) = delete;

  void Start();
  // Ends the poll task after any poll under way and waits for it (not when
  // called on it) and for the trigger handlers; false when already stopped.
  bool Stop();
  void SetFastPollMs(int ms);
  int GetEffectivePollMs() const;
  bool IsFastPollActive() const;
  void SetPollTiming(const PollTiming& t);  // before Start
  // The polled blocks into `opts` (the address and unit are the link's).
  void FillBlocks(ModbusClientOptions& opts) const;
  // Reads the limits block now, as one session.
  common::Status RefreshLimits();

  void SetOnMotionUpdate(MotionUpdateCallback fn);
  void SetOnLoadTrigger(TriggerFn fn);
  void SetOnScanTrigger(TriggerFn fn);
  void SetOnPollPanic(PanicFn fn);

 private:
  // What one poll reads, copied at its start.
  struct PollPass {
    uint16_t start = 0, count = 0;    // main block
    uint16_t lstart = 0, lcount = 0;  // limits block
    uint16_t scan_reg = 0, load_reg = 0;
    bool fast = false;
    bool limits_due = false;
    uint64_t generation = 0;  // of the address, to tell a SetAddr meanwhile
    PollTiming timing;
  };

  void pollLoop();
  void logStarted();
  void safePollOnce();
  void pollOnce();
  // The steps of one poll, in order.
  PollPass beginPoll();
  // Whether the hooks need a read of their own; none when the read failed.
  std::optional<bool> pollMainBlock(const PollPass& p);
  void noteRefusedPoll(const PollPass& p, const std::string& text);
  void pollHooks();
  void pollLimits(const PollPass& p);
  bool pollScanTrigger(const PollPass& p);
  bool pollLoadTrigger(const PollPass& p);
  // Stop was called: a poll under way skips its remaining reads, so Stop
  // waits for one transaction at most.
  bool stopRequested();
  MotionUpdateCallback motionCallback() const;

  ModbusLink& link_;
  MotionPicture& picture_;
  TriggerRegisters& triggers_;
  ReferenceRegisters& reference_;
  ParameterRegisters& params_;
  AxisCommands& axes_;

  // The polled blocks, fixed at construction.
  const uint16_t startAddr_, regCount_;
  const int pollMs_;
  const uint16_t limitsStartAddr_, limitsRegCount_;
  const int limitsPollMs_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  int fastPollMs_ = 0;
  PollTiming timing_;
  int mainExceptionCount_ = 0;               // consecutive refused main-block reads
  std::optional<uint64_t> hookReadRefused_;  // the connection that refused the hook read
  std::optional<SteadyTime> lastScanTrigPoll_;
  MotionUpdateCallback onMotionUpdate_;
  TriggerFn onLoadTrigger_, onScanTrigger_;
  PanicFn onPollPanic_;

  // Poll task wake-ups: stop (stopChan) and a pending period change (fastPollKick).
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool stopped_ = false;
  bool kick_ = false;
  bool started_ = false;
  std::thread pollThread_;

  TriggerTasks triggerTasks_;
};

}  // namespace crane
