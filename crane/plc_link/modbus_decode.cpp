// The poll's register decoding.
#include "crane/plc_link/modbus_decode.h"

#include "crane/plc_link/modbus_transport.h"

namespace crane::modbus {

// A field whose registers lie past the end of the block keeps its AxisMotion default. The signed
// casts turn a register of 65535 into -1.
AxisMotion ParseAxisMotion(const std::vector<uint16_t>& regs, size_t offset) {
  AxisMotion m;
  auto has = [&](size_t i) { return offset + i < regs.size(); };
  if (has(plc::kOffVelocity)) m.Velocity = static_cast<int16_t>(regs[offset + plc::kOffVelocity]);
  if (has(plc::kOffReqFreq)) m.ReqFreq = static_cast<int16_t>(regs[offset + plc::kOffReqFreq]);
  if (has(plc::kOffDest + 1)) {
    m.Dest = JoinInt32(regs[offset + plc::kOffDest], regs[offset + plc::kOffDest + 1]);
  }
  if (has(plc::kOffPosition + 1)) {
    m.Position = JoinInt32(regs[offset + plc::kOffPosition], regs[offset + plc::kOffPosition + 1]);
  }
  return m;
}

std::optional<size_t> OffsetIn(uint16_t start, size_t size, uint16_t reg, size_t width) {
  const auto off = static_cast<uint16_t>(reg - start);
  // With start 1200, reg 1210 and width 2 the offset is 10, so the block needs at least 12
  // registers. The sum is made in size_t and cannot wrap at 65536.
  if (static_cast<size_t>(off) + width <= size) return off;
  return std::nullopt;
}

// Has no bounds check: the caller must know that off + 1 lies inside the block.
int32_t Int32At(const std::vector<uint16_t>& regs, size_t off) {
  return JoinInt32(regs[off], regs[off + 1]);
}

MainReading DecodeMain(const std::vector<uint16_t>& regs, uint16_t start) {
  MainReading r;
  if (start != plc::kMainStart) return r;
  // Records start ten registers apart. The axes are set however short the block is.
  r.axes = std::array<AxisMotion, 3>{ParseAxisMotion(regs, 0), ParseAxisMotion(regs, 10),
                                     ParseAxisMotion(regs, 20)};
  if (regs.size() < plc::kMainCountWithHooks) return r;
  std::array<AxisMotion, plc::kHookCountRecords> hooks;
  // Hook records follow the three axes, so the one at i = 3 starts at register 60.
  for (int i = 0; i < plc::kHookCountRecords; ++i) hooks[i] = ParseAxisMotion(regs, 30 + 10 * i);
  r.hooks = hooks;
  return r;
}

std::array<AxisMotion, plc::kHookCountRecords> DecodeHooks(const std::vector<uint16_t>& regs) {
  std::array<AxisMotion, plc::kHookCountRecords> hooks;
  for (int i = 0; i < plc::kHookCountRecords; ++i) hooks[i] = ParseAxisMotion(regs, 10 * i);
  return hooks;
}

void DecodeLimits(const std::vector<uint16_t>& regs, uint16_t lstart, LimitsData& limits) {
  const auto& r = regs;
  // The six limits are taken together or not at all, so a short block cannot mix new limits with
  // old ones.
  if (r.size() >= static_cast<size_t>(plc::kSoftLimitRegs)) {
    limits.X.Max = Int32At(r, 0);
    limits.X.Min = Int32At(r, 2);
    limits.Y.Max = Int32At(r, 4);
    limits.Y.Min = Int32At(r, 6);
    limits.Z.Max = Int32At(r, 8);
    limits.Z.Min = Int32At(r, 10);
  }
  // Checked apart from the soft limits: either can be updated without the other.
  if (auto off = OffsetIn(lstart, r.size(), plc::kYMiddle, 2)) {
    limits.YMid = Int32At(r, *off);
    limits.Y.Mid = limits.YMid;
  }
}

}  // namespace crane::modbus
