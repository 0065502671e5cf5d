// ModbusPoller: the steady poll period with its fast mode, the reads of the
// main, hook and limits blocks, and the rising edges of the scan and load
// trigger registers.
#include "crane/plc_link/modbus_poll.h"

#include <thread>

#include "crane/plc_link/modbus_decode.h"
#include "crane/plc_link/modbus_panic.h"
#include "crane/plc_link/plc_registers.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

// ---- trigger handler tasks ----

void TriggerTasks::Start(const char* name, TriggerFn fn) {
  // The client does not watch these tasks; a failure inside one is logged.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task keeps its own copy of fn, but of name it holds the bare pointer, so name must outlive
  // the task; the poll passes string literals. An exception that left this lambda would end the
  // whole process through std::terminate, hence the catch of everything.
  std::thread task([name, fn = std::move(fn), done] {
    try {
      fn();
    } catch (...) {
      common::Logf("[Modbus] [PANIC] %s panicked: %s\n%s", name,
                   modbus::CurrentExceptionText().c_str(), modbus::StackTrace().c_str());
    }
    // Set as the last step, on success and after a logged failure alike, so a join on a task
    // marked done returns almost at once.
    done->store(true);
  });
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(mu_);
    // Each Start sweeps out the tasks that have ended, which keeps the list from growing over a
    // long run without a cleaning task of its own.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::move(done), std::move(task)});
  }
  // Joined after mu_ is released, so a thread that is still winding down does not hold up another
  // Start or JoinAll.
  for (auto& t : ended) t.join();
}

void TriggerTasks::JoinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    // Taking the whole list out lets the joins run without mu_; a handler that itself calls Start
    // or JoinAll while being waited for would otherwise deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a handler that stops the client ends on its return
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// ---- construction, start and stop ----

ModbusPoller::ModbusPoller(const ModbusClientOptions& opts, Parts parts)
    : link_(parts.link),
      picture_(parts.picture),
      triggers_(parts.triggers),
      reference_(parts.reference),
      params_(parts.params),
      axes_(parts.axes),
      startAddr_(opts.start_addr),
      regCount_(opts.reg_count),
      pollMs_(opts.poll_ms),
      limitsStartAddr_(opts.limits_start_addr),
      limitsRegCount_(opts.limits_reg_count),
      limitsPollMs_(opts.limits_poll_ms) {}

ModbusPoller::~ModbusPoller() {
  Stop();
  // A Stop made on the poll task itself (from a callback) could not wait for
  // it; the members must outlive the task, so wait here.
  if (pollThread_.joinable()) {
    if (pollThread_.get_id() == std::this_thread::get_id()) {
      pollThread_.detach();
    } else {
      pollThread_.join();
    }
  }
  triggerTasks_.JoinAll();
}

// Works once per object: a second call does nothing, and after Stop the poller cannot be started
// again. Checking stopped_ and creating the thread under one lock means a concurrent Stop either
// prevents the thread or finds it in pollThread_.
void ModbusPoller::Start() {
  std::lock_guard lk(wakeMu_);
  if (started_ || stopped_) return;
  started_ = true;
  pollThread_ = std::thread([this] { pollLoop(); });
}

// Only the first call does the work. A later one returns false at once, without waiting for the
// poll task or the handlers.
bool ModbusPoller::Stop() {
  {
    std::lock_guard lk(wakeMu_);
    if (stopped_) return false;
    stopped_ = true;
  }
  wakeCv_.notify_all();
  // The poll task ends at its next wait, after any poll under way; joining
  // here means no poll transaction reopens the link after Stop. Called on
  // the poll task itself, it cannot wait; the destructor joins then.
  if (pollThread_.joinable() && pollThread_.get_id() != std::this_thread::get_id()) {
    pollThread_.join();
  }
  // Comes after the join of the poll task because that task is what starts the handlers; joined
  // the other way round, a last poll could add a handler that nobody waited for.
  triggerTasks_.JoinAll();
  return true;
}

// ---- settings ----

