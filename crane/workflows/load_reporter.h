// load_reporter.h: LoadPlcReporter, the load workflow's dealings with the
// PLC's registers outside the run's motion: the progress (step*10+sub) and
// the fault code (-code) in the load trigger register, and the travel limits
// the run reads its Z top and scan start from. Holds no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crane/machine/fault_codes.h"
#include "crane/workflows/command_gate.h"
#include "crane/workflows/console_print.h"

namespace crane {

class PlcPort;

struct LoadScanStart {
  double x = 0, y = 0;
  bool available = false;
};

class LoadPlcReporter {
 public:
  LoadPlcReporter(std::shared_ptr<PlcPort> mb, PrintFn logFn)
      : mb_(std::move(mb)), logFn_(std::move(logFn)) {}

  // Through the run's gate when given: a stopped run writes no progress.
  void ReportProgress(int64_t step, int64_t sub, CommandGate* gate = nullptr);
  // Logs the fault and writes -code into the load trigger register (a code
  // of 0 or less counts as the stop fault).
  void WriteFault(FaultCode code, const std::string& reason);
  // Z max of the soft limits, read once more when none are known yet.
  double ZMaxMm();
  // X min and the Y middle; unavailable while no limits are known.
  LoadScanStart ScanStartXYMm();

 private:
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  bool mbConnected() const;

  const std::shared_ptr<PlcPort> mb_;
  const PrintFn logFn_;
};

}  // namespace crane
