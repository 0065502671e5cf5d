/*
 * Waits until a set of axes has arrived, or until a stop, the timeout or a lasting link loss ends
 * the wait. Run sleeps to the nearest of the deadline, the next poll and the next progress line,
 * then handles what is due. Whether the axes have arrived is decided by the ArrivalRule, which is
 * handed this object at each poll and at the timeout. Positions, velocities and tolerances from
 * the PLC are in tenths of a millimetre and are divided by 10 for display.
 */
#include "crane/workflows/axis_wait.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

namespace {

using Clock = std::chrono::steady_clock;

std::string upperText(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The next tick of a periodic timer; late ticks are not made up.
void advance(Clock::time_point& next, Clock::duration period, Clock::time_point now) {
  // With a period of 200 ms, a tick due at 1000 and handled at 1050 is followed by 1200; handled
  // at 1650, it is followed by 1850.
  next += period;
  if (next <= now) next = now + period;
}

}  // namespace

AxisWait::Axis AxisWait::MakeAxis(const std::string& label, int32_t target, double target_mm) {
  Axis a;
  a.label = label;
  a.key = common::ToLowerAscii(label);
  a.shown = upperText(a.key);
  a.cfg = plc::LookupAxis(a.key);
  a.target = target;
  a.target_mm = target_mm;
  return a;
}

AxisWait::AxisWait(PlcPort* port, std::vector<Axis> axes, AxisWaitSettings settings, LogFn log)
    : port_(port), axes_(std::move(axes)), settings_(std::move(settings)), log_(std::move(log)) {}

void AxisWait::Log(const std::string& line) const {
  if (log_) log_(line);
}

PlcPort::InPosition AxisWait::Sample(size_t i, int32_t pos_tol) const {
  if (port_ == nullptr) return PlcPort::InPosition{};
  const Axis& a = axes_[i];
  return port_->IsAxisInPosition(a.key, a.target, pos_tol, settings_.vel_tol);
}

std::optional<common::Error> AxisWait::FaultCoil(size_t i, const char* during) const {
  const Axis& a = axes_[i];
  if (port_ == nullptr || !a.cfg) return std::nullopt;
  const uint16_t coil = a.cfg->CoilLocate + plc::kFaultCoilOffset;
  auto on = port_->ReadSingleCoil(coil);
  // A failed read counts as no fault, so an empty result means that none was seen, not that there
  // is none.
  if (!on.ok() || !*on) return std::nullopt;
  return common::Error::Format("axis %s entered FAULT state%s (Coil %d = 1)", a.label.c_str(),
                               during, coil);
}

double AxisWait::DiffMm(size_t i, int32_t pos) const {
  // Subtracted in 64 bits, since two int32 positions can lie further apart than int32 holds.
  // Position 1234 against target 1300 gives 6.6 mm.
  return static_cast<double>(std::llabs(static_cast<int64_t>(pos) - axes_[i].target)) / 10.0;
}

void AxisWait::logProgress(const ArrivalRule& rule) const {
  if (port_ == nullptr) return;
  for (size_t i = 0; i < axes_.size(); ++i) {
    const int32_t tol = rule.Tolerance(i);
    const auto s = Sample(i, tol);
    Log(common::Sprintf(
        "%s Axis %s in motion: pos=%.1f mm, target=%.1f mm (diff: %.1f mm, tol: ±%.1f mm), "
        "vel=%.1f mm/s",
        settings_.log_prefix.c_str(), axes_[i].shown.c_str(), s.position / 10.0, axes_[i].target_mm,
        DiffMm(i, s.position), tol / 10.0, s.velocity / 10.0));
  }
}

common::Status AxisWait::Run(const SleepFn& sleep, const common::Error& stopped,
                             ArrivalRule& rule) {
  const auto start = Clock::now();
  const auto deadline = start + settings_.timeout;
  auto nextPoll = start + settings_.poll;
  auto nextProgress = start + settings_.progress_every;
  // When the link went down; a plain pair, which g++ -O2 can follow.
  bool linkLost = false;
  Clock::time_point lossSince{};

  for (;;) {
    if (sleep(std::min({deadline, nextPoll, nextProgress}))) return stopped;
    const auto now = Clock::now();
    // Tested before the poll, so when both are due the rule's TimedOut has the last word.
    if (now >= deadline) return rule.TimedOut(*this);
    if (now >= nextProgress) {
      advance(nextProgress, settings_.progress_every, now);
      logProgress(rule);
      // nextPoll is left alone, so a poll that was due as well is taken on the next turn.
      continue;
    }
    if (now < nextPoll) continue;
    advance(nextPoll, settings_.poll, now);

    if (port_ == nullptr || !port_->IsConnected()) {
      if (!linkLost) {
        linkLost = true;
        lossSince = now;
        Log(settings_.link_lost_warning);
      } else if (now - lossSince > settings_.link_loss_limit) {
        return common::Error(settings_.link_lost_failure);
      }
      continue;
    }
    // A connected poll ends the outage: short losses do not add up towards the limit, and a new
    // one is warned about again.
    linkLost = false;
    if (auto verdict = rule.Poll(*this, now)) return *verdict;
  }
}

}  // namespace crane
