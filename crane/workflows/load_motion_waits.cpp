// LoadMotionWaits: the axis arrival wait (the shared AxisWait with the
// load's arrival rule) and the spreader transform wait.
#include "crane/workflows/load_motion_waits.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <functional>

#include "crane/machine/units.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/axis_wait.h"
#include "crane/workflows/load_ports.h"
#include "crane/workflows/plc_port.h"
#include "libcommon/gofmt.h"

namespace crane {

using common::Error;
using common::Status;
using namespace std::chrono_literals;

namespace {

// Once the link has been down for longer than this, the axis wait gives up. The warning and
// failure texts in WaitForAxes spell out the 3s by hand, so a change here must be made there too.
constexpr auto kLinkGrace = 3s;
constexpr auto kProgressPeriod = 2s;

// Joins the names with single blanks inside brackets: {"x", "y"} gives "[x y]" and an empty list
// gives "[]".
std::string axisList(const std::vector<std::string>& axes) {
  std::string out = "[";
  for (size_t i = 0; i < axes.size(); ++i) out += (i ? " " : "") + axes[i];
  return out + "]";
}

// The next tick of a periodic timer; late ticks are not made up.
void advance(SteadyClock::time_point& next, SteadyClock::duration period,
             SteadyClock::time_point now) {
  // With a period of 100 ms, a tick due at 200 ms and handled at 210 ms is followed by 300 ms, so
  // small delays do not add up. Handled at 450 ms, the next one is 550 ms, so a long stall causes
  // no burst of catch-up polls.
  next += period;
  if (next <= now) next = now + period;
}

void printLine(const PrintFn& print, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void printLine(const PrintFn& print, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintFormatted(print, fmt, ap);
  va_end(ap);
}

}  // namespace

namespace {

// The load's arrival: the PLC clears an axis's locate coil once it is there,
// and its position must then lie within the tolerance. Once every axis has
// cleared, all are re-checked at once, so that an axis that moved off or
// faulted meanwhile is caught.
class LocateCoilRule : public AxisWait::ArrivalRule {
 public:
  using ToleranceFn = std::function<int32_t(const std::string&)>;
  // arrived_ is sized from axes_, not from the parameter, which has been moved from by then. This
  // works only while axes_ is declared before arrived_.
  LocateCoilRule(std::vector<std::string> axes, std::chrono::nanoseconds timeout,
                 ToleranceFn tolerance)
      : axes_(std::move(axes)),
        arrived_(axes_.size(), false),
        timeout_(timeout),
        tolerance_(std::move(tolerance)) {}

  // Looked up afresh at each check, in the same raw tenths of a millimetre as the positions: a raw
  // 25 is 2.5 mm.
  int32_t Tolerance(size_t i) const override { return tolerance_(axes_[i]); }

  common::Error TimedOut(const AxisWait&) override {
    return Error::Format("axes %s positioning timeout after %s", axisList(axes_).c_str(),
                         common::FormatDuration(timeout_).c_str());
  }

  // An empty result means keep polling; a value ends the wait with success or an error. If x
  // clears on the third poll and y on the fifth, x is skipped by the arrival test on the fourth
  // and fifth, and the fifth goes straight on to the re-check.
  std::optional<Status> Poll(const AxisWait& w, SteadyClock::time_point) override {
    bool all = true;
    for (size_t i = 0; i < w.size(); ++i) {
      // Tested before the arrived_ skip, so an axis that has already arrived still ends the wait
      // when it faults while the others are moving.
      if (auto fault = w.FaultCoil(i)) return Status(*fault);
      if (arrived_[i]) continue;
      auto verdict = arrival(w, i);
      if (verdict) return verdict;
      if (!arrived_[i]) all = false;
    }
    if (!all) return std::nullopt;
    return recheck(w);
  }