void ModbusPoller::SetFastPollMs(int ms) {
  // Zero means fast mode off, and negative values are folded into it.
  if (ms < 0) ms = 0;
  bool changed;
  {
    std::unique_lock lk(mu_);
    changed = fastPollMs_ != ms;
    fastPollMs_ = ms;
  }
  if (changed) {
    {
      // The flag is set under wakeMu_, after mu_ is released, so the poll task cannot miss it
      // between testing its condition and going to sleep. Setting the same period again sends no
      // kick and so does not disturb the running wait.
      std::lock_guard lk(wakeMu_);
      kick_ = true;  // one pending signal at most
    }
    wakeCv_.notify_all();
  }
}

// The fast period counts only when it is shorter than the normal one: with pollMs_ 200, a fast
// value of 50 gives 50 and a fast value of 500 gives 200. IsFastPollActive is true in both cases,
// so the reads skipped in fast mode are skipped either way. Without a positive period of either
// kind the result is 200.
int ModbusPoller::GetEffectivePollMs() const {
  std::shared_lock lk(mu_);
  if (fastPollMs_ > 0 && (pollMs_ <= 0 || fastPollMs_ < pollMs_)) return fastPollMs_;
  return pollMs_ > 0 ? pollMs_ : 200;
}

bool ModbusPoller::IsFastPollActive() const {
  std::shared_lock lk(mu_);
  return fastPollMs_ > 0;
}

void ModbusPoller::SetPollTiming(const PollTiming& t) {
  std::unique_lock lk(mu_);
  timing_ = t;
}

void ModbusPoller::FillBlocks(ModbusClientOptions& opts) const {
  opts.start_addr = startAddr_;
  opts.reg_count = regCount_;
  opts.poll_ms = pollMs_;
  opts.limits_start_addr = limitsStartAddr_;
  opts.limits_reg_count = limitsRegCount_;
  opts.limits_poll_ms = limitsPollMs_;
}

common::Status ModbusPoller::RefreshLimits() {
  ModbusLink::Session io(link_);
  if (limitsRegCount_ == 0) return common::Error("limits registers not configured");
  auto reply = io.ReadHoldingRegisters(limitsStartAddr_, limitsRegCount_);
  if (!reply.ok()) return reply.error();
  // Only the limits are taken from this reply. The reference point and parameters in the same
  // block are picked up by pollLimits, and no generation is passed here.
  picture_.StoreLimits(reply->regs, limitsStartAddr_, std::nullopt);
  return common::OkStatus();
}

void ModbusPoller::SetOnMotionUpdate(MotionUpdateCallback fn) {
  std::unique_lock lk(mu_);
  onMotionUpdate_ = std::move(fn);
}
void ModbusPoller::SetOnLoadTrigger(TriggerFn fn) {
  std::unique_lock lk(mu_);
  onLoadTrigger_ = std::move(fn);
}
void ModbusPoller::SetOnScanTrigger(TriggerFn fn) {
  std::unique_lock lk(mu_);
  onScanTrigger_ = std::move(fn);
}
void ModbusPoller::SetOnPollPanic(PanicFn fn) {
  std::unique_lock lk(mu_);
  onPollPanic_ = std::move(fn);
}

// Hands out a copy so the callback runs without mu_ and may call the setters. A callback that has
// just been replaced can therefore still run once more.
MotionUpdateCallback ModbusPoller::motionCallback() const {
  std::shared_lock lk(mu_);
  return onMotionUpdate_;
}

// ---- the poll task ----

void ModbusPoller::logStarted() {
  const std::string addr = link_.GetAddr();
  const unsigned unit = link_.GetUnitId();
  const unsigned start = startAddr_, count = regCount_, lstart = limitsStartAddr_,
                 lcount = limitsRegCount_;
  // The ranges are printed inclusive: with the default options, Main is 500~527 and Limits is
  // 1000~1052.
  common::Logf(
      "[Modbus] Poller started (Target: %s, Slave: %u, Main: %u~%u [%dms], Limits: %u~%u "
      "[%dms RO])",
      addr.c_str(), unit, start, static_cast<uint16_t>(start + count - 1), pollMs_, lstart,
      static_cast<uint16_t>(lstart + lcount - 1), limitsPollMs_);
}

