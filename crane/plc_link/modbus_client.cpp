// ModbusClient: construction, start and stop, the plain accessors and the
// callback slots.
#include "crane/plc_link/modbus_client.h"

#include <execinfo.h>

#include <exception>

#include "crane/plc_link/plc_registers.h"
#include "libcommon/logger.h"

namespace crane {

std::shared_ptr<ModbusClient> NewModbusClient(const ModbusClientOptions& opts) {
  return std::make_shared<ModbusClient>(opts);
}

ModbusClient::ModbusClient(const ModbusClientOptions& opts)
    : addr_(opts.addr),
      unitID_(opts.unit_id),
      startAddr_(opts.start_addr),
      regCount_(opts.reg_count),
      pollMs_(opts.poll_ms),
      limitsStartAddr_(opts.limits_start_addr),
      limitsRegCount_(opts.limits_reg_count),
      limitsPollMs_(opts.limits_poll_ms),
      regs_(opts.reg_count, 0),
      limitRegs_(opts.limits_reg_count, 0) {}

ModbusClient::~ModbusClient() {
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
  joinTriggerTasks();
}

std::string ModbusClient::StackTrace() {
  void* frames[32];
  const int n = backtrace(frames, 32);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  free(names);
  return out;
}

std::string ModbusClient::CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

void ModbusClient::invokeCallback(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    const std::string what = CurrentExceptionText();
    common::Logf("[Modbus] [PANIC] %s panicked: %s\n%s", name, what.c_str(), StackTrace().c_str());
  }
}

// ---- start and stop ----

void ModbusClient::Start() {
  std::lock_guard lk(wakeMu_);
  if (started_ || stopped_) return;
  started_ = true;
  pollThread_ = std::thread([this] { pollLoop(); });
}

void ModbusClient::Stop() {
  {
    std::lock_guard lk(wakeMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  wakeCv_.notify_all();
  // The poll task ends at its next wait, after any poll under way; joining
  // here means no poll transaction reopens the link after Stop. Called on
  // the poll task itself, it cannot wait; the destructor joins then.
  if (pollThread_.joinable() && pollThread_.get_id() != std::this_thread::get_id()) {
    pollThread_.join();
  }
  joinTriggerTasks();
  IoLock io(this);
  std::unique_lock lk(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  stats_.Connected = false;
}

void ModbusClient::SetAddr(const std::string& addr) {
  {
    IoLock io(this);
    std::unique_lock lk(mu_);
    if (conn_) conn_->Close();
    conn_.reset();
    addr_ = addr;
    stats_.Connected = false;
    lastLimitsPoll_.reset();
    addrGeneration_++;
  }
  common::Logf("[Modbus] Target address updated to: %s", addr.c_str());
}

std::string ModbusClient::GetAddr() const {
  std::shared_lock lk(mu_);
  return addr_;
}

ModbusClientOptions ModbusClient::GetOptions() const {
  std::shared_lock lk(mu_);
  return ModbusClientOptions{addr_,           unitID_,         startAddr_,      regCount_, pollMs_,
                             limitsStartAddr_, limitsRegCount_, limitsPollMs_};
}

void ModbusClient::SetFastPollMs(int ms) {
  if (ms < 0) ms = 0;
  bool changed;
  {
    std::unique_lock lk(mu_);
    changed = fastPollMs_ != ms;
    fastPollMs_ = ms;
  }
  if (changed) {
    {
      std::lock_guard lk(wakeMu_);
      kick_ = true;  // one pending signal at most
    }
    wakeCv_.notify_all();
  }
}

int ModbusClient::GetEffectivePollMs() const {
  std::shared_lock lk(mu_);
  if (fastPollMs_ > 0 && (pollMs_ <= 0 || fastPollMs_ < pollMs_)) return fastPollMs_;
  return pollMs_ > 0 ? pollMs_ : 200;
}

bool ModbusClient::IsFastPollActive() const {
  std::shared_lock lk(mu_);
  return fastPollMs_ > 0;
}

void ModbusClient::SetPollTiming(const PollTiming& t) {
  std::unique_lock lk(mu_);
  timing_ = t;
}

// ---- accessors ----

ModbusClient::MotionSnapshot ModbusClient::GetMotionData() const {
  std::shared_lock lk(mu_);
  return {motion_, stats_.LastPollTime, stats_.LastRTT};
}

ModbusClient::LimitsSnapshot ModbusClient::GetLimitsData() const {
  std::shared_lock lk(mu_);
  return {limits_, lastLimitsPoll_};
}

void ModbusClient::SetLoadTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  loadTriggerReg_ = reg;
}

void ModbusClient::SetScanTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  scanTriggerReg_ = reg;
}

uint16_t ModbusClient::GetLoadTriggerReg() const {
  std::shared_lock lk(mu_);
  return loadTriggerReg_ != 0 ? loadTriggerReg_ : plc::kLoadTrigger;
}

uint16_t ModbusClient::GetScanTriggerReg() const {
  std::shared_lock lk(mu_);
  return scanTriggerReg_ != 0 ? scanTriggerReg_ : plc::kScanTrigger;
}

int16_t ModbusClient::GetScanTriggerVal() const {
  std::shared_lock lk(mu_);
  return scanTriggerVal_;
}

void ModbusClient::ResetLoadTriggerEdge() {
  std::unique_lock lk(mu_);
  if (lastLoadTriggerVal_ == 1) lastLoadTriggerVal_ = 0;
}

void ModbusClient::ResetScanTriggerEdge() {
  std::unique_lock lk(mu_);
  if (lastScanTriggerVal_ == 1) lastScanTriggerVal_ = 0;
}

void ModbusClient::SetOnStatusChange(StatusCallback fn) {
  std::unique_lock lk(mu_);
  onStatusChange_ = std::move(fn);
}
void ModbusClient::SetOnMotionUpdate(MotionUpdateCallback fn) {
  std::unique_lock lk(mu_);
  onMotionUpdate_ = std::move(fn);
}
void ModbusClient::SetOnLoadTrigger(TriggerFn fn) {
  std::unique_lock lk(mu_);
  onLoadTrigger_ = std::move(fn);
}
void ModbusClient::SetCanTriggerLoad(GateFn fn) {
  std::unique_lock lk(mu_);
  canTriggerLoad_ = std::move(fn);
}
void ModbusClient::SetOnScanTrigger(TriggerFn fn) {
  std::unique_lock lk(mu_);
  onScanTrigger_ = std::move(fn);
}
void ModbusClient::SetCanTriggerScan(GateFn fn) {
  std::unique_lock lk(mu_);
  canTriggerScan_ = std::move(fn);
}
void ModbusClient::SetOnRefChange(RefChangeFn fn) {
  std::unique_lock lk(mu_);
  onRefChange_ = std::move(fn);
}
void ModbusClient::SetOnPollPanic(PanicFn fn) {
  std::unique_lock lk(mu_);
  onPollPanic_ = std::move(fn);
}

}  // namespace crane