 private:
  // Reads one axis's position and its difference to the target.
  struct Reading {
    bool ok = false;
    int32_t pos = 0;
    int64_t diff = 0;
  };
  // A failed read leaves ok false, and the callers then poll again instead of judging pos and
  // diff, which are still 0 and would look like a perfect arrival.
  static Reading readPos(const AxisWait& w, size_t i) {
    Reading r;
    auto p = w.port()->ReadAxisPosition(w.axis(i).label);
    if (!p.ok()) return r;
    r.ok = true;
    r.pos = *p;
    // Widened to 64 bits before the subtraction, since the distance between two 32-bit positions
    // of opposite sign may not fit in 32 bits.
    r.diff = std::llabs(static_cast<int64_t>(*p) - w.axis(i).target);
    return r;
  }
  // Keeps a failed read (empty) apart from a coil that reads 0, because 0 is what counts as
  // arrival.
  static std::optional<bool> coil(const AxisWait& w, uint16_t addr) {
    auto c = w.port()->ReadSingleCoil(addr);
    if (!c.ok()) return std::nullopt;
    return *c;
  }
  // Marks axis i arrived when its locate coil cleared with the position in tolerance.
  std::optional<Status> arrival(const AxisWait& w, size_t i) {
    const auto& a = w.axis(i);
    if (a.cfg) {
      auto locate = coil(w, a.cfg->CoilLocate);
      // A failed read and a coil still at 1 are treated alike: the axis has not arrived, and the
      // next poll asks again.
      if (!locate || *locate) return std::nullopt;
    }
    auto r = readPos(w, i);
    if (!r.ok) return std::nullopt;
    const int32_t tol = Tolerance(i);
    // A cleared coil with the position outside the tolerance is final, not a reason to wait
    // longer. With a target of 10000 and a tolerance of 20, a position of 10020 passes and 10021
    // fails the wait.
    if (r.diff > tol) {
      return Status(Error::Format(
          "axis %s locate coil %d cleared to 0 but position error out of tolerance (pos=%.1f "
          "mm, target=%.1f mm, diff=%.1f mm > tol=±%.1f mm)",
          a.label.c_str(), a.cfg ? a.cfg->CoilLocate : 0, r.pos / 10.0, a.target_mm, r.diff / 10.0,
          tol / 10.0));
    }
    arrived_[i] = true;
    if (a.cfg) {
      w.Log(common::Sprintf(
          "[Load] Axis %s locate coil %d cleared (0), position within tolerance: pos=%.1f mm, "
          "target=%.1f mm (diff: %.1f mm <= tol: ±%.1f mm)",
          a.shown.c_str(), a.cfg->CoilLocate, r.pos / 10.0, a.target_mm, r.diff / 10.0,
          tol / 10.0));
    }
    return std::nullopt;
  }

  // Every axis cleared: success, a failure, or none to poll on (a coil back
  // at 1 sends its axis back to polling; a failed read decides nothing).
  std::optional<Status> recheck(const AxisWait& w) {
    // The axes are read again in this one pass because their arrivals may lie many polls apart.
    // Success needs a complete pass; an early empty return makes the next Poll run the pass again
    // from the first axis.
    for (size_t i = 0; i < w.size(); ++i) {
      const auto& a = w.axis(i);
      if (a.cfg) {
        if (auto fault = w.FaultCoil(i, " during final re-check")) return Status(*fault);
        auto locate = coil(w, a.cfg->CoilLocate);
        if (!locate) return std::nullopt;
        if (*locate) {
          // Only this axis goes back to polling; the others keep their mark. Its arrival is judged
          // anew, and then the whole re-check is repeated.
          arrived_[i] = false;
          return std::nullopt;
        }
      }
      auto r = readPos(w, i);
      if (!r.ok) return std::nullopt;
      const int32_t tol = Tolerance(i);
      if (r.diff > tol) {
        return Status(Error::Format(
            "axis %s failed final position re-check after all locate coils cleared (coil %d=0, "
            "pos=%.1f mm, target=%.1f mm, diff=%.1f mm > tol=±%.1f mm)",
            a.label.c_str(), a.cfg ? a.cfg->CoilLocate : 0, r.pos / 10.0, a.target_mm,
            r.diff / 10.0, tol / 10.0));
      }
    }
    return common::OkStatus();
  }

