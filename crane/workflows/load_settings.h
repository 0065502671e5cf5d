// load_settings.h: LoadSettings, the load workflow's configured values: the
// travel frequency, the arrival tolerances, the motion and transform
// timeouts, the default step mode and the period of the wait loops. Values
// of 0 or less are ignored. One lock, a leaf: taken alone or last.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace crane {

struct LoadSettingsValues {
  double speedHz = 50;
  double posTolXYMm = 20;
  double posTolZMm = 16;
  double velTolMmS = 1;
  std::chrono::nanoseconds axisTimeout = std::chrono::seconds(3600);
  std::chrono::nanoseconds transformTimeout = std::chrono::seconds(3600);
  bool defaultStepMode = false;
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(100);
};

class LoadSettings {
 public:
  void SetSpeedHz(double hz);
  void SetPosToleranceXYMm(double mm);
  void SetPosToleranceZMm(double mm);
  void SetVelToleranceMmS(double mm_s);
  void SetAxisTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds GetAxisTimeout() const;
  void SetTransformTimeout(std::chrono::nanoseconds d);
  void SetDefaultStepMode(bool on);
  bool GetDefaultStepMode() const;
  void SetPollInterval(std::chrono::nanoseconds d);

  LoadSettingsValues Get() const;
  // The arrival tolerance of one axis in 0.1 mm ("z" has its own).
  int32_t AxisToleranceRaw(const std::string& axis) const;

 private:
  mutable std::mutex mu_;
  LoadSettingsValues v_;
};

}  // namespace crane