void ModbusPoller::pollLoop() {
  logStarted();
  PollTiming timing;
  {
    std::shared_lock lk(mu_);
    // Copied once for the waits of the whole loop, so a later SetPollTiming does not change
    // kick_delay or min_wait here; beginPoll copies the timing afresh for each poll.
    timing = timing_;
  }
  auto next = Clock::now() + milliseconds(GetEffectivePollMs());
  std::unique_lock wl(wakeMu_);
  while (true) {
    wakeCv_.wait_until(wl, next, [&] { return stopped_ || kick_; });
    if (stopped_) break;
    if (kick_) {
      // A new period takes effect at once.
      kick_ = false;
      // Replaces the remaining wait, however long, by kick_delay. A kick that arrives during a
      // poll stays set and is handled on the next turn of the loop.
      next = Clock::now() + timing.kick_delay;
      continue;
    }
    if (Clock::now() < next) continue;
    // The poll must run without wakeMu_: stopRequested locks it again on this same thread, and
    // Stop and SetFastPollMs need it meanwhile.
    wl.unlock();
    const auto began = Clock::now();
    safePollOnce();
    const auto took = Clock::now() - began;
    const milliseconds period(GetEffectivePollMs());
    // The poll's own duration is taken off the period to keep the rate steady, with a floor so
    // that slow polls still leave the link some room. With a 200 ms period, a 50 ms poll waits 150
    // ms and a 190 ms poll waits 20 instead of 10. The floor never exceeds the period: a period of
    // 10 ms has a floor of 10.
    auto wait = std::chrono::duration_cast<Clock::duration>(period - took);
    const auto floor = std::min<Clock::duration>(period, timing.min_wait);
    if (wait < floor) wait = floor;
    next = Clock::now() + wait;
    wl.lock();
  }
  wl.unlock();
  common::Logf("[Modbus] Poller stopped.");
}

bool ModbusPoller::stopRequested() {
  std::lock_guard lk(wakeMu_);
  return stopped_;
}

// Nothing may escape from here, as an exception leaving the poll thread would end the process. The
// axes are stopped before the callback is told, and each step has its own InvokeLogged, so a
// failure in StopAxis does not keep the callback from running. The loop then polls on.
void ModbusPoller::safePollOnce() {
  try {
    pollOnce();
  } catch (...) {
    const std::string text = "Modbus poll loop panic: " + modbus::CurrentExceptionText();
    common::Logf("[Modbus] [PANIC] %s\n%s", text.c_str(), modbus::StackTrace().c_str());
    modbus::InvokeLogged("StopAxis(all) after poll panic", [this] {
      auto st = axes_.StopAxis("all");
      if (!st.ok()) {
        common::Logf("[Modbus] [SAFETY] Failed to stop all axes after poll panic: %s",
                     st.error().Message().c_str());
      } else {
        common::Logf("[Modbus] [SAFETY] All axes stopped after poll panic");
      }
    });
    PanicFn cb;
    {
      std::shared_lock lk(mu_);
      cb = onPollPanic_;
    }
    if (cb) modbus::InvokeLogged("onPollPanic", [&] { cb(text); });
  }
}

// The main block decides the rest: if its read fails, the pass ends with no further read and no
// trigger. Fast mode leaves out the hooks, the limits and the load trigger, but keeps the scan
// trigger at a reduced rate.
void ModbusPoller::pollOnce() {
  const PollPass p = beginPoll();
  const auto need_hook_read = pollMainBlock(p);
  if (!need_hook_read) return;
  if (*need_hook_read && !p.fast && !stopRequested()) pollHooks();
  if (p.limits_due && !stopRequested()) pollLimits(p);
  const bool scan_fired = p.scan_reg != 0 && !stopRequested() && pollScanTrigger(p);
  const bool load_fired = p.load_reg != 0 && !p.fast && !stopRequested() && pollLoadTrigger(p);
  TriggerFn on_scan, on_load;
  {
    std::shared_lock lk(mu_);
    on_scan = onScanTrigger_;
    on_load = onLoadTrigger_;
  }
  // Handlers are started after all reads of the pass, scan before load, so they do not compete
  // with this pass for the link.
  if (scan_fired && on_scan) triggerTasks_.Start("onScanTrigger", on_scan);
  if (load_fired && on_load) triggerTasks_.Start("onLoadTrigger", on_load);
}

