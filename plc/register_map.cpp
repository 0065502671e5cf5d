/*
 * Translates Modbus addresses into fields of PlcState. Axis addresses are resolved by findBlock,
 * limits by limitCell, and single registers by a switch. A 32-bit value takes two registers, low
 * word first, and each write replaces one half and keeps the other. Unmapped addresses read as 0
 * or false, while a write returns false for an address it refuses. Nothing here locks, so callers
 * must hold the state's lock.
 */
#include "plc/register_map.h"

namespace plc {
namespace {

constexpr uint16_t kLimitsStart = 1000;
constexpr int kLimitRegisters = 12;
constexpr uint16_t kYMiddleLow = 1040;
constexpr uint16_t kYMiddleHigh = 1041;
constexpr uint16_t kScanStepReg = 1224;
constexpr uint16_t kGrabReg = 1225;
constexpr uint16_t kTransformReg = 1227;
constexpr uint16_t kGrabCountReg = 1237;
constexpr int kBlockSize = 10;

// The axis an address falls into, with its offset 0..9 in the block.
struct BlockRef {
  int axis = -1;  // 0 X, 1 Y, 2 Z; -1 outside every block
  int offset = 0;
};

BlockRef findBlock(uint16_t address) {
  // Listed as X, Y, Z twice, so i % 3 is the axis and both ranges reach the same fields. Address
  // 1513 matches index 4: axis 1 (Y), offset 3.
  static constexpr uint16_t kBases[] = {500, 510, 520, 1500, 1510, 1520};
  for (int i = 0; i < 6; ++i) {
    if (address >= kBases[i] && address < kBases[i] + kBlockSize) {
      return BlockRef{i % 3, address - kBases[i]};
    }
  }
  return {};
}

const SimAxis& axisOf(const PlcState& s, int axis) {
  return axis == 0 ? s.X : axis == 1 ? s.Y : s.Z;
}
SimAxis& axisOf(PlcState& s, int axis) {
  return axis == 0 ? s.X : axis == 1 ? s.Y : s.Z;
}

// 100000 is 0x000186A0: the low word is 0x86A0 and the high word 1. Going through uint32_t keeps
// the bits of negative values.
uint16_t lowWord(int32_t v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF);
}
uint16_t highWord(int32_t v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16);
}
// Replaces the low 16 bits and keeps the high ones, so the two halves can be written in either
// order.
int32_t withLow(int32_t v, uint16_t w) {
  return static_cast<int32_t>((static_cast<uint32_t>(v) & 0xFFFF0000u) | w);
}
int32_t withHigh(int32_t v, uint16_t w) {
  return static_cast<int32_t>((static_cast<uint32_t>(v) & 0x0000FFFFu) |
                              (static_cast<uint32_t>(w) << 16));
}

// Limits in register order: XMax, XMin, YMax, YMin, ZMax, ZMin.
template <typename State>
auto& limitCell(State& s, int pair) {
  // As a template this yields a const reference for reading and a writable one for a mutable
  // state. Pair 3 is Y with an odd index, so YMin.
  auto& axis = pair < 2 ? s.X : pair < 4 ? s.Y : s.Z;
  return pair % 2 == 0 ? axis.Max : axis.Min;
}

}  // namespace

int32_t yMiddle(const PlcState& state) {
  // 64-bit sum: two int32 limits may not add up within 32 bits.
  return static_cast<int32_t>((int64_t{state.Y.Max} + int64_t{state.Y.Min}) / 2);
}

uint16_t readRegister(const PlcState& state, uint16_t address) {
  BlockRef b = findBlock(address);
  if (b.axis >= 0) {
    const SimAxis& a = axisOf(state, b.axis);
    switch (b.offset) {
      case 0:
        return static_cast<uint16_t>(a.VelocityReg);
      case 2:
        return static_cast<uint16_t>(a.ReqFreq);
      case 4:
        return lowWord(a.Dest);
      case 5:
        return highWord(a.Dest);
      case 6:
        return lowWord(a.PositionReg);
      case 7:
        return highWord(a.PositionReg);
      default:
        return 0;
    }
  }
  if (address >= kLimitsStart && address < kLimitsStart + kLimitRegisters) {
    // Two registers per limit: address 1007 is index 7, pair 3, odd, so the high word of YMin.
    int index = address - kLimitsStart;
    int32_t v = limitCell(state, index / 2);
    return index % 2 == 0 ? lowWord(v) : highWord(v);
  }
  switch (address) {
    case kYMiddleLow:
      return lowWord(yMiddle(state));
    case kYMiddleHigh:
      return highWord(yMiddle(state));
    case kScanStepReg:
      return static_cast<uint16_t>(state.ScanStepReg);
    case kGrabReg:
      return static_cast<uint16_t>(state.GrabReg);
    case kTransformReg:
      return static_cast<uint16_t>(state.TransformReg);
    case kGrabCountReg:
      return static_cast<uint16_t>(state.GrabCountReg);
    default:
      return 0;
  }
}

