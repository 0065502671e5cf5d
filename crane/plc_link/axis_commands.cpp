// AxisCommands: axis motion commands, frequency defaults and soft-limit
// checks.
#include "crane/plc_link/axis_commands.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "crane/plc_link/plc_registers.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {
namespace {

using common::Error;
using common::Status;

// Between the destination write and the locate coil, so the PLC has latched
// the new destination before it starts.
constexpr auto kLocatePause = std::chrono::milliseconds(20);
// Raw units are 0.1 mm, so this is 1000 mm, or 1 m.
constexpr int32_t kDefaultMarginRaw = 10000;
// The last resort, in hertz, when neither the axis nor the general default is set.
constexpr int16_t kBuiltInFreq = 25;

Error invalidAxis(const std::string& axis) {
  return Error::Format("invalid axis %s (expected 'x', 'y', or 'z')", common::Quote(axis).c_str());
}

Error invalidAxisOrAll(const std::string& axis) {
  return Error::Format("invalid axis %s (expected 'x', 'y', 'z', or 'all')",
                       common::Quote(axis).c_str());
}

// Any key other than x and y yields the Z limits, so callers must pass a lower-case name that is
// already known to be an axis.
const AxisLimits& limitsOf(const LimitsData& l, const std::string& key) {
  if (key == "x") return l.X;
  if (key == "y") return l.Y;
  return l.Z;
}

}  // namespace

// Accepts a raw destination within the limits widened by the margin on both sides, ends included.
// With limits 0 to 50000 and a margin of 10000, -10000 and 60000 pass and 60001 is refused. Limits
// count as unknown only when both are 0; a single 0 is an ordinary limit.
Status AxisCommands::checkDestLimits(const std::string& name, int32_t raw, int32_t min,
                                     int32_t max) const {
  if (min == 0 && max == 0) return common::OkStatus();  // no limits known
  int64_t margin;
  {
    // The lock is held just long enough to copy the margin; the comparison and the message work on
    // the copy.
    std::shared_lock lk(mu_);
    margin = softLimitMarginRaw_;
  }
  // A margin of 0 or less counts as not set and gives the 1 m default.
  if (margin <= 0) margin = kDefaultMarginRaw;
  // 64-bit, so limits near the ends of the int32 range cannot wrap.
  const int64_t lo = static_cast<int64_t>(min) - margin;
  const int64_t hi = static_cast<int64_t>(max) + margin;
  if (raw >= lo && raw <= hi) return common::OkStatus();
  return Error::Format(
      "destination %.1f mm (raw %d) exceeds %s software limits [%.1f mm, %.1f mm] by > %.1f m "
      "(allowed span: [%.1f mm, %.1f mm])",
      raw / 10.0, raw, name.c_str(), min / 10.0, max / 10.0, static_cast<double>(margin) / 10000.0,
      static_cast<double>(lo) / 10.0, static_cast<double>(hi) / 10.0);
}

// Converts millimetres to raw units first, so a value that does not fit fails before any limit is
// looked at. The name may be upper case for the messages; it is lowered for the lookup.
common::Result<int32_t> AxisCommands::checkedDest(const std::string& name, double mm,
                                                  const LimitsData& limits) const {
  auto raw = MmToRawChecked(mm);
  if (!raw.ok()) return raw.error().WrapFormat("axis %s destination", name.c_str());
  const AxisLimits& l = limitsOf(limits, common::ToLowerAscii(name));
  auto st = checkDestLimits(name, *raw, l.Min, l.Max);
  if (!st.ok()) return st.error();
  return *raw;
}

common::Result<int32_t> AxisCommands::ReadAxisPosition(const std::string& axis) {
  auto cfg = plc::LookupAxis(common::ToLowerAscii(axis));
  if (!cfg) {
    return Error("invalid axis " + common::Quote(axis) + " (expected 'x', 'y', or 'z')");
  }
  return link_.ReadInt32(cfg->RegPos);
}

common::Result<int32_t> AxisCommands::ReadAxisDest(const std::string& axis) {
  auto cfg = plc::LookupAxis(common::ToLowerAscii(axis));
  if (!cfg) {
    return Error("invalid axis " + common::Quote(axis) + " (expected 'x', 'y', or 'z')");
  }
  return link_.ReadInt32(cfg->RegDest);
}

