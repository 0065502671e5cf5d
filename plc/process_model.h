// process_model.h: the simulated crane PLC's process: three positioning axes
// (X, Y, Z) with soft limits, an overtravel window and numbered faults, plus
// the spreader's grab, final-grab and transform sequences driven by command
// registers. Plain data; the caller serialises access (see shared_state.h).
//
// Units: positions, destinations and limits in 0.1 mm ("units"), velocities in
// units/s, accelerations in units/s², timers in seconds of simulated time,
// ReqFreq in Hz (1 Hz is worth 40 units/s).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plc {

// The overtravel window reaches this far beyond each soft limit (1 m).
inline constexpr int64_t kOvertravelMargin = 10000;

enum FaultReason : uint8_t {
  kNoFault = 0,
  kUpperOvertravel = 1,
  kLowerOvertravel = 2,
  kTargetOutsideWindow = 3,
};

// Cruise speed for a requested frequency: 1000 units/s for 0, else |f| × 40
// clamped to [1000, 32767].
int32_t speedFromReqFreq(int16_t req_freq);

// Rounds half away from zero and saturates to int32; NaN gives 0.
int32_t roundToInt32(double v);

struct SimAxis {
  std::string Name;
  double Tolerance = 100;
  double Position = 0;
  double Velocity = 0;
  int32_t Dest = 0;
  int32_t Accel = 10000;
  int32_t Min = 0;
  int32_t Max = 0;
  int32_t PositionReg = 0;
  int32_t Target = 0;
  int32_t SpeedLimit = 1000;
  int16_t ReqFreq = 25;
  int16_t VelocityReg = 0;
  bool Locate = false;
  bool Moving = false;
  bool InPosition = true;
  bool Fault = false;
  bool AtMax = false;
  bool AtMin = false;
  uint8_t FaultReason = kNoFault;

  // Window edges, in 64-bit so limits near the int32 range cannot wrap.
  int64_t windowHi() const { return int64_t{Max} + kOvertravelMargin; }
  int64_t windowLo() const { return int64_t{Min} - kOvertravelMargin; }

  // The locate coil switched on (latch Dest as Target and start positioning,
  // or fault with code 3) or off (stop positioning; the axis brakes).
  void setLocate(bool on);
  // Advances the axis by dt seconds.
  void updateMotion(double dt);
};

SimAxis newSimAxis(const std::string& name, int32_t initial, int32_t min, int32_t max);

struct PlcState {
  SimAxis X, Y, Z;
  double GrabTimer = 0;
  double TransformTimer = 0;
  int32_t PickupX = 80000;
  int32_t PickupY = 0;
  int16_t ScanStepReg = 0;
  int16_t GrabReg = 0;
  int16_t TransformReg = 0;
  int16_t GrabCountReg = 0;
  bool JawsClosed = false;
  bool Transforming = false;
  uint8_t GrabStep = 0;

  // Advances the grab (first) and transform sequences by dt seconds. Each
  // event line the sequences produce is appended to `messages`.
  void stepSequences(double dt, std::vector<std::string>& messages);
  // Its two sequences.
  void stepGrab(double dt, std::vector<std::string>& messages);
  void stepTransform(double dt, std::vector<std::string>& messages);
  // One whole model tick: X, Y, Z motion, then the sequences.
  void tick(double dt, std::vector<std::string>& messages);
};

PlcState newPlcState();

}  // namespace plc
