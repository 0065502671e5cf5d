// ParameterRegisters: the PLC's direction registers and its bag and
// placement parameters.
#include "crane/plc_link/parameter_registers.h"

#include <mutex>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "crane/plc_link/modbus_decode.h"
#include "crane/plc_link/plc_registers.h"

namespace crane {
namespace {

using common::Error;
using common::Result;
using common::Status;

// Any nonzero value means positive, -1 and 2 as well as 1.
const char* dirWord(int16_t v) {
  return v != 0 ? kAlignPositive : kAlignNegative;
}

}  // namespace

void ParameterRegisters::SetLoadDirReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  loadDirReg_ = reg;
}

uint16_t ParameterRegisters::GetLoadDirReg() const {
  std::shared_lock lk(mu_);
  // Zero stands for "use the built-in register", so setting 0 returns to 1116. The lock is
  // released on return, before callers start any link traffic.
  return loadDirReg_ != 0 ? loadDirReg_ : plc::kLoadDir;
}

// ---- directions ----

Result<DirReading> ParameterRegisters::ReadPLCConveyorDir() {
  auto v = link_.ReadInt16(plc::kConveyorDir);
  if (!v.ok()) return v.error().Wrap("read PLC register 1052 (INT16) failed");
  return DirReading{*v, dirWord(*v)};
}

// The last field tells whether the PLC supplied the result. When the link is down or the read
// fails, the error is dropped and the machine's current alignment is returned, with 1 or 0 made up
// from it. On success the raw register value is passed on, so it need not be 0 or 1.
DirSync ParameterRegisters::SyncConveyorDirFromPLC() {
  if (link_.IsConnected()) {
    auto d = ReadPLCConveyorDir();
    if (d.ok()) {
      SetPlanAlignment(d->word);
      return {d->value, d->word, true};
    }
  }
  GrabOrientation cur = GetPlanAlignment();
  return {static_cast<int16_t>(cur == kAlignPositive ? 1 : 0), cur, false};
}

Result<DirReading> ParameterRegisters::ReadPLCLoadDir() {
  // Read once, so the error names the register that was really asked even if the setting changes
  // meanwhile.
  const uint16_t reg = GetLoadDirReg();
  auto v = link_.ReadInt16(reg);
  if (!v.ok()) return v.error().WrapFormat("read PLC register %d (INT16) failed", reg);
  return DirReading{*v, dirWord(*v)};
}

DirSync ParameterRegisters::SyncLoadDirFromPLC() {
  if (link_.IsConnected()) {
    auto d = ReadPLCLoadDir();
    if (d.ok()) {
      SetInternalLoadDir(d->value);
      return {d->value, d->word, true};
    }
  }
  return {GetInternalLoadDir(), GetLoadAlignment(), false};
}

Status ParameterRegisters::WritePLCLoadDir(int16_t dir) {
  // The setting changes before the write and stays changed if the write fails. It keeps `dir` as
  // given, while the register gets only 0 or 1: 5 is stored as 5 and written as 1.
  SetInternalLoadDir(dir);
  if (!link_.IsConnected()) return common::OkStatus();  // the setting alone changes
  return link_.WriteSingleRegister(GetLoadDirReg(), dir != 0 ? 1 : 0);
}

void ParameterRegisters::TakeFromPoll(const std::vector<uint16_t>& regs, uint16_t lstart) {
  if (auto off = modbus::OffsetIn(lstart, regs.size(), plc::kConveyorDir, 1)) {
    SetPlanAlignment(regs[*off] == 0 ? kAlignNegative : kAlignPositive);
  }
  // In a block of 53 registers from 1000, the conveyor direction sits at offset 52, but the
  // default load direction register 1116 lies outside. The load direction is then left alone,
  // unless SetLoadDirReg has moved it into the block.
  if (auto off = modbus::OffsetIn(lstart, regs.size(), GetLoadDirReg(), 1)) {
    SetInternalLoadDir(static_cast<int16_t>(regs[*off]));
  }
}

// ---- bag and placement parameters ----

Result<PlacePlanParams> ParameterRegisters::ReadPLCPlacePlanParams() {
  auto regs = link_.ReadHoldingRegisters(plc::kBagDiameter, plc::kPlaceParamCount);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1110~1115 failed");
  const auto& r = *regs;
  if (r.size() < plc::kPlaceParamCount) {
    return Error::Format("insufficient registers returned for 1110~1115: %zu", r.size());
  }
  // Register 1230 lies far from the block and needs a second request, so the quantity may be
  // slightly newer than the rest. If either read fails, no parameters are returned.
  auto qty = link_.ReadInt16(plc::kBagQuantity);
  if (!qty.ok()) return qty.error().Wrap("read PLC register 1230 failed");
  auto s = [&](int i) { return static_cast<int16_t>(r[i]); };
  // The values are matched by position, s(0) for 1110 up to s(5) for 1115, so the order of
  // PlacePlanParams's members must not change alone. The cast makes them signed: 0xFFFF reads as
  // -1.
  return PlacePlanParams{s(0), s(1), s(2), s(3), s(4), s(5), *qty};
}

Result<PlanParams> ParameterRegisters::ReadPLCPlanParams() {
  auto regs = link_.ReadHoldingRegisters(plc::kRopeLength, 2);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1112~1113 failed");
  const auto& r = *regs;
  // Checked before indexing, as the code doesn't rely on a successful read having returned both
  // registers. These two are also s(2) and s(3) of the larger block above.
  if (r.size() < 2) {
    return Error::Format("insufficient registers returned for 1112~1113: %zu", r.size());
  }
  return PlanParams{static_cast<int16_t>(r[0]), static_cast<int16_t>(r[1])};
}

}  // namespace crane
