// ModbusClient's poll task: the steady poll period with its fast mode, the
// decoding of motion, hooks, limits and the PLC's reference point, and the
// rising edges of the scan and load trigger registers.
#include <cmath>
#include <cstdlib>
#include <thread>

#include "crane/machine/cargo_settings.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Decodes one eight-register axis or hook record, reading only what lies
// inside `regs`.
AxisMotion parseAxisMotion(const std::vector<uint16_t>& regs, size_t offset) {
  AxisMotion m;
  auto has = [&](size_t i) { return offset + i < regs.size(); };
  if (has(plc::kOffVelocity)) m.Velocity = static_cast<int16_t>(regs[offset + plc::kOffVelocity]);
  if (has(plc::kOffReqFreq)) m.ReqFreq = static_cast<int16_t>(regs[offset + plc::kOffReqFreq]);
  if (has(plc::kOffDest + 1)) {
    m.Dest = modbus::JoinInt32(regs[offset + plc::kOffDest], regs[offset + plc::kOffDest + 1]);
  }
  if (has(plc::kOffPosition + 1)) {
    m.Position =
        modbus::JoinInt32(regs[offset + plc::kOffPosition], regs[offset + plc::kOffPosition + 1]);
  }
  return m;
}

// Offset of `reg` in a block starting at `start` when `width` registers from
// it lie inside a block of `size`; the offset is 16-bit, so a start above
// `reg` never qualifies.
std::optional<size_t> OffsetIn(uint16_t start, size_t size, uint16_t reg, size_t width) {
  const auto off = static_cast<uint16_t>(reg - start);
  if (static_cast<size_t>(off) + width <= size) return off;
  return std::nullopt;
}

int32_t Int32At(const std::vector<uint16_t>& regs, size_t off) {
  return modbus::JoinInt32(regs[off], regs[off + 1]);
}

}  // namespace

void ModbusClient::pollLoop() {
  {
    std::string addr;
    unsigned unit, start, count, lstart, lcount;
    int poll, lpoll;
    {
      std::shared_lock lk(mu_);
      addr = addr_;
      unit = unitID_;
      start = startAddr_;
      count = regCount_;
      lstart = limitsStartAddr_;
      lcount = limitsRegCount_;
      poll = pollMs_;
      lpoll = limitsPollMs_;
    }
    common::Logf(
        "[Modbus] Poller started (Target: %s, Slave: %u, Main: %u~%u [%dms], Limits: %u~%u "
        "[%dms RO])",
        addr.c_str(), unit, start, static_cast<uint16_t>(start + count - 1), poll, lstart,
        static_cast<uint16_t>(lstart + lcount - 1), lpoll);
  }
  PollTiming timing;
  {
    std::shared_lock lk(mu_);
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
      next = Clock::now() + timing.kick_delay;
      continue;
    }
    if (Clock::now() < next) continue;
    wl.unlock();
    const auto began = Clock::now();
    safePollOnce();
    const auto took = Clock::now() - began;
    const milliseconds period(GetEffectivePollMs());
    auto wait = std::chrono::duration_cast<Clock::duration>(period - took);
    const auto floor = std::min<Clock::duration>(period, timing.min_wait);
    if (wait < floor) wait = floor;
    next = Clock::now() + wait;
    wl.lock();
  }
  wl.unlock();
  common::Logf("[Modbus] Poller stopped.");
}

bool ModbusClient::stopRequested() {
  std::lock_guard lk(wakeMu_);
  return stopped_;
}

