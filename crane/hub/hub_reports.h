// hub_reports.h: HubReporter, what the hub manager tells vantor on its own:
// the crane position on every motion update that moves, the four hook
// holding flags when they change, and every tick the state, the position
// (when none went out lately), the hooks and the spreader shape. Also the
// origin that the positions are relative to. posMu_ guards the motion
// memory, the threshold and the shape and is never held while sending or
// calling another object.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "crane/hub/hub_channel.h"
#include "crane/hub/hub_wiring.h"

namespace crane {

struct MotionData;
struct LimitsData;
struct OriginRaw;

class HubReporter {
 public:
  static constexpr int32_t kDefaultHookThresholdRaw = 20;  // 2.0 mm

  HubReporter(const HubWiring& wiring, HubChannel& channel, std::chrono::milliseconds posRecent)
      : wiring_(wiring), channel_(channel), posRecent_(posRecent) {}
  HubReporter(const HubReporter&) = delete;
  HubReporter& operator=(const HubReporter&) = delete;

  // Records the send time, then sends "pos %d %d %d".
  void SendPosChat(int32_t x, int32_t y, int32_t z);
  // mm above 0: the threshold becomes mm x 10 rounded half away from zero.
  void SetHookGrabThresholdMm(double mm);
  // The threshold in 0.1 mm; 20 when not above 0.
  int32_t GetHookGrabThresholdRaw() const;
  // "square" for r / rect / square / 口字 / 口字形 (trimmed, any case), else
  // "line"; stored, and sent as "vantor hooks shape ..." while connected.
  void SetHookShape(const std::string& word);
  std::string GetHookShape() const;
  // "vantor hooks %d,%d,%d,%d pos=%.1f,%.1f,%.1f,%.1f"; a threshold not
  // above 0 counts as 20. Does not look at HasHooks.
  static std::string FormatHooksChatMsg(int32_t thresholdRaw, const MotionData& motion);

  // The origin of one axis in 0.1 mm: the valid reference point, else the
  // middle of the soft limits (`limits` when given, else the client's).
  int32_t GetOriginRaw(const std::string& axis, const LimitsData* limits = nullptr) const;
  OriginRaw CurrentOrigin() const;

  // The Modbus client's motion callback (runs on the poll task).
  void OnMotionUpdate(const MotionData& motion, const LimitsData& limits);
  // The tick's reports (runs on the processing task).
  void PeriodicReports();

 private:
  const HubWiring& wiring_;
  HubChannel& channel_;
  const std::chrono::milliseconds posRecent_;

  mutable std::mutex posMu_;
  int32_t lastXPos_ = 0, lastYPos_ = 0, lastZPos_ = 0;
  bool hasLastPos_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastPosSentAt_;
  int32_t hookThresholdRaw_ = kDefaultHookThresholdRaw;
  std::array<bool, 4> lastHookStates_{};
  bool hasLastHooks_ = false;
  std::string hookShape_ = "line";
};

}  // namespace crane
