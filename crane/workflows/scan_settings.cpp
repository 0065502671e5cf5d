// ScanSettings: the scan workflow's configured values.
#include "crane/workflows/scan_settings.h"

#include <algorithm>
#include <climits>

#include "crane/machine/units.h"
#include "libcommon/text.h"

namespace crane {

// Keeps the scan's settings behind one mutex and hands them out as copies, so a run works on
// values that cannot change under it. Speed and tolerance setters ignore zero and negative input
// and keep the old value; positions are stored in 0.1 mm. Reading a tolerance falls back to 200
// (20 mm), or 160 (16 mm) for z, when the stored one is below 1.
int32_t ScanSettingsValues::AxisToleranceRaw(const std::string& axis) const {
  const std::string a = common::ToLowerAscii(axis);
  if (a == "x" || a == "y") return posToleranceXYRaw < 1 ? 200 : posToleranceXYRaw;
  if (a == "z") return posToleranceZRaw < 1 ? 160 : posToleranceZRaw;
  return posToleranceRaw < 1 ? 200 : posToleranceRaw;
}

void ScanSettings::SetTiming(const ScanTiming& t) {
  std::lock_guard lk(mu_);
  v_.timing = t;
}

void ScanSettings::SetPollInterval(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  v_.pollInterval = d;
}

void ScanSettings::SetDefaultSpeed(double hz) {
  // Written as a negation so that NaN is rejected too.
  if (!(hz > 0)) return;
  std::lock_guard lk(mu_);
  v_.defaultSpeedMmS = hz;
}

void ScanSettings::SetToleranceMm(double mm) {
  if (!(mm > 0)) return;
  const int32_t raw = MmToRaw(mm);
  std::lock_guard lk(mu_);
  // Overwrites the per-axis values as well, so an axis tolerance has to be set after this call to
  // last.
  v_.posToleranceRaw = raw;
  v_.posToleranceXYRaw = raw;
  v_.posToleranceZRaw = raw;
}

void ScanSettings::SetAxisTolerance(const std::string& axis, int32_t raw) {
  if (raw <= 0) return;
  const std::string a = common::ToLowerAscii(axis);
  std::lock_guard lk(mu_);
  if (a == "x" || a == "y") {
    v_.posToleranceXYRaw = raw;
  } else if (a == "z") {
    v_.posToleranceZRaw = raw;
  } else {
    v_.posToleranceRaw = raw;
  }
}

void ScanSettings::SetAxisToleranceMm(const std::string& axis, double mm) {
  if (!(mm > 0)) return;
  // SetAxisTolerance takes mu_, so it must not be held here.
  SetAxisTolerance(axis, MmToRaw(mm));
}

double ScanSettings::GetAxisTolerance(const std::string& axis) const {
  std::lock_guard lk(mu_);
  return RawToMm(v_.AxisToleranceRaw(axis));
}

void ScanSettings::SetVelToleranceMmS(double mm_s) {
  if (!(mm_s > 0)) return;
  // Beyond the 16-bit range the tolerance is as good as unlimited.
  const int32_t raw = std::min<int32_t>(MmToRaw(mm_s), INT16_MAX);
  std::lock_guard lk(mu_);
  // Fits after the cap: 5000 mm/s would be 50000 raw and is stored as 32767.
  v_.velToleranceRaw = static_cast<int16_t>(raw);
}

ScanTolerances ScanSettings::GetTolerances() const {
  std::lock_guard lk(mu_);
  return {RawToMm(v_.posToleranceRaw), v_.velToleranceRaw / 10.0};
}

void ScanSettings::SetAxisTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  v_.axisTimeout = d;
}

ScanSettingsValues ScanSettings::Get() const {
  std::lock_guard lk(mu_);
  return v_;
}

}  // namespace crane