ModbusPoller::PollPass ModbusPoller::beginPoll() {
  PollPass p;
  const auto began = Clock::now();
  const MotionPicture::LimitsRead read = picture_.LastLimitsRead();
  const TriggerRegisters::Watched watched = triggers_.WatchedRegs();
  p.start = startAddr_;
  p.count = regCount_;
  p.lstart = limitsStartAddr_;
  p.lcount = limitsRegCount_;
  {
    std::shared_lock lk(mu_);
    p.fast = fastPollMs_ > 0;
    p.timing = timing_;
  }
  // An empty last read time makes the limits due at once; otherwise limitsPollMs_ must have
  // passed, 5000 ms by default. A period or register count of 0 turns this read off.
  p.limits_due = !p.fast && p.lcount > 0 && limitsPollMs_ > 0 &&
                 (!read.last || began - *read.last >= milliseconds(limitsPollMs_));
  p.scan_reg = watched.scan;
  p.load_reg = watched.load;
  p.generation = read.generation;
  return p;
}

std::optional<bool> ModbusPoller::pollMainBlock(const PollPass& p) {
  auto main = link_.ReadHoldingRegistersTimed(p.start, p.count);
  if (!main.ok()) {
    noteRefusedPoll(p, main.error().Message());
    return std::nullopt;
  }
  std::vector<uint16_t> regs = std::move(main->regs);
  // A short reply is filled up with zeros and a long one is cut, so DecodeMain gets exactly
  // regCount_ registers.
  regs.resize(regCount_);
  const modbus::MainReading reading = modbus::DecodeMain(regs, p.start);
  const auto rtt = main->rtt;
  bool hook_read_refused;
  {
    std::unique_lock lk(mu_);
    mainExceptionCount_ = 0;
    // The refusal is tied to a connection number, so after a reconnect the hook read is tried
    // again.
    hook_read_refused = hookReadRefused_ == main->connection;
  }
  // The hooks need a read of their own when the block shows the axes but
  // not the hooks, unless this connection's PLC refused that read.
  const bool need_hook_read = reading.axes && !reading.hooks && !hook_read_refused;
  const auto at = std::chrono::system_clock::now();
  link_.NotePollSuccess(rtt, at);
  const MotionPicture::Update update = picture_.StoreMain(reading, rtt, at);
  const MotionUpdateCallback on_motion = motionCallback();
  // Only the callback is withheld: the reading is already in the picture by now. With the default
  // limit of 80 ms, a fast poll that took 90 ms is logged and not handed on.
  if (p.fast && rtt > p.timing.fast_rtt_limit) {
    const auto rounded = std::chrono::round<milliseconds>(rtt);
    common::Logf("[Modbus] High scan poll RTT=%s (> %s) on regs %u~%u; skipping stale pos emit",
                 common::FormatDuration(rounded).c_str(),
                 common::FormatDuration(p.timing.fast_rtt_limit).c_str(), p.start,
                 static_cast<uint16_t>(p.start + p.count - 1));
  } else if (on_motion) {
    on_motion(update.motion, update.limits);
  }
  return need_hook_read;
}

void ModbusPoller::noteRefusedPoll(const PollPass& p, const std::string& text) {
  // Other errors return without touching the count, so a run of refusals is ended only by a
  // successful main read.
  if (text.find("modbus exception") == std::string::npos) return;
  // A PLC that refuses the poll is not a link failure, but it must show.
  int n;
  {
    std::unique_lock lk(mu_);
    n = ++mainExceptionCount_;
  }
  link_.NoteLastError(text);
  // Logs refusals 1, 2 and 3, then 10, 20, 30 and so on, so a PLC that keeps refusing does not
  // flood the log.
  if (n <= 3 || n % 10 == 0) {
    common::Logf("[Modbus] Poll read of regs %u~%u refused: %s", p.start,
                 static_cast<uint16_t>(p.start + p.count - 1), text.c_str());
  }
}

