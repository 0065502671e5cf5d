// load_motion_waits.h: LoadMotionWaits, the load run's waits on the PLC: the
// axis arrival (the shared AxisWait with the load's locate-coil rule) and the
// spreader transform (its register back at 0). Each wait polls at the
// settings' period, ends at its timeout and at once when the token fires.
// Holds no state of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crane/workflows/console_print.h"
#include "crane/workflows/load_cancel.h"
#include "crane/workflows/load_settings.h"
#include "libcommon/error.h"

namespace crane {

class PlcPort;

class LoadMotionWaits {
 public:
  LoadMotionWaits(std::shared_ptr<PlcPort> mb, const LoadSettings& settings, PrintFn logFn)
      : mb_(std::move(mb)), settings_(settings), logFn_(std::move(logFn)) {}

  common::Status WaitForAxes(const CancelToken& token, const std::vector<std::string>& axes,
                             const std::vector<double>& targetsMm,
                             std::chrono::nanoseconds timeout);
  common::Status WaitForTransform(const CancelToken& token, std::chrono::nanoseconds timeout);

 private:
  const std::shared_ptr<PlcPort> mb_;
  const LoadSettings& settings_;
  const PrintFn logFn_;
};

}  // namespace crane
