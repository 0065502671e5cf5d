// modbus_decode.h: how the poll reads the PLC's register blocks: the axis and
// hook records of the main block, the soft limits and the Y middle of the
// limits block. Pure functions; they read only what lies inside the block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/plc_registers.h"

namespace crane::modbus {

// One eight-register axis or hook record at `offset`.
AxisMotion ParseAxisMotion(const std::vector<uint16_t>& regs, size_t offset);

// Offset of `reg` in a block starting at `start` when `width` registers from
// it lie inside a block of `size`; the offset is 16-bit, so a start above
// `reg` never qualifies.
std::optional<size_t> OffsetIn(uint16_t start, size_t size, uint16_t reg, size_t width);

int32_t Int32At(const std::vector<uint16_t>& regs, size_t off);

// What one main-block read shows: the axes (their destinations are crane's
// own and not taken), and the hooks when the block carries them.
struct MainReading {
  std::optional<std::array<AxisMotion, 3>> axes;  // X, Y, Z
  std::optional<std::array<AxisMotion, plc::kHookCountRecords>> hooks;
};
// The block as read from `start` (the axes are known at 500 only).
MainReading DecodeMain(const std::vector<uint16_t>& regs, uint16_t start);
// The four hook records of the hook block.
std::array<AxisMotion, plc::kHookCountRecords> DecodeHooks(const std::vector<uint16_t>& regs);

// The soft limits and the Y middle of a limits block read from `lstart`, into
// `limits` (what the block does not carry stays).
void DecodeLimits(const std::vector<uint16_t>& regs, uint16_t lstart, LimitsData& limits);

}  // namespace crane::modbus
