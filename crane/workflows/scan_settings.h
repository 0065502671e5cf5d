// scan_settings.h: ScanSettings, the scan workflow's configured values: the
// fixed periods, the inverter frequency, the position and velocity
// tolerances, the axis timeout and the axis wait's period. One lock, a leaf:
// taken alone or last; a run reads one snapshot (Get) at its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace crane {

// Fixed periods of the scan; tests shorten them.
struct ScanTiming {
  std::chrono::milliseconds progress_every{2000};      // axis progress log line
  std::chrono::milliseconds link_loss_limit{3000};     // link loss tolerated during a wait
  std::chrono::milliseconds standstill{3000};          // PLC standstill before it counts as a stop
  std::chrono::milliseconds scanner_start_pause{300};  // after "pellor start"
};

struct ScanTolerances {
  double pos_mm = 0;    // the general position tolerance
  double vel_mm_s = 0;  // the standstill velocity tolerance
};

struct ScanSettingsValues {
  ScanTiming timing;
  double defaultSpeedMmS = 25;
  int32_t posToleranceRaw = 200;
  int32_t posToleranceXYRaw = 200;
  int32_t posToleranceZRaw = 160;
  int16_t velToleranceRaw = 10;
  std::chrono::nanoseconds axisTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(100);

  // The position tolerance of one axis in 0.1 mm ("x"/"y", "z", else the general one).
  int32_t AxisToleranceRaw(const std::string& axis) const;
};

class ScanSettings {
 public:
  void SetTiming(const ScanTiming& t);
  void SetPollInterval(std::chrono::milliseconds d);
  void SetDefaultSpeed(double hz);
  void SetToleranceMm(double mm);
  void SetAxisTolerance(const std::string& axis, int32_t raw);
  void SetAxisToleranceMm(const std::string& axis, double mm);
  double GetAxisTolerance(const std::string& axis) const;
  void SetVelToleranceMmS(double mm_s);
  ScanTolerances GetTolerances() const;
  void SetAxisTimeout(std::chrono::nanoseconds d);

  ScanSettingsValues Get() const;

 private:
  mutable std::mutex mu_;
  ScanSettingsValues v_;
};

}  // namespace crane
