// scan_axis_wait.cpp: the scan's wait for one axis to reach its destination,
// the shared AxisWait with the scan's arrival rule. Arrival is two
// consecutive in-position polls; the wait fails on its time-out, the axis
// fault coil, a link loss beyond the tolerated span and the run's stop, and
// it recognises an axis the PLC halted short of its target while cancelling
// the scan.
#include <cstdlib>
#include <optional>

#include "crane/workflows/axis_wait.h"
#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"

namespace crane {

namespace {

constexpr char kPlcStandstillText[] =
    "axis stopped before target while PLC scan trigger register 1224 == 0";
// Positions closer than this (0.1 mm) to the standstill reference count as not moving.
constexpr int32_t kStandstillBandRaw = 2;
using clock = std::chrono::steady_clock;

}  // namespace

common::Error PlcStandstillError() {
  return common::Error(kPlcStandstillText);
}

bool IsPlcStandstill(const common::Status& st) {
  return !st.ok() && st.error().Cause() == nullptr && st.error().Text() == kPlcStandstillText &&
         st.error().Kind() == common::ErrorKind::kGeneric;
}

namespace {

// The scan's arrival: in position at two consecutive polls; an axis that the
// PLC brought to a standstill short of its target while its scan trigger says
// cancel ends the wait with the PLC standstill failure.
class SettleRule : public AxisWait::ArrivalRule {
 public:
  SettleRule(int32_t posTol, const ScanTiming& timing) : posTol_(posTol), timing_(timing) {}

  int32_t Tolerance(size_t) const override { return posTol_; }

  common::Error TimedOut(const AxisWait& w) override {
    const auto& a = w.axis(0);
    const auto s = w.Sample(0, posTol_);
    return common::Error(common::Sprintf(
        "axis %s positioning timeout after %s (cur: %.1f mm, target: %.1f mm, diff: %.1f mm > "
        "tol: ±%.1f mm, vel: %.1f mm/s)",
        a.shown.c_str(), common::FormatDuration(w.settings().timeout).c_str(), RawToMm(s.position),
        a.target_mm, w.DiffMm(0, s.position), RawToMm(posTol_), s.velocity / 10.0));
  }

  std::optional<common::Status> Poll(const AxisWait& w, clock::time_point now) override {
    if (auto fault = w.FaultCoil(0)) return common::Status(*fault);
    PlcPort& mb = *w.port();
    const auto& a = w.axis(0);
    const int16_t velTol = w.settings().vel_tol;
    const auto s = mb.IsAxisInPosition(a.key, a.target, posTol_, velTol);
    if (s.in_position) {
      if (++inPosition_ < 2) return std::nullopt;
      (void)mb.WriteSingleCoil(a.cfg->CoilLocate, false);
      w.Log(common::Sprintf(
          "[Scan] Axis %s arrived within tolerance: pos=%.1f mm, target=%.1f mm (diff: %.1f mm "
          "<= tol: ±%.1f mm, vel: %.1f mm/s <= tol: ±%.1f mm/s)",
          a.shown.c_str(), RawToMm(s.position), a.target_mm, w.DiffMm(0, s.position),
          RawToMm(posTol_), s.velocity / 10.0, velTol / 10.0));
      return common::OkStatus();
    }
    inPosition_ = 0;
    return standstill(w, s, now);
  }

 private:
  std::optional<common::Status> standstill(const AxisWait& w, const PlcPort::InPosition& s,
                                           clock::time_point now) {
    PlcPort& mb = *w.port();
    const auto& a = w.axis(0);
    const int16_t trig = mb.GetScanTriggerVal();
    if (trig == 0) zeroSeen_ = true;
    const bool still =
        hasRef_ && std::llabs(static_cast<int64_t>(s.position) - refPos_) <= kStandstillBandRaw &&
        std::abs(static_cast<int>(s.velocity)) <= w.settings().vel_tol;
    if (!still) {
      hasRef_ = true;
      refTime_ = now;
      refPos_ = s.position;
      return std::nullopt;
    }
    if (!(zeroSeen_ || trig == 1) || now - refTime_ < timing_.standstill) return std::nullopt;
    auto direct = mb.ReadScanTrigger();
    if (!direct.ok() || (*direct != 0 && *direct != 1)) return std::nullopt;
    (void)mb.WriteSingleCoil(a.cfg->CoilLocate, false);
    w.Log(common::Sprintf(
        "[Scan] Axis %s has stopped moving (pos=%.1f mm, target=%.1f mm, vel=%.1f mm/s for "
        ">=3s) while PLC reg %d == %d; exiting wait.",
        a.shown.c_str(), RawToMm(s.position), a.target_mm, s.velocity / 10.0,
        mb.GetScanTriggerReg(), *direct));
    return common::Status(PlcStandstillError());
  }

  const int32_t posTol_;
  const ScanTiming timing_;
  int inPosition_ = 0;
  bool hasRef_ = false;
  clock::time_point refTime_{};
  int32_t refPos_ = 0;
  bool zeroSeen_ = false;
};

}  // namespace

common::Status ScanWorkflow::waitForAxis(const ScanStopSignal& stop, const std::string& axis,
                                         int32_t target, std::chrono::nanoseconds timeout) {
  auto a = AxisWait::MakeAxis(axis, target, RawToMm(target));
  if (!a.cfg) return common::Error("invalid axis: " + axis);
  // The failures name the axis in upper case, like the log lines.
  a.label = a.shown;

  AxisWaitSettings s;
  const ScanSettingsValues v = settings_.Get();
  s.poll = v.pollInterval.count() > 0 ? v.pollInterval
                                      : std::chrono::nanoseconds(std::chrono::milliseconds(100));
  const int32_t posTol = v.AxisToleranceRaw(a.key);
  s.vel_tol = v.velToleranceRaw > 0 ? v.velToleranceRaw : 10;
  const ScanTiming timing = v.timing;
  s.log_prefix = "[Scan]";
  s.timeout = timeout;
  s.progress_every = timing.progress_every;
  s.link_loss_limit = timing.link_loss_limit;
  s.link_lost_warning = common::Sprintf(
      "[Scan] Warning: Modbus connection temporarily lost during axis %s motion, waiting up to 3s "
      "for self-healing recovery...",
      a.shown.c_str());
  s.link_lost_failure =
      common::Sprintf("modbus disconnected during axis %s motion (>3s)", a.shown.c_str());

  SettleRule rule(posTol, timing);
  AxisWait wait(mb_.get(), {a}, std::move(s),
                [this](const std::string& line) { log("%s", line.c_str()); });
  return wait.Run([&](clock::time_point t) { return stop.WaitUntil(t); },
                  ScanStopSignal::Cancelled(), rule);
}

}  // namespace crane
