// modbus_records.h: the plain records of the PLC link: the motion and limits
// pictures, the reference point, the link statistics, the client's options
// and poll periods, the replies of the axis, reference and parameter reads,
// and the callback shapes. Values only; any thread may copy them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace crane {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct AxisMotion {
  int16_t Velocity = 0;  // 0.1 mm/s
  int16_t ReqFreq = 0;   // Hz
  int32_t Dest = 0;      // 0.1 mm; X/Y/Z: last commanded by crane, hooks: from the PLC
  int32_t Position = 0;  // 0.1 mm
  bool operator==(const AxisMotion&) const = default;
};

struct MotionData {
  AxisMotion X, Y, Z;
  AxisMotion Hooks[4];
  bool HasHooks = false;
};

struct AxisLimits {
  int32_t Max = 0, Min = 0, Mid = 0;  // 0.1 mm; only Y.Mid is ever set
};

struct LimitsData {
  AxisLimits X, Y, Z;
  int32_t YMid = 0;  // 0.1 mm, from 1040-1041
};

using MotionUpdateCallback = std::function<void(MotionData, LimitsData)>;

struct ReferencePoint {
  bool Valid = false;
  double X = 0, Y = 0, Z = 0;            // mm
  int32_t XRaw = 0, YRaw = 0, ZRaw = 0;  // 0.1 mm
  SysTime Timestamp{};
};

struct ModbusStats {
  bool Connected = false;
  uint64_t SuccessCount = 0;
  uint64_t ErrorCount = 0;
  std::chrono::nanoseconds LastRTT{0};
  SysTime LastPollTime{};
  std::string LastError;
  int ConsecutiveErr = 0;
};

// What NewModbusClient takes from crane.json (defaults are the built-in ones).
struct ModbusClientOptions {
  std::string addr = "127.0.0.1:502";
  uint8_t unit_id = 1;
  uint16_t start_addr = 500;
  uint16_t reg_count = 28;
  int poll_ms = 200;
  uint16_t limits_start_addr = 1000;
  uint16_t limits_reg_count = 53;
  int limits_poll_ms = 5000;
};

// Fixed periods of the poll loop; tests shorten them.
struct PollTiming {
  std::chrono::milliseconds kick_delay{10};      // first poll after a period change
  std::chrono::milliseconds min_wait{20};        // floor of the wait between polls
  std::chrono::milliseconds fast_rtt_limit{80};  // older pictures are not handed on in fast poll
  std::chrono::milliseconds fast_scan_trigger{200};  // scan trigger interval in fast poll
};

struct MotionSnapshot {
  MotionData motion;
  SysTime last_poll{};              // end of the last successful main-block read
  std::chrono::nanoseconds rtt{0};  // its round-trip time
};

struct LimitsSnapshot {
  LimitsData limits;
  std::optional<SteadyTime> last_read;  // last successful limits read
};

struct AxisInPosition {
  bool in_position = false;
  int32_t position = 0;
  int16_t velocity = 0;
};

struct YMidPos {
  int32_t raw = 0;
  double mm = 0;
};

struct PlcRefParams {
  int32_t x_mm = 0, x_raw = 0, y_mm = 0, y_raw = 0, z_mm = 0;  // as read
  double x = 0, y = 0, z = 0;                                  // z as -|Z|
};

struct PlacePlanParams {
  int16_t diameter = 0, height = 0, rope_length = 0, layer2_settle = 0, layer1_center_gap = 0,
          fence_gap = 0, bag_quantity = 0;
};

struct PlanParams {
  int16_t rope_length = 0, layer2_settle = 0;
};

struct DirReading {
  int16_t value = 0;
  std::string word;  // "靠负方向" / "靠正方向"
};

struct DirSync {
  int16_t direction = 0;
  std::string word;
  bool from_plc = false;
};

using LinkStatusFn = std::function<void(bool connected, const std::string& reason)>;
using TriggerFn = std::function<void()>;
using GateFn = std::function<bool()>;
using RefChangeFn = std::function<void(ReferencePoint, bool)>;
using PanicFn = std::function<void(const std::string&)>;

}  // namespace crane
