// plc_registers.h: the crane PLC's holding registers and coils as crane uses
// them. Addresses are Modbus data addresses exactly as they travel (no offset
// of one). int32 values span two registers, low word at the lower address.
// Pure constants and lookups; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace crane::plc {

// Main block and hooks.
inline constexpr uint16_t kMainStart = 500;
inline constexpr uint16_t kMainCount = 28;           // three axis blocks, no hooks
inline constexpr uint16_t kMainCountWithHooks = 68;  // 500..567 includes the hooks
inline constexpr uint16_t kHookStart = 530;
inline constexpr uint16_t kHookCount = 38;  // 530..567
inline constexpr int kHookCountRecords = 4;
inline constexpr int kAxisBlockStride = 10;

// Offsets inside one eight-register axis or hook record.
inline constexpr int kOffVelocity = 0;
inline constexpr int kOffReqFreq = 2;
inline constexpr int kOffDest = 4;      // int32, 4 low / 5 high
inline constexpr int kOffPosition = 6;  // int32, 6 low / 7 high

// Limits block.
inline constexpr uint16_t kLimitsStart = 1000;
inline constexpr uint16_t kLimitsCount = 53;    // 1000..1052
inline constexpr uint16_t kLimitXMax = 1000;    // then X min, Y max, Y min, Z max, Z min
inline constexpr int kSoftLimitRegs = 12;       // first twelve registers of the block
inline constexpr uint16_t kYMiddle = 1040;      // int32 0.1 mm, 0 = not given
inline constexpr uint16_t kRefX = 1042;         // int32 mm
inline constexpr uint16_t kRefY = 1048;         // int32 mm
inline constexpr uint16_t kRefZ = 1050;         // int32 mm, used as -|Z|; 0 = not given
inline constexpr uint16_t kRefBlockCount = 10;  // 1042..1051
inline constexpr uint16_t kConveyorDir = 1052;  // int16, 0 toward negative

// Bag, placement and spreader parameters.
inline constexpr uint16_t kBagDiameter = 1110;  // 1110..1115 read as one block of six
inline constexpr uint16_t kPlaceParamCount = 6;
inline constexpr uint16_t kRopeLength = 1112;  // with 1113 as a pair
inline constexpr uint16_t kLayer2Settle = 1113;
inline constexpr uint16_t kLayer1CenterGap = 1114;
inline constexpr uint16_t kFenceGap = 1115;
inline constexpr uint16_t kLoadDir = 1116;
inline constexpr uint16_t kTightenLayer1 = 1117;
inline constexpr uint16_t kTightenLayer2 = 1118;
inline constexpr uint16_t kTightenDistance = 1134;  // int32
inline constexpr uint16_t kBagQuantity = 1230;

// Command registers (built-in numbers; crane.json may move them).
inline constexpr uint16_t kLoadTrigger = 1223;
inline constexpr uint16_t kScanTrigger = 1224;
inline constexpr uint16_t kGrabTrigger = 1225;
inline constexpr uint16_t kTransformTrigger = 1227;
inline constexpr uint16_t kGrabCount = 1237;

// Coil values on the wire.
inline constexpr uint16_t kCoilOn = 0xFF00;
inline constexpr uint16_t kCoilOff = 0x0000;
// The fault coil of an axis sits three above its locate coil.
inline constexpr uint16_t kFaultCoilOffset = 3;

// Register numbers of one axis.
struct AxisConfig {
  const char* Name;     // "X", "Y", "Z"
  uint16_t BaseReg;     // velocity register, start of the axis block
  uint16_t CoilLocate;  // locate coil; fault coil = CoilLocate + 3
  uint16_t RegReqFreq;  // int16 Hz
  uint16_t RegDest;     // int32 destination of the next move
  uint16_t RegPos;      // int32 actual position
};

inline constexpr AxisConfig kAxisX{"X", 500, 1500, 502, 1504, 506};
inline constexpr AxisConfig kAxisY{"Y", 510, 1510, 512, 1514, 516};
inline constexpr AxisConfig kAxisZ{"Z", 520, 1520, 522, 1524, 526};

// Looks an axis up by its lower-case key "x", "y" or "z" (the caller lower-
// cases); nullopt for anything else.
inline std::optional<AxisConfig> LookupAxis(std::string_view key) {
  if (key == "x") return kAxisX;
  if (key == "y") return kAxisY;
  if (key == "z") return kAxisZ;
  return std::nullopt;
}

}  // namespace crane::plc
