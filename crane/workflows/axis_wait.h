// axis_wait.h: AxisWait, the one wait of the scan and load workflows for
// axes to reach the destinations a move has just commanded.
//
// The wait keeps the poll, progress and time-out clocks, watches the run's
// stop, rides out a short loss of the PLC link, logs each axis's progress from
// the poll task's last sample and reads the axis fault coils. What arrival
// means is the caller's ArrivalRule: the scan settles on the polled sample and
// recognises the PLC halting the axis; the load trusts the PLC's locate coils
// and re-checks every axis once all have cleared.
//
// One object per wait, used on the run's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/plc_port.h"
#include "libcommon/error.h"

namespace crane {

struct AxisWaitSettings {
  std::string log_prefix;  // "[Scan]" or "[Load]"
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds poll{std::chrono::milliseconds(100)};
  std::chrono::nanoseconds progress_every{std::chrono::seconds(2)};
  std::chrono::nanoseconds link_loss_limit{std::chrono::seconds(3)};
  int16_t vel_tol = 10;           // 0.1 mm/s, for the polled sample
  std::string link_lost_warning;  // logged at the first poll of each loss
  std::string link_lost_failure;  // the failure once a loss outlasts the limit
};

class AxisWait {
 public:
  struct Axis {
    std::string label;                   // as the failures name it
    std::string key;                     // lower case: the axis table and the port's sample
    std::string shown;                   // upper case: the log lines
    std::optional<plc::AxisConfig> cfg;  // none for a name outside the axis table
    int32_t target = 0;                  // 0.1 mm
    double target_mm = 0;                // as the log lines show it
  };
  // `label` names the axis in the failures; `target_mm` is what the log lines show.
  static Axis MakeAxis(const std::string& label, int32_t target, double target_mm);

  // What arrival means; it may keep state across the polls of one wait.
  class ArrivalRule {
   public:
    virtual ~ArrivalRule() = default;
    // Position tolerance of axis i (0.1 mm) for the progress line.
    virtual int32_t Tolerance(size_t i) const = 0;
    // One poll with the link up: a verdict ends the wait, none polls on.
    virtual std::optional<common::Status> Poll(const AxisWait& wait,
                                               std::chrono::steady_clock::time_point now) = 0;
    // The failure when the time-out fires.
    virtual common::Error TimedOut(const AxisWait& wait) = 0;
  };

  // Sleeps until the time or the run's stop; true when stopped.
  using SleepFn = std::function<bool(std::chrono::steady_clock::time_point)>;
  using LogFn = std::function<void(const std::string&)>;

  AxisWait(PlcPort* port, std::vector<Axis> axes, AxisWaitSettings settings, LogFn log);

  // Polls until the rule's verdict, the time-out, a link loss beyond the limit
  // or the stop (which returns `stopped`).
  common::Status Run(const SleepFn& sleep, const common::Error& stopped, ArrivalRule& rule);

  // ---- for the rules ----
  PlcPort* port() const { return port_; }
  size_t size() const { return axes_.size(); }
  const Axis& axis(size_t i) const { return axes_[i]; }
  const AxisWaitSettings& settings() const { return settings_; }
  void Log(const std::string& line) const;
  // The poll task's last sample of axis i; all zero without a port.
  PlcPort::InPosition Sample(size_t i, int32_t pos_tol) const;
  // The failure of axis i when its fault coil reads 1; a failed read counts
  // as clear, and so does an axis outside the table. `during` is put after
  // "FAULT state" (" during final re-check").
  std::optional<common::Error> FaultCoil(size_t i, const char* during = "") const;
  // |position - target| of axis i, mm.
  double DiffMm(size_t i, int32_t pos) const;

 private:
  void logProgress(const ArrivalRule& rule) const;

  PlcPort* const port_;
  const std::vector<Axis> axes_;
  const AxisWaitSettings settings_;
  const LogFn log_;
};

}  // namespace crane