  // Must stay declared ahead of arrived_, whose size is taken from it during construction.
  const std::vector<std::string> axes_;
  std::vector<bool> arrived_;
  const std::chrono::nanoseconds timeout_;
  const ToleranceFn tolerance_;
};

}  // namespace

// Builds the settings, the axis list and a fresh arrival rule for this one call, then runs the
// shared wait until arrival, failure, timeout or cancel. No arrival mark is carried over from an
// earlier wait.
Status LoadMotionWaits::WaitForAxes(const CancelToken& token, const std::vector<std::string>& axes,
                                    const std::vector<double>& targetsMm,
                                    std::chrono::nanoseconds timeout) {
  // The two lists are paired by index below, so unequal lengths would read past the end of the
  // shorter one.
  if (axes.size() != targetsMm.size()) return Error("axis and target lists differ in length");
  AxisWaitSettings s;
  const LoadSettingsValues v = settings_.Get();
  // A zero or negative period would make the wait spin without sleeping, so 100 ms stands in for
  // it.
  s.poll = v.pollInterval.count() > 0 ? v.pollInterval : std::chrono::nanoseconds(100ms);
  const double velTolMmS = v.velTolMmS;
  s.log_prefix = "[Load]";
  s.timeout = timeout;
  s.progress_every = kProgressPeriod;
  s.link_loss_limit = kLinkGrace;
  // Clamped before the narrowing cast: a raw 40000 becomes 32767, where a bare cast to 16 bits
  // would turn it negative. A negative setting becomes 0.
  s.vel_tol = static_cast<int16_t>(std::clamp<int32_t>(MmToRaw(velTolMmS), 0, 32767));
  s.link_lost_warning =
      "[Load] Warning: Modbus connection temporarily lost during motion, waiting up to 3s for "
      "recovery...";
  s.link_lost_failure = "modbus disconnected during axis motion (>3s)";

  std::vector<AxisWait::Axis> list;
  for (size_t i = 0; i < axes.size(); ++i) {
    list.push_back(AxisWait::MakeAxis(axes[i], MmToRaw(targetsMm[i]), targetsMm[i]));
  }
  LocateCoilRule rule(axes, timeout,
                      [this](const std::string& axis) { return settings_.AxisToleranceRaw(axis); });
  // The line is passed as an argument to "%s", not as the format itself, so a percent sign in it
  // is printed as it stands.
  AxisWait wait(mb_.get(), std::move(list), std::move(s),
                [this](const std::string& line) { printLine(logFn_, "%s", line.c_str()); });
  // The sleep returns true when the token has fired, which lets a cancel cut a pause short instead
  // of being noticed at the next poll. The rule is a local handed in by reference and outlives the
  // call.
  return wait.Run([&](SteadyClock::time_point t) { return SleepUntilOrCancelled(token, t); },
                  CancelledError(), rule);
}

Status LoadMotionWaits::WaitForTransform(const CancelToken& token,
                                         std::chrono::nanoseconds timeout) {
  const std::chrono::nanoseconds interval = settings_.Get().pollInterval;
  const std::chrono::nanoseconds poll =
      interval.count() > 0 ? interval : std::chrono::nanoseconds(100ms);
  // Only the timeout text uses this number; the reads below go through ReadTransformStatus.
  const uint16_t reg = mb_ ? mb_->GetTransformTriggerReg() : plc::kTransformTrigger;
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;
  // The first read comes one period after the start, not at once.
  auto nextPoll = start + poll;
  for (;;) {
    // Sleeps to whichever comes first. With a 100 ms period and a 250 ms timeout it wakes at 100,
    // 200 and 250 ms; the last wake reports the timeout without another read.
    if (SleepUntilOrCancelled(token, std::min(nextPoll, deadline))) return CancelledError();
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      return Error::Format("transform timeout after %s (register %d did not return to 0)",
                           common::FormatDuration(timeout).c_str(), reg);
    }
    if (now < nextPoll) continue;
    advance(nextPoll, poll, now);
    // Without a port the loop still honours the cancel and the deadline, so it ends in a timeout
    // and not in success.
    if (!mb_) continue;
    auto v = mb_->ReadTransformStatus();
    // A failed read is not taken for completion; it is simply tried again on the next tick until
    // the deadline.
    if (v.ok() && *v == 0) return common::OkStatus();
  }
}

}  // namespace crane
