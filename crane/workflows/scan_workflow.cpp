// scan_workflow.cpp: the record, its settings and status queries, and the
// status, log and hub helpers.
#include "crane/workflows/scan_workflow.h"

#include <algorithm>
#include <cctype>

#include "crane/workflows/plc_port.h"
#include "crane/machine/statemachine.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/text.h"

namespace crane {

namespace {
}  // namespace

ScanWorkflow::ScanWorkflow(std::shared_ptr<PlcPort> plc, std::shared_ptr<StateMachine> sm,
                           PrintFn printer)
    : mb_(std::move(plc)), sm_(std::move(sm)), printer_(std::move(printer)) {}

ScanWorkflow::ScanWorkflow(std::shared_ptr<ModbusClient> mb, std::shared_ptr<StateMachine> sm,
                           PrintFn printer)
    : ScanWorkflow(PlcPortFor(std::move(mb)), std::move(sm), std::move(printer)) {}

ScanWorkflow::~ScanWorkflow() {
  std::function<void()> cancel;
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    cancel = cancelFn_;
    gate = gate_;
  }
  if (gate) gate->Stop();
  if (cancel) cancel();
  std::vector<RunTask> threads;
  {
    std::lock_guard lk(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void ScanWorkflow::SetHubSender(HubSendFn send, HubConnectedFn connected) {
  std::lock_guard lk(mu_);
  hubSend_ = std::move(send);
  hubConnected_ = std::move(connected);
}

void ScanWorkflow::SetMotionOwner(std::shared_ptr<MotionOwner> motion) {
  std::lock_guard lk(mu_);
  motion_ = std::move(motion);
}

common::Result<MotionOwner::Edit> ScanWorkflow::BeginLayoutEdit() {
  std::shared_ptr<MotionOwner> motion;
  {
    std::lock_guard lk(mu_);
    motion = motion_;
  }
  // The owner lives as long as the program; the edit ends before it.
  return crane::BeginLayoutEdit(motion.get());
}

void ScanWorkflow::SetTiming(const ScanTiming& t) {
  std::lock_guard lk(mu_);
  timing_ = t;
}

void ScanWorkflow::SetPollInterval(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  pollInterval_ = d;
}

void ScanWorkflow::SetDefaultSpeed(double hz) {
  if (!(hz > 0)) return;
  std::lock_guard lk(mu_);
  defaultSpeedMmS_ = hz;
}

void ScanWorkflow::SetToleranceMm(double mm) {
  if (!(mm > 0)) return;
  const int32_t raw = MmToRaw(mm);
  std::lock_guard lk(mu_);
  posToleranceRaw_ = raw;
  posToleranceXYRaw_ = raw;
  posToleranceZRaw_ = raw;
}

void ScanWorkflow::SetAxisTolerance(const std::string& axis, int32_t raw) {
  if (raw <= 0) return;
  const std::string a = common::ToLowerAscii(axis);
  std::lock_guard lk(mu_);
  if (a == "x" || a == "y") {
    posToleranceXYRaw_ = raw;
  } else if (a == "z") {
    posToleranceZRaw_ = raw;
  } else {
    posToleranceRaw_ = raw;
  }
}

void ScanWorkflow::SetAxisToleranceMm(const std::string& axis, double mm) {
  if (!(mm > 0)) return;
  SetAxisTolerance(axis, MmToRaw(mm));
}

int32_t ScanWorkflow::getAxisToleranceRawLocked(const std::string& axis) const {
  const std::string a = common::ToLowerAscii(axis);
  if (a == "x" || a == "y") return posToleranceXYRaw_ < 1 ? 200 : posToleranceXYRaw_;
  if (a == "z") return posToleranceZRaw_ < 1 ? 160 : posToleranceZRaw_;
  return posToleranceRaw_ < 1 ? 200 : posToleranceRaw_;
}

double ScanWorkflow::GetAxisTolerance(const std::string& axis) const {
  std::lock_guard lk(mu_);
  return RawToMm(getAxisToleranceRawLocked(axis));
}

void ScanWorkflow::SetVelToleranceMmS(double mm_s) {
  if (!(mm_s > 0)) return;
  // Beyond the 16-bit range the tolerance is as good as unlimited.
  const int32_t raw = std::min<int32_t>(MmToRaw(mm_s), INT16_MAX);
  std::lock_guard lk(mu_);
  velToleranceRaw_ = static_cast<int16_t>(raw);
}

ScanTolerances ScanWorkflow::GetTolerances() const {
  std::lock_guard lk(mu_);
  return {RawToMm(posToleranceRaw_), velToleranceRaw_ / 10.0};
}

void ScanWorkflow::SetAxisTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  axisTimeout_ = d;
}

bool ScanWorkflow::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

ScanStatus ScanWorkflow::GetStatus() const {
  std::lock_guard lk(mu_);
  ScanStatus s;
  s.step = currentStep_;
  s.running = running_;
  if (running_) s.elapsed = std::chrono::steady_clock::now() - startTime_;
  return s;
}

ScanFault ScanWorkflow::GetLastFault() const {
  std::lock_guard lk(mu_);
  return {lastFaultCode_, lastFaultReason_};
}

bool ScanWorkflow::isStepRegActive() const {
  std::lock_guard lk(mu_);
  return lastStepRegVal_ > 0;
}

ScanMode ScanWorkflow::GetScanMode() const {
  std::lock_guard lk(mu_);
  return scanMode_;
}

void ScanWorkflow::setStep(const std::string& text) {
  std::lock_guard lk(mu_);
  currentStep_ = text;
}

void ScanWorkflow::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = common::VSprintf(fmt, ap);
  va_end(ap);
  common::Logger::Get().Line(line);
  if (printer_) {
    try {
      printer_(line + "\n");
    } catch (...) {
      common::Logf("[Scan] Warning: console print failed");
    }
  }
}

void ScanWorkflow::sendHub(const std::string& text) {
  HubSendFn send;
  HubConnectedFn connected;
  {
    std::lock_guard lk(mu_);
    send = hubSend_;
    connected = hubConnected_;
  }
  if (!send) return;
  if (connected && !connected()) log("[Scan] Warning: corvex is not currently connected");
  send(text);
}

void ScanWorkflow::transition(int state, const std::string& reason) {
  if (sm_ != nullptr) sm_->TransitionTo(static_cast<State>(state), reason);
}

}  // namespace crane