void writeLimitRegister(PlcState& state, int index, uint16_t value) {
  if (index < 0 || index >= kLimitRegisters) return;
  // Changing a limit doesn't touch a running move here; updateMotion works with the new window on
  // its next call.
  int32_t& cell = limitCell(state, index / 2);
  cell = index % 2 == 0 ? withLow(cell, value) : withHigh(cell, value);
}

bool writeRegister(PlcState& state, uint16_t address, uint16_t value) {
  BlockRef b = findBlock(address);
  if (b.axis >= 0) {
    SimAxis& a = axisOf(state, b.axis);
    switch (b.offset) {
      case 2:
        a.ReqFreq = static_cast<int16_t>(value);
        // A running move takes the new speed at once; otherwise setLocate works it out when the
        // next move starts.
        if (a.Locate) a.SpeedLimit = speedFromReqFreq(a.ReqFreq);
        return true;
      case 4:
      case 5:
        // Each half takes effect by itself, so between two separate writes Dest mixes old and new
        // words. A multiple-register write hides this by holding the lock across both.
        a.Dest = b.offset == 4 ? withLow(a.Dest, value) : withHigh(a.Dest, value);
        // A positioning axis follows a new destination at once.
        if (a.Locate) a.Target = a.Dest;
        return true;
      default:
        return false;
    }
  }
  if (address >= kLimitsStart && address < kLimitsStart + kLimitRegisters) {
    writeLimitRegister(state, address - kLimitsStart, value);
    return true;
  }
  switch (address) {
    case kScanStepReg:
      state.ScanStepReg = static_cast<int16_t>(value);
      return true;
    case kGrabReg:
      // The sequence reacts on the next tick: 1 starts it or lets it run on, any other value
      // abandons it.
      state.GrabReg = static_cast<int16_t>(value);
      return true;
    case kTransformReg:
      state.TransformReg = static_cast<int16_t>(value);
      return true;
    case kGrabCountReg:
      state.GrabCountReg = static_cast<int16_t>(value);
      return true;
    default:
      return false;
  }
}

bool readCoil(const PlcState& state, uint16_t address) {
  // The coils read the first four status flags, the discrete inputs all six.
  BlockRef b = findBlock(address);
  return b.axis >= 0 && b.offset <= 3 && readDiscreteInput(state, address);
}

bool writeCoil(PlcState& state, uint16_t address, bool on) {
  BlockRef b = findBlock(address);
  if (b.axis < 0) return false;
  SimAxis& a = axisOf(state, b.axis);
  switch (b.offset) {
    case 0:
      // Writing on again latches Dest once more. The write counts as accepted even if setLocate
      // raises a fault, which the client sees in the fault flag.
      a.setLocate(on);
      return true;
    case 3:
      // Switching on clears the fault; switching off is accepted and does nothing.
      if (on) {
        a.Fault = false;
        a.FaultReason = kNoFault;
      }
      return true;
    default:
      return false;
  }
}

bool readDiscreteInput(const PlcState& state, uint16_t address) {
  // Offsets 0 to 5 hold flags; 6 to 9 belong to the block but read as false.
  BlockRef b = findBlock(address);
  if (b.axis < 0) return false;
  const SimAxis& a = axisOf(state, b.axis);
  switch (b.offset) {
    case 0:
      return a.Locate;
    case 1:
      return a.Moving;
    case 2:
      return a.InPosition;
    case 3:
      return a.Fault;
    case 4:
      return a.AtMax;
    case 5:
      return a.AtMin;
    default:
      return false;
  }
}

}  // namespace plc