// Every check of axis, destination and frequency comes before the first write, so a refused move
// leaves the PLC untouched. The locate coil goes on last: if the frequency or the destination
// cannot be written, the function returns without starting the axis.
Status AxisCommands::MoveAxis(const std::string& axis, double mm, double freq) {
  const std::string key = common::ToLowerAscii(axis);
  auto cfg = plc::LookupAxis(key);
  if (!cfg) return invalidAxis(axis);
  auto raw = checkedDest(cfg->Name, mm, picture_.Limits().limits);
  if (!raw.ok()) return raw.error();
  auto hz = RoundFrequency(freq);
  if (!hz.ok()) return hz.error().WrapFormat("axis %s", cfg->Name);
  // A frequency that rounds to 0 or less means the axis default.
  int16_t f = *hz > 0 ? *hz : GetAxisDefaultFreq(key);

  (void)link_.WriteSingleCoil(cfg->CoilLocate, false);  // a stale locate must not start early
  auto st = link_.WriteSingleRegister(cfg->RegReqFreq, static_cast<uint16_t>(f));
  if (!st.ok()) {
    return st.error().WrapFormat("failed to write ReqFreq (frequency %d Hz) to %d", f,
                                 cfg->RegReqFreq);
  }
  st = link_.WriteInt32(cfg->RegDest, *raw);
  if (!st.ok()) return st.error().WrapFormat("failed to write Dest position to %d", cfg->RegDest);
  // The picture gets the new destination only after the PLC has accepted it, so a failed write
  // leaves the old one showing.
  picture_.SetDest(key, *raw);
  std::this_thread::sleep_for(kLocatePause);
  st = link_.WriteSingleCoil(cfg->CoilLocate, true);
  if (!st.ok()) return st.error().WrapFormat("failed to trigger locate coil %d", cfg->CoilLocate);
  return common::OkStatus();
}

// Checks all three destinations before moving any axis, so a bad Z cannot leave X already running.
// The axes then start one after another, each after its own pause, so Z starts at least 40 ms
// after X. A link error on the way returns at once and does not stop axes already started.
Status AxisCommands::MoveAxes(double x_mm, double y_mm, double z_mm, double freq) {
  const LimitsData limits = picture_.Limits().limits;
  for (auto [name, mm] : {std::pair{"X", x_mm}, std::pair{"Y", y_mm}, std::pair{"Z", z_mm}}) {
    auto raw = checkedDest(name, mm, limits);
    if (!raw.ok()) return raw.error();
  }
  for (auto [name, mm] : {std::pair{"x", x_mm}, std::pair{"y", y_mm}, std::pair{"z", z_mm}}) {
    auto st = MoveAxis(name, mm, freq);
    if (!st.ok()) return st.error().WrapFormat("failed moving axis %s", name);
  }
  return common::OkStatus();
}

// Writes the destination only; frequency and locate coil stay as they are, and TriggerAxisLocate
// gives the start.
Status AxisCommands::SetAxisDest(const std::string& axis, double mm) {
  const std::string key = common::ToLowerAscii(axis);
  auto cfg = plc::LookupAxis(key);
  if (!cfg) return invalidAxis(axis);
  auto raw = checkedDest(cfg->Name, mm, picture_.Limits().limits);
  if (!raw.ok()) return raw.error();
  auto st = link_.WriteInt32(cfg->RegDest, *raw);
  if (!st.ok()) return st;
  picture_.SetDest(key, *raw);
  return common::OkStatus();
}

// As in MoveAxes, all three are checked first, so a limit error leaves no mix of old and new
// destinations.
Status AxisCommands::SetAxesDest(double x_mm, double y_mm, double z_mm) {
  const LimitsData limits = picture_.Limits().limits;
  for (auto [name, mm] : {std::pair{"X", x_mm}, std::pair{"Y", y_mm}, std::pair{"Z", z_mm}}) {
    auto raw = checkedDest(name, mm, limits);
    if (!raw.ok()) return raw.error();
  }
  for (auto [name, mm] : {std::pair{"x", x_mm}, std::pair{"y", y_mm}, std::pair{"z", z_mm}}) {
    auto st = SetAxisDest(name, mm);
    if (!st.ok()) return st.error().WrapFormat("failed setting axis %s dest", name);
  }
  return common::OkStatus();
}

// Changes only the picture: nothing is sent to the PLC, the limits are not checked, and an unknown
// axis is ignored.
void AxisCommands::SetAxisDestInMemory(const std::string& axis, int32_t raw) {
  const std::string key = common::ToLowerAscii(axis);
  if (!plc::LookupAxis(key)) return;
  picture_.SetDest(key, raw);
}

Status AxisCommands::StopAxis(const std::string& axis) {
  const std::string key = common::ToLowerAscii(axis);
  if (key == "all") {
    // Keeps going after a failure so that the other axes are still stopped, and reports the first
    // error at the end.
    std::optional<Error> first;
    for (const char* a : {"x", "y", "z"}) {
      auto st = StopAxis(a);
      if (!st.ok() && !first) first = st.error();
    }
    if (first) return *first;
    return common::OkStatus();
  }
  auto cfg = plc::LookupAxis(key);
  if (!cfg) return invalidAxisOrAll(axis);
  // A failed coil write still gets the frequency reset: with ReqFreq 0 the
  // drive has nothing to run on even if the locate coil stayed on.
  std::optional<Error> first;
  auto st = link_.WriteSingleCoil(cfg->CoilLocate, false);
  if (!st.ok()) first = st.error().WrapFormat("failed to clear locate coil %d", cfg->CoilLocate);
  st = link_.WriteSingleRegister(cfg->RegReqFreq, 0);
  if (!st.ok() && !first) {
    first = st.error().WrapFormat("failed to reset ReqFreq %d", cfg->RegReqFreq);
  }
  if (first) return *first;
  return common::OkStatus();
}