// The hooks, when the main block does not carry them.
void ModbusPoller::pollHooks() {
  auto hooks = link_.ReadHoldingRegistersTimed(plc::kHookStart, plc::kHookCount);
  if (!hooks.ok()) {
    if (hooks.error().Message().find("modbus exception") != std::string::npos) {
      // A refusal keeps the connection: it is the one in use now.
      const uint64_t connection = link_.ConnectionCount();
      std::unique_lock lk(mu_);
      hookReadRefused_ = connection;
    }
    return;
  }
  // A short reply is dropped whole; DecodeHooks is given no partial block.
  if (hooks->regs.size() < plc::kHookCount) return;
  const auto update = picture_.StoreHooks(modbus::DecodeHooks(hooks->regs));
  const MotionUpdateCallback on_motion = motionCallback();
  if (update && on_motion) on_motion(update->motion, update->limits);
}

// The limits, the Y middle, the reference point and the directions.
void ModbusPoller::pollLimits(const PollPass& p) {
  auto lim = link_.ReadHoldingRegistersTimed(p.lstart, p.lcount);
  if (!lim.ok()) return;
  const auto& r = lim->regs;
  // After SetAddr the new PLC's limits are read at once.
  picture_.StoreLimits(r, p.lstart, p.generation);
  ReferenceRegisters::Taken ref;
  // The reference block is used only when it lies inside the polled range. Registers 1042~1051 in
  // a block read from 1000 start at offset 42 and end at 51, within the default 53 registers.
  if (auto base = modbus::OffsetIn(p.lstart, r.size(), plc::kRefX, plc::kRefBlockCount)) {
    const int32_t x = modbus::Int32At(r, *base);
    const int32_t y = modbus::Int32At(r, *base + (plc::kRefY - plc::kRefX));
    const int32_t z = modbus::Int32At(r, *base + (plc::kRefZ - plc::kRefX));
    // Three zeros mean that the PLC holds no reference point, so the known one is left as it is.
    if (x != 0 || y != 0 || z != 0) ref = reference_.TakeFromPoll(x, y, z);
  }
  params_.TakeFromPoll(r, p.lstart);
  if (ref.changed && ref.on_change) ref.on_change(ref.point, true);
}

// The scan trigger, at most once per fast_scan_trigger in fast poll; true when its edge fired.
bool ModbusPoller::pollScanTrigger(const PollPass& p) {
  bool due;
  {
    std::unique_lock lk(mu_);
    const auto now = Clock::now();
    // In fast poll at 50 ms with the default 200 ms interval, about every fourth poll reads the
    // register; outside fast poll every pass does.
    due = !p.fast || !lastScanTrigPoll_ || now - *lastScanTrigPoll_ >= p.timing.fast_scan_trigger;
    // Noted before the read, so a failed read also waits out the interval.
    if (due) lastScanTrigPoll_ = now;
  }
  if (!due) return false;
  auto v = link_.ReadInt16(p.scan_reg);
  // A failed read skips ApplyEdge, so the edge memory keeps its last value.
  if (!v.ok()) return false;
  const auto edge = triggers_.ApplyEdge(TriggerRegisters::Trigger::Scan, *v);
  // Every change of value is logged, including those that fire nothing, such as the return to 0.
  if (*v != edge.old) {
    common::Logf("[Modbus] Scan trigger reg %u changed: %d -> %d (trigger=%s)", p.scan_reg,
                 edge.old, *v, common::FormatBool(edge.fired));
  }
  return edge.fired;
}

// The load trigger; true when its edge fired.
bool ModbusPoller::pollLoadTrigger(const PollPass& p) {
  auto v = link_.ReadInt16(p.load_reg);
  if (!v.ok()) return false;
  const auto edge = triggers_.ApplyEdge(TriggerRegisters::Trigger::Load, *v);
  if (*v != edge.old) {
    common::Logf("[Modbus] Load trigger reg %u changed: %d -> %d (trigger=%s)", p.load_reg,
                 edge.old, *v, common::FormatBool(edge.fired));
  }
  return edge.fired;
}

}  // namespace crane