void ModbusClient::safePollOnce() {
  try {
    pollOnce();
  } catch (...) {
    const std::string text = "Modbus poll loop panic: " + CurrentExceptionText();
    common::Logf("[Modbus] [PANIC] %s\n%s", text.c_str(), StackTrace().c_str());
    invokeCallback("StopAxis(all) after poll panic", [this] {
      auto st = StopAxis("all");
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
    if (cb) invokeCallback("onPollPanic", [&] { cb(text); });
  }
}

bool ModbusClient::applyEdge(int16_t v, int16_t ModbusClient::*trigger_val,
                             int16_t ModbusClient::*edge_memory, GateFn ModbusClient::*gate,
                             int16_t* old_value) {
  bool candidate;
  GateFn g;
  {
    std::unique_lock lk(mu_);
    *old_value = this->*trigger_val;
    this->*trigger_val = v;
    candidate = v == 1 && this->*edge_memory != 1;
    if (v != 1) this->*edge_memory = v;
    g = this->*gate;
  }
  if (!candidate) return false;
  // Gate false: the edge stays armed and the next poll that reads 1 asks again.
  if (g && !g()) return false;
  std::unique_lock lk(mu_);
  this->*edge_memory = 1;
  return true;
}

bool ModbusClient::takeRefPointLocked(int32_t x_mm, int32_t y_mm, int32_t z_mm) {
  const int64_t x_raw = static_cast<int64_t>(x_mm) * 10;
  const int64_t y_raw = static_cast<int64_t>(y_mm) * 10;
  const double z = z_mm != 0 ? -std::fabs(static_cast<double>(z_mm)) : defaultRefZMm_;
  const auto z_raw = MmToRawChecked(z);
  if (!FitInt32(x_raw) || !FitInt32(y_raw) || !z_raw.ok()) {
    // A point that does not fit the raw range would be garbage downstream.
    const std::array<int32_t, 3> seen{x_mm, y_mm, z_mm};
    if (refusedRef_ != seen) {
      refusedRef_ = seen;
      common::Logf(
          "[Modbus] PLC reference point out of range (X=%d mm, Y=%d mm, Z=%d mm); not taken", x_mm,
          y_mm, z_mm);
    }
    return false;
  }
  refusedRef_.reset();
  if (hasRefPoint_ && refPoint_.Valid && refPoint_.XRaw == x_raw && refPoint_.YRaw == y_raw &&
      refPoint_.ZRaw == *z_raw) {
    return false;
  }
  ReferencePoint p;
  p.Valid = true;
  p.X = static_cast<double>(x_raw) / 10.0;
  p.Y = static_cast<double>(y_raw) / 10.0;
  p.Z = z;
  p.XRaw = static_cast<int32_t>(x_raw);
  p.YRaw = static_cast<int32_t>(y_raw);
  p.ZRaw = *z_raw;
  p.Timestamp = std::chrono::system_clock::now();
  refPoint_ = p;
  hasRefPoint_ = true;
  return true;
}

void ModbusClient::decodeLimitsLocked() {
  const auto& r = limitRegs_;
  if (r.size() >= static_cast<size_t>(plc::kSoftLimitRegs)) {
    limits_.X.Max = Int32At(r, 0);
    limits_.X.Min = Int32At(r, 2);
    limits_.Y.Max = Int32At(r, 4);
    limits_.Y.Min = Int32At(r, 6);
    limits_.Z.Max = Int32At(r, 8);
    limits_.Z.Min = Int32At(r, 10);
  }
  if (auto off = OffsetIn(limitsStartAddr_, r.size(), plc::kYMiddle, 2)) {
    limits_.YMid = Int32At(r, *off);
    limits_.Y.Mid = limits_.YMid;
  }
}

void ModbusClient::startTriggerTask(const char* name, TriggerFn fn) {
  // The client does not watch these tasks; a failure inside one is logged.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread task([name, fn = std::move(fn), done] {
    try {
      fn();
    } catch (...) {
      common::Logf("[Modbus] [PANIC] %s panicked: %s\n%s", name, CurrentExceptionText().c_str(),
                   StackTrace().c_str());
    }
    done->store(true);
  });
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(triggerMu_);
    for (auto it = triggerTasks_.begin(); it != triggerTasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = triggerTasks_.erase(it);
      } else {
        ++it;
      }
    }
    triggerTasks_.push_back({std::move(done), std::move(task)});
  }
  for (auto& t : ended) t.join();
}

