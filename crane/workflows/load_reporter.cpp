// LoadPlcReporter: the load's progress and fault registers and the limits it
// reads.
#include "crane/workflows/load_reporter.h"

#include <cstdarg>

#include "crane/workflows/load_ports.h"
#include "crane/workflows/plc_port.h"

namespace crane {

namespace {

// Used only in the fault's log line when there is no port to ask; nothing is written to it in that
// case.
constexpr uint16_t kDefaultLoadTriggerReg = 1223;

}  // namespace

void LoadPlcReporter::logf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  PrintFormatted(logFn_, fmt, ap);
  va_end(ap);
}

bool LoadPlcReporter::mbConnected() const {
  return mb_ && mb_->IsConnected();
}

void LoadPlcReporter::ReportProgress(int64_t step, int64_t sub, CommandGate* gate) {
  if (!mbConnected()) return;
  // Step 3, sub 4 gives 34. The sub must stay within 0 to 9 or it would run into the step's
  // digits, and the sum must fit in 16 bits.
  const int16_t value = static_cast<int16_t>(step * 10 + sub);
  auto write = [&] { return mb_->WriteLoadTrigger(value); };
  auto st = gate != nullptr ? gate->Send(write) : write();
  // A write refused because the gate has stopped is the expected end of an aborted run, so it is
  // not logged as a failure.
  if (!st.ok() && !(gate != nullptr && gate->Stopped())) {
    logf(
        "[Load] Warning: failed to write load progress %d (step=%lld, sub=%lld) to register %d: "
        "%s",
        value, static_cast<long long>(step), static_cast<long long>(sub), mb_->GetLoadTriggerReg(),
        st.error().Message().c_str());
  }
}

// Writes past the gate, so the code can still be sent after an abort has stopped it. The log line
// comes first and appears even with the link down.
void LoadPlcReporter::WriteFault(FaultCode code, const std::string& reason) {
  if (code <= 0) code = kFaultLoadStopped;
  const uint16_t reg = mb_ ? mb_->GetLoadTriggerReg() : kDefaultLoadTriggerReg;
  // The sign tells a fault from progress in the shared register: code 12 is written as -12, while
  // progress values are positive.
  const int16_t value = static_cast<int16_t>(-code);
  logf("[Load] [FAULT] Code=%d (Reg %d=%d) [%s]: %s", code, reg, value, Description(code).c_str(),
       reason.c_str());
  if (mbConnected()) {
    auto st = mb_->WriteLoadTrigger(value);
    if (!st.ok()) {
      logf("[Load] Warning: failed to write fault code %d to register %d: %s", value, reg,
           st.error().Message().c_str());
    }
  }
}

// Limits are held in tenths of a millimetre, so a raw 52300 gives 5230.0 mm. Without a port, or
// with limits still unknown after the refresh, the result is 0.
double LoadPlcReporter::ZMaxMm() {
  if (!mb_) return 0;
  auto lim = mb_->GetLimitsData().limits;
  if (lim.X.Max == 0 && lim.X.Min == 0 && lim.Z.Max == 0) {
    (void)mb_->RefreshLimits();
    lim = mb_->GetLimitsData().limits;
  }
  return lim.Z.Max / 10.0;
}

LoadScanStart LoadPlcReporter::ScanStartXYMm() {
  if (!mb_) return {};
  // All five values at zero stand for limits that have not been read. A single zero, such as an X
  // minimum of 0, is a legitimate limit.
  auto allZero = [](const LimitsData& l) {
    return l.X.Min == 0 && l.X.Max == 0 && l.Y.Min == 0 && l.Y.Max == 0 && l.YMid == 0;
  };
  auto lim = mb_->GetLimitsData().limits;
  if (allZero(lim)) {
    (void)mb_->RefreshLimits();
    lim = mb_->GetLimitsData().limits;
    // The default result has available false, which lets the run leave out its final move instead
    // of driving to 0, 0.
    if (allZero(lim)) return {};
  }
  return LoadScanStart{lim.X.Min / 10.0, mb_->GetYMidPos().mm, true};
}

}  // namespace crane
