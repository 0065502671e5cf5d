/*
 * Starts a grab by two register writes and follows it until the trigger register reads 0, the
 * caller cancels or the link is lost. startInternal records the grab as a shared Running, then
 * runs pollCompletion on the caller's thread or on a jthread kept in watchers_. mu_ guards the
 * state of the running grab, watchMu_ guards the watcher list, and threads are joined with neither
 * held. The pointer in current_ decides who may clear the state: Cancel takes it out, and a watch
 * whose pointer no longer matches leaves state and trigger alone.
 */
#include "crane/workflows/grab_manager.h"

#include <atomic>
#include <cstdarg>
#include <utility>

#include "crane/workflows/plc_port.h"
#include "libcommon/gofmt.h"

namespace crane {

using common::Error;
using common::Status;

namespace {
constexpr uint16_t kDefaultTriggerReg = 1225;
constexpr uint16_t kDefaultCountReg = 1237;
}  // namespace

// One started grab; its identity ties the watch's clean-up to its own grab.
struct GrabManager::Running {
  explicit Running(const CancelToken& parent) : cancel(parent) {}
  ChildCancel cancel;
  // Set as the last act of the watch thread, so the join in reapWatchers hardly blocks. A waited
  // grab has no watcher and leaves it false.
  std::atomic<bool> finished{false};
};

GrabManager::GrabManager(std::shared_ptr<ModbusClient> mb, std::optional<LoadHubPort> hub,
                         uint16_t triggerReg, uint16_t countReg, PrintFn logFn)
    : GrabManager(PlcPortFor(std::move(mb)), std::move(hub), triggerReg, countReg,
                  std::move(logFn)) {}

GrabManager::GrabManager(std::shared_ptr<PlcPort> plc, std::optional<LoadHubPort> hub,
                         uint16_t triggerReg, uint16_t countReg, PrintFn logFn)
    : mb_(std::move(plc)),
      hub_(std::move(hub)),
      triggerReg_(triggerReg),
      countReg_(countReg),
      logFn_(std::move(logFn)) {}

GrabManager::~GrabManager() {
  std::vector<Watcher> watchers;
  {
    // The list is swapped out so the joins run without watchMu_. The threads use this object's
    // members and must end before the destructor does; a watch that still owns its grab writes 0
    // to the trigger on its way out if the link is up.
    std::lock_guard lk(watchMu_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w.grab->cancel.Cancel();
  watchers.clear();  // joins
}

void GrabManager::SetTiming(const GrabTiming& t) {
  std::lock_guard lk(mu_);
  timing_ = t;
}

uint16_t GrabManager::GetTriggerReg() const {
  std::lock_guard lk(mu_);
  return triggerReg_ != 0 ? triggerReg_ : kDefaultTriggerReg;
}

void GrabManager::logf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  PrintFormatted(logFn_, fmt, ap);
  va_end(ap);
}

bool GrabManager::hubLinked() const {
  return HubLinked(hub_);
}

void GrabManager::sendIfLinked(const std::string& text) const {
  SendChatIfLinked(hub_, text);
}

Status GrabManager::startInternal(CancelToken ctx, int bagCount, bool wait, CommandGate* gate) {
  if (bagCount < 0 || bagCount > 4) {
    return Error::Format("invalid bag count %d: must be 0, 1, 2, 3, or 4", bagCount);
  }
  const uint16_t trigReg = triggerReg_ != 0 ? triggerReg_ : kDefaultTriggerReg;
  const uint16_t cntReg = countReg_ != 0 ? countReg_ : kDefaultCountReg;
  std::shared_ptr<Running> grab;
  SteadyClock::time_point start;
  {
    // Held across both writes so that two starts never interleave them.
    std::lock_guard lk(mu_);
    if (!mb_ || !mb_->IsConnected()) return Error("modbus connection not established");
    if (running_) {
      return Error::Format("grab operation already running (bag count: %d)", currentBag_);
    }
    // A caller already cancelled (an aborted load) must not set the spreader
    // off on a grab that nobody watches. Checked under the lock, so an abort
    // that cancels first and then calls Cancel cannot miss a grab.
    if (ctx.stop_requested()) return CancelledError();
    auto writes = [&]() -> Status {
      // The count goes first because the 1 in the trigger is what sets the grab off. If the
      // trigger write fails, the new count stays in its register.
      auto st = mb_->WriteGrabCount(static_cast<int16_t>(bagCount));
      if (!st.ok()) {
        return st.error().WrapFormat("failed to write bag count %d to register %d", bagCount,
                                     cntReg);
      }
      st = mb_->WriteGrabTrigger(1);
      if (!st.ok()) {
        return st.error().WrapFormat("failed to write grab trigger (1) to register %d", trigReg);
      }
      return common::OkStatus();
    };
    auto st = gate != nullptr ? gate->Send(writes) : writes();
    // State is recorded only after both writes succeed, so a failed write or a stopped gate leaves
    // the manager idle and the next start is not refused.
    if (!st.ok()) return st;
    // If ctx fired during the writes, linking to it fires the child at once, and the first wait of
    // pollCompletion then clears the trigger.
    grab = std::make_shared<Running>(ctx);
    running_ = true;
    currentBag_ = bagCount;
    start = SteadyClock::now();
    startTime_ = start;
    current_ = grab;
  }
  if (hub_ && hub_->SetHookShape) {
    // The grab is already under way, so an exception from the hub must not escape and leave it
    // without a watch.
    try {
      hub_->SetHookShape("line");
    } catch (...) {
    }
  }
  logf(
      "[Grab] Grab command started: BagCount=%d, Reg %d set to 1, waiting for completion (Reg "
      "%d == 0)...",
      bagCount, trigReg, trigReg);
  if (wait) return pollCompletion(grab, bagCount, trigReg, start);

  // Called before the lock below because reapWatchers takes watchMu_ itself. Reaping at each
  // unwaited start keeps ended threads from piling up.
  reapWatchers();
  std::lock_guard lk(watchMu_);
  watchers_.push_back(Watcher{grab, std::jthread([this, grab, bagCount, trigReg, start] {
                                (void)pollCompletion(grab, bagCount, trigReg, start);
                                grab->finished = true;
                              })});
  return common::OkStatus();
}

void GrabManager::reapWatchers() {
  std::vector<Watcher> done;
  {
    std::lock_guard lk(watchMu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->grab->finished) {
        done.push_back(std::move(*it));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins threads that have already ended
}

bool GrabManager::clearIfCurrent(const std::shared_ptr<Running>& grab) {
  std::lock_guard lk(mu_);
  // Compares identity, not running_: if grab A is cancelled and B starts before A's watch wakes,
  // current_ is B, so A gets false and neither clears B's state nor writes 0 over B's trigger.
  if (current_ != grab) return false;
  running_ = false;
  current_.reset();
  return true;
}

Status GrabManager::pollCompletion(const std::shared_ptr<Running>& grab, int bagCount,
                                   uint16_t triggerReg, SteadyClock::time_point start) {
  std::chrono::milliseconds period;
  {
    std::lock_guard lk(mu_);
    // A period of 0 or less would make the loop poll the PLC without pause, so it falls back to
    // 100 ms.
    period = timing_.poll.count() > 0 ? timing_.poll : std::chrono::milliseconds(100);
  }
  const CancelToken token = grab->cancel.Token();
  auto next = SteadyClock::now() + period;
  for (;;) {
    if (SleepUntilOrCancelled(token, next)) {
      // The caller's cancellation came before any Cancel took this grab:
      // nobody else will clear the trigger, so the spreader is told here.
      if (clearIfCurrent(grab) && mb_ && mb_->IsConnected()) (void)mb_->WriteGrabTrigger(0);
      logf("[Grab] Grab operation cancelled (bag count: %d)", bagCount);
      sendIfLinked(common::Sprintf("crane ack grab CANCELED count=%d", bagCount));
      return CancelledError();
    }
    // Ticks keep a fixed grid. With a 100 ms period, a wake-up due at 200 that comes at 350 gives
    // 300, which is already past, so the next tick is 450.
    next += period;
    const auto now = SteadyClock::now();
    if (next < now) next = now + period;  // a late tick is not made up

    auto v = mb_ ? mb_->ReadGrabTrigger() : common::Result<int16_t>(Error("no modbus client"));
    if (!v.ok()) {
      if (!mb_ || !mb_->IsConnected()) {
        clearIfCurrent(grab);
        logf("[Grab] Modbus connection lost while waiting for grab completion (bag count: %d)",
             bagCount);
        sendIfLinked(
            common::Sprintf("crane ack grab ERROR modbus disconnected count=%d", bagCount));
        return Error("modbus connection lost during grab operation");
      }
      continue;  // a failed read with the link still up waits for the next tick
    }
    // Any value but 0 counts as still grabbing. The loop has no time-out of its own.
    if (*v != 0) continue;

    auto elapsed = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - start);
    std::string el = common::FormatDuration(elapsed);
    // Cleared before the report goes out, so a new start prompted by that report is not refused as
    // already running.
    clearIfCurrent(grab);
    logf(
        "[Grab] [OK] Grab completed successfully! Bag count: %d (Register %d returned to 0, "
        "elapsed: %s)",
        bagCount, triggerReg, el.c_str());
    sendIfLinked(
        common::Sprintf("crane ack grab OK completed count=%d elapsed=%s", bagCount, el.c_str()));
    return common::OkStatus();
  }
}

void GrabManager::Cancel(const std::string& reason) {
  std::shared_ptr<Running> grab;
  uint16_t reg;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    // Taking current_ out under the lock makes the watch's clearIfCurrent fail, which leaves the
    // trigger's 0 to be written here.
    grab = std::move(current_);
    current_.reset();
    running_ = false;
    reg = triggerReg_ != 0 ? triggerReg_ : kDefaultTriggerReg;
  }
  if (grab) grab->cancel.Cancel();
  if (mb_ && mb_->IsConnected()) (void)mb_->WriteGrabTrigger(0);
  logf("[Grab] Grab operation aborted: %s (Reg %d reset to 0)", reason.c_str(), reg);
}

bool GrabManager::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

GrabStatus GrabManager::GetStatus() const {
  std::lock_guard lk(mu_);
  // The bag count and start time of the last grab stay in the members, so an idle manager returns
  // a default status instead.
  if (!running_) return {};
  return GrabStatus{true, currentBag_, SteadyClock::now() - startTime_};
}

}  // namespace crane