// Switches the coil off, waits and switches it on, so that it changes state even if it was left
// on. It writes no frequency: after StopAxis has set that to 0, SetAxisFreq must come first. With
// "all", the first failure ends the loop, while axes before it are already triggered.
Status AxisCommands::TriggerAxisLocate(const std::string& axis) {
  const std::string key = common::ToLowerAscii(axis);
  if (key == "all") {
    for (const char* a : {"x", "y", "z"}) {
      auto st = TriggerAxisLocate(a);
      if (!st.ok()) return st;
    }
    return common::OkStatus();
  }
  auto cfg = plc::LookupAxis(key);
  if (!cfg) return invalidAxisOrAll(axis);
  (void)link_.WriteSingleCoil(cfg->CoilLocate, false);
  std::this_thread::sleep_for(kLocatePause);
  return link_.WriteSingleCoil(cfg->CoilLocate, true);
}

Status AxisCommands::SetAxisFreq(const std::string& axis, int16_t freq) {
  const std::string key = common::ToLowerAscii(axis);
  auto cfg = plc::LookupAxis(key);
  if (!cfg) return invalidAxis(axis);
  // Zero or less selects the default, so this cannot be used to stop an axis; StopAxis writes the
  // 0 itself.
  if (freq <= 0) freq = GetAxisDefaultFreq(key);
  return link_.WriteSingleRegister(cfg->RegReqFreq, static_cast<uint16_t>(freq));
}

int16_t AxisCommands::GetDefaultFreq() const {
  std::shared_lock lk(mu_);
  return defaultFreq_ > 0 ? defaultFreq_ : kBuiltInFreq;
}

// Looks for a positive value in turn in the axis's own default, the general default and the
// built-in 25. An unknown axis is no error and gets the general value.
int16_t AxisCommands::GetAxisDefaultFreq(const std::string& axis) const {
  const std::string key = common::ToLowerAscii(axis);
  std::shared_lock lk(mu_);
  auto it = axisDefaultFreq_.find(key);
  if (it != axisDefaultFreq_.end() && it->second > 0) return it->second;
  // Repeats the fallback of GetDefaultFreq, because calling it here would lock the same mutex
  // twice on one thread.
  return defaultFreq_ > 0 ? defaultFreq_ : kBuiltInFreq;
}

// Also overwrites the default of each axis, under one exclusive lock, so no reader sees old and
// new values mixed.
void AxisCommands::SetDefaultFreq(int16_t freq) {
  if (freq <= 0) return;
  std::unique_lock lk(mu_);
  defaultFreq_ = freq;
  for (const char* a : {"x", "y", "z"}) axisDefaultFreq_[a] = freq;
}

void AxisCommands::SetDefaultSpeed(double speed) {
  // Written as a negation so that NaN is turned away too.
  if (!(speed > 0)) return;
  // The speed number is taken as hertz one to one; one that does not fit the
  // 16-bit register is ignored like any other unusable value.
  auto hz = RoundFrequency(speed);
  if (hz.ok()) SetDefaultFreq(*hz);
}

void AxisCommands::SetSoftLimitMargin(double mm) {
  if (!(mm >= 0)) return;
  // The margin is kept in raw units: 500 mm is stored as 5000. A value that cannot be converted
  // leaves the old margin in force.
  auto raw = MmToRawChecked(mm);
  if (!raw.ok()) return;
  std::unique_lock lk(mu_);
  softLimitMarginRaw_ = *raw;
}

// Judges by the last motion data in the picture, not by a fresh read from the PLC. The axis must
// be both near the target and slow, so one that passes the target at speed does not count as
// arrived.
AxisInPosition AxisCommands::IsAxisInPosition(const std::string& axis, int32_t target,
                                                        int32_t pos_tol, int16_t vel_tol) const {
  const std::string key = common::ToLowerAscii(axis);
  if (key != "x" && key != "y" && key != "z") return {};
  const AxisMotion m = picture_.Axis(key);
  // Raw units again: 16 mm for Z and 20 mm for X and Y when the caller gives no tolerance. The
  // bounds are inclusive, so a distance of exactly 200 still counts on X.
  if (pos_tol <= 0) pos_tol = key == "z" ? 160 : 200;
  if (vel_tol <= 0) vel_tol = 10;
  // Subtracted in 64 bits: 2000000000 against -2000000000 is 4000000000 apart, which would
  // overflow an int32.
  const int64_t dist = std::llabs(static_cast<int64_t>(m.Position) - target);
  const bool in = dist <= pos_tol && std::abs(static_cast<int>(m.Velocity)) <= vel_tol;
  return {in, m.Position, m.Velocity};
}

}  // namespace crane
