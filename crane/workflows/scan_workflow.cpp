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

// Holds the scan record and answers status queries from it, and supplies the step, log, hub and
// state helpers used by the run. Fields that change during a scan are read and written under mu_;
// callbacks are copied out and called after it is released. The destructor stops the current run
// and joins its threads before the members go.
ScanWorkflow::ScanWorkflow(std::shared_ptr<PlcPort> plc, std::shared_ptr<StateMachine> sm,
                           PrintFn printer)
    : mb_(std::move(plc)), sm_(std::move(sm)), printer_(std::move(printer)) {}

ScanWorkflow::ScanWorkflow(std::shared_ptr<ModbusClient> mb, std::shared_ptr<StateMachine> sm,
                           PrintFn printer)
    : ScanWorkflow(PlcPortFor(std::move(mb)), std::move(sm), std::move(printer)) {}

// The gate is stopped first so that no further command goes out, then the signal wakes the waits.
// The joins come last, because the threads still use this object.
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
    // Taken out under the lock and joined without it.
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

bool ScanWorkflow::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

ScanStatus ScanWorkflow::GetStatus() const {
  std::lock_guard lk(mu_);
  ScanStatus s;
  s.step = currentStep_;
  s.running = running_;
  // Elapsed time is filled in for an active scan and keeps its default otherwise.
  if (running_) s.elapsed = std::chrono::steady_clock::now() - startTime_;
  return s;
}

ScanFault ScanWorkflow::GetLastFault() const {
  std::lock_guard lk(mu_);
  return {lastFaultCode_, lastFaultReason_};
}

bool ScanWorkflow::isStepRegActive() const {
  std::lock_guard lk(mu_);
  // Faults are stored as negative values and idle as 0, so neither counts as active.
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

// Takes printf-style arguments and does not lock mu_. The logger gets the line before the console
// printer does.
void ScanWorkflow::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = common::VSprintf(fmt, ap);
  va_end(ap);
  common::Logger::Get().Line(line);
  if (printer_) {
    // An exception from the printer is swallowed, so a broken console cannot end a scan.
    try {
      printer_(line + "\n");
    } catch (...) {
      common::Logf("[Scan] Warning: console print failed");
    }
  }
}

// Takes mu_ to copy the callbacks, so callers must not hold it. They run unlocked because an
// answer may come straight back into this object. Without a sender the text is dropped.
void ScanWorkflow::sendHub(const std::string& text) {
  HubSendFn send;
  HubConnectedFn connected;
  {
    std::lock_guard lk(mu_);
    send = hubSend_;
    connected = hubConnected_;
  }
  if (!send) return;
  // A missing connection is only logged; the text is still passed to the sender.
  if (connected && !connected()) log("[Scan] Warning: corvex is not currently connected");
  send(text);
}

// Does nothing without a state machine, so a workflow can run without one.
void ScanWorkflow::transition(int state, const std::string& reason) {
  if (sm_ != nullptr) sm_->TransitionTo(static_cast<State>(state), reason);
}

}  // namespace crane
