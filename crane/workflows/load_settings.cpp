// LoadSettings: the load workflow's configured values.
#include "crane/workflows/load_settings.h"

#include "crane/machine/units.h"
#include "libcommon/text.h"

namespace crane {

// Holds the load configuration behind one mutex, which every setter and getter takes for itself.
// The speed, tolerance and timeout setters keep the previous value when given zero or less, and a
// NaN fails the same comparison. Readers take one value, a converted axis tolerance, or a copy of
// the whole set through Get.
void LoadSettings::SetSpeedHz(double hz) {
  std::lock_guard lk(mu_);
  if (hz > 0) v_.speedHz = hz;
}
void LoadSettings::SetPosToleranceXYMm(double mm) {
  std::lock_guard lk(mu_);
  if (mm > 0) v_.posTolXYMm = mm;
}
void LoadSettings::SetPosToleranceZMm(double mm) {
  std::lock_guard lk(mu_);
  if (mm > 0) v_.posTolZMm = mm;
}
void LoadSettings::SetVelToleranceMmS(double mm_s) {
  std::lock_guard lk(mu_);
  if (mm_s > 0) v_.velTolMmS = mm_s;
}
void LoadSettings::SetAxisTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  if (d.count() > 0) v_.axisTimeout = d;
}
std::chrono::nanoseconds LoadSettings::GetAxisTimeout() const {
  std::lock_guard lk(mu_);
  return v_.axisTimeout;
}
void LoadSettings::SetTransformTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  if (d.count() > 0) v_.transformTimeout = d;
}
void LoadSettings::SetDefaultStepMode(bool on) {
  std::lock_guard lk(mu_);
  v_.defaultStepMode = on;
}
bool LoadSettings::GetDefaultStepMode() const {
  std::lock_guard lk(mu_);
  return v_.defaultStepMode;
}
void LoadSettings::SetPollInterval(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  v_.pollInterval = d;
}

LoadSettingsValues LoadSettings::Get() const {
  // The copy is made under the lock, so its fields belong to one moment and later setters don't
  // change it.
  std::lock_guard lk(mu_);
  return v_;
}

int32_t LoadSettings::AxisToleranceRaw(const std::string& axis) const {
  double mm;
  {
    std::lock_guard lk(mu_);
    // Case is ignored, but any name other than "z" gets the XY tolerance. With the defaults, "Z"
    // gives 16 mm, 160 in units of 0.1 mm.
    if (common::ToLowerAscii(axis) == "z") {
      mm = v_.posTolZMm > 0 ? v_.posTolZMm : 16;
    } else {
      mm = v_.posTolXYMm > 0 ? v_.posTolXYMm : 20;
    }
  }
  return MmToRaw(mm);
}

}  // namespace crane