void ModbusClient::joinTriggerTasks() {
  std::vector<TriggerTask> tasks;
  {
    std::lock_guard lk(triggerMu_);
    tasks.swap(triggerTasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a handler that stops the client ends on its return
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

// What one poll reads, copied at its start.
struct ModbusClient::PollPass {
  uint16_t start = 0, count = 0;    // main block
  uint16_t lstart = 0, lcount = 0;  // limits block
  uint16_t scan_reg = 0, load_reg = 0;
  bool fast = false;
  bool limits_due = false;
  uint64_t generation = 0;  // of the address, to tell a SetAddr meanwhile
  PollTiming timing;
};

void ModbusClient::pollOnce() {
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
  if (scan_fired && on_scan) startTriggerTask("onScanTrigger", on_scan);
  if (load_fired && on_load) startTriggerTask("onLoadTrigger", on_load);
}

ModbusClient::PollPass ModbusClient::beginPoll() {
  PollPass p;
  const auto began = Clock::now();
  std::shared_lock lk(mu_);
  p.start = startAddr_;
  p.count = regCount_;
  p.lstart = limitsStartAddr_;
  p.lcount = limitsRegCount_;
  p.fast = fastPollMs_ > 0;
  p.limits_due = !p.fast && p.lcount > 0 && limitsPollMs_ > 0 &&
                 (!lastLimitsPoll_ || began - *lastLimitsPoll_ >= milliseconds(limitsPollMs_));
  p.scan_reg = scanTriggerReg_;
  p.load_reg = loadTriggerReg_;
  p.timing = timing_;
  p.generation = addrGeneration_;
  return p;
}

std::optional<bool> ModbusClient::pollMainBlock(const PollPass& p) {
  auto main = readHoldingRegistersIO(p.start, p.count);
  if (!main.ok()) {
    noteRefusedPoll(p, main.error().Message());
    return std::nullopt;
  }
  bool need_hook_read;
  MotionData motion;
  LimitsData limits;
  MotionUpdateCallback on_motion;
  const auto rtt = main->rtt;
  {
    std::unique_lock lk(mu_);
    regs_ = std::move(main->regs);
    regs_.resize(regCount_);
    need_hook_read = decodeMotionLocked(p.start);
    stats_.SuccessCount++;
    stats_.LastRTT = rtt;
    stats_.LastPollTime = std::chrono::system_clock::now();
    stats_.ConsecutiveErr = 0;
    mainExceptionCount_ = 0;
    motion = motion_;
    limits = limits_;
    on_motion = onMotionUpdate_;
  }
  if (p.fast && rtt > p.timing.fast_rtt_limit) {
    const auto rounded = std::chrono::round<milliseconds>(rtt);
    common::Logf("[Modbus] High scan poll RTT=%s (> %s) on regs %u~%u; skipping stale pos emit",
                 common::FormatDuration(rounded).c_str(),
                 common::FormatDuration(p.timing.fast_rtt_limit).c_str(), p.start,
                 static_cast<uint16_t>(p.start + p.count - 1));
  } else if (on_motion) {
    on_motion(motion, limits);
  }
  return need_hook_read;
}

void ModbusClient::noteRefusedPoll(const PollPass& p, const std::string& text) {
  if (text.find("modbus exception") == std::string::npos) return;
  // A PLC that refuses the poll is not a link failure, but it must show.
  int n;
  {
    std::unique_lock lk(mu_);
    n = ++mainExceptionCount_;
    stats_.LastError = text;
  }
  if (n <= 3 || n % 10 == 0) {
    common::Logf("[Modbus] Poll read of regs %u~%u refused: %s", p.start,
                 static_cast<uint16_t>(p.start + p.count - 1), text.c_str());
  }
}

bool ModbusClient::decodeMotionLocked(uint16_t start) {
  if (start != plc::kMainStart) return false;
  const int32_t dx = motion_.X.Dest, dy = motion_.Y.Dest, dz = motion_.Z.Dest;
  motion_.X = parseAxisMotion(regs_, 0);
  motion_.Y = parseAxisMotion(regs_, 10);
  motion_.Z = parseAxisMotion(regs_, 20);
  // crane keeps the destinations it commanded, not the PLC's copy.
  motion_.X.Dest = dx;
  motion_.Y.Dest = dy;
  motion_.Z.Dest = dz;
  if (regs_.size() < plc::kMainCountWithHooks) return !hookReadUnsupported_;
  for (int i = 0; i < plc::kHookCountRecords; ++i) {
    motion_.Hooks[i] = parseAxisMotion(regs_, 30 + 10 * i);
  }
  motion_.HasHooks = true;
  return false;
}

// The hooks, when the main block does not carry them.
void ModbusClient::pollHooks() {
  auto hooks = readHoldingRegistersIO(plc::kHookStart, plc::kHookCount);
  if (!hooks.ok()) {
    if (hooks.error().Message().find("modbus exception") != std::string::npos) {
      std::unique_lock lk(mu_);
      hookReadUnsupported_ = true;
    }
    return;
  }
  if (hooks->regs.size() < plc::kHookCount) return;
  bool changed;
  MotionData motion;
  LimitsData limits;
  MotionUpdateCallback on_motion;
  {
    std::unique_lock lk(mu_);
    const bool had = motion_.HasHooks;
    changed = !had;
    for (int i = 0; i < plc::kHookCountRecords; ++i) {
      const AxisMotion m = parseAxisMotion(hooks->regs, 10 * i);
      if (!(m == motion_.Hooks[i])) changed = true;
      motion_.Hooks[i] = m;
    }
    motion_.HasHooks = true;
    motion = motion_;
    limits = limits_;
    on_motion = onMotionUpdate_;
  }
  if (changed && on_motion) on_motion(motion, limits);
}

// The limits, the Y middle, the reference point and the directions.
void ModbusClient::pollLimits(const PollPass& p) {
  auto lim = readHoldingRegistersIO(p.lstart, p.lcount);
  if (!lim.ok()) return;
  bool ref_changed = false;
  ReferencePoint ref;
  RefChangeFn on_ref;
  {
    std::unique_lock lk(mu_);
    limitRegs_ = std::move(lim->regs);
    // After SetAddr the new PLC's limits are read at once.
    if (p.generation == addrGeneration_) lastLimitsPoll_ = Clock::now();
    decodeLimitsLocked();
    ref_changed = applyLimitsExtrasLocked(p.lstart);
    ref = refPoint_;
    on_ref = onRefChange_;
  }
  if (ref_changed && on_ref) on_ref(ref, true);
}

bool ModbusClient::applyLimitsExtrasLocked(uint16_t lstart) {
  bool ref_changed = false;
  const auto& r = limitRegs_;
  if (OffsetIn(lstart, r.size(), plc::kRefX, plc::kRefBlockCount)) {
    const size_t base = *OffsetIn(lstart, r.size(), plc::kRefX, plc::kRefBlockCount);
    const int32_t x = Int32At(r, base);
    const int32_t y = Int32At(r, base + (plc::kRefY - plc::kRefX));
    const int32_t z = Int32At(r, base + (plc::kRefZ - plc::kRefX));
    if (x != 0 || y != 0 || z != 0) ref_changed = takeRefPointLocked(x, y, z);
  }
  if (auto off = OffsetIn(lstart, r.size(), plc::kConveyorDir, 1)) {
    SetPlanAlignment(r[*off] == 0 ? kAlignNegative : kAlignPositive);
  }
  const uint16_t dir_reg = loadDirReg_ != 0 ? loadDirReg_ : plc::kLoadDir;
  if (auto off = OffsetIn(lstart, r.size(), dir_reg, 1)) {
    SetInternalLoadDir(static_cast<int16_t>(r[*off]));
  }
  return ref_changed;
}

// The scan trigger, at most once per fast_scan_trigger in fast poll; true when its edge fired.
bool ModbusClient::pollScanTrigger(const PollPass& p) {
  bool due;
  {
    std::unique_lock lk(mu_);
    const auto now = Clock::now();
    due = !p.fast || !lastScanTrigPoll_ || now - *lastScanTrigPoll_ >= p.timing.fast_scan_trigger;
    if (due) lastScanTrigPoll_ = now;
  }
  if (!due) return false;
  auto v = ReadInt16(p.scan_reg);
  if (!v.ok()) return false;
  int16_t old;
  const bool fired =
      applyEdge(*v, &ModbusClient::scanTriggerVal_, &ModbusClient::lastScanTriggerVal_,
                &ModbusClient::canTriggerScan_, &old);
  if (*v != old) {
    common::Logf("[Modbus] Scan trigger reg %u changed: %d -> %d (trigger=%s)", p.scan_reg, old, *v,
                 common::FormatBool(fired));
  }
  return fired;
}

// The load trigger; true when its edge fired.
bool ModbusClient::pollLoadTrigger(const PollPass& p) {
  auto v = ReadInt16(p.load_reg);
  if (!v.ok()) return false;
  int16_t old;
  const bool fired =
      applyEdge(*v, &ModbusClient::loadTriggerVal_, &ModbusClient::lastLoadTriggerVal_,
                &ModbusClient::canTriggerLoad_, &old);
  if (*v != old) {
    common::Logf("[Modbus] Load trigger reg %u changed: %d -> %d (trigger=%s)", p.load_reg, old, *v,
                 common::FormatBool(fired));
  }
  return fired;
}

}  // namespace crane
