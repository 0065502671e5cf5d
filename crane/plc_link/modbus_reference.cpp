// The reference point, the configurable command registers, the PLC's
// direction registers and its bag and placement parameters, as operations of
// the ModbusClient. Fields are read and written under mu_ only; no Modbus
// transaction runs while it is held, and onRefChange is called after it is
// released, so the callback may call back into the client.
#include <cmath>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/modbus_transport.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/machine/units.h"

namespace crane {
namespace {

using common::Error;
using common::Result;
using common::Status;

// Zero is the negative direction and any other value, negative ones included, the positive.
const char* dirWord(int16_t v) {
  return v != 0 ? kAlignPositive : kAlignNegative;
}

}  // namespace

void ModbusClient::SetDefaultRefZ(double z_mm) {
  std::unique_lock lk(mu_);
  defaultRefZMm_ = z_mm;
}

// X is in registers 0-1 of the block, Y in 6-7 and Z in 8-9, which are 1042, 1048 and 1050; the
// four words between X and Y are not used. The PLC holds whole millimetres, while the raw fields
// are in 0.1 mm.
Result<ModbusClient::PlcRefParams> ModbusClient::ReadPLCRefParams() {
  auto regs = ReadHoldingRegisters(plc::kRefX, plc::kRefBlockCount);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1042~1051 failed");
  const auto& r = *regs;
  if (r.size() < plc::kRefBlockCount) {
    return Error::Format("insufficient registers returned for 1042~1051: %zu", r.size());
  }
  PlcRefParams p;
  p.x_mm = modbus::JoinInt32(r[0], r[1]);
  p.y_mm = modbus::JoinInt32(r[6], r[7]);
  p.z_mm = modbus::JoinInt32(r[8], r[9]);
  // ×10 in 64 bits: a PLC value whose raw form does not fit is not taken.
  auto x_raw = FitInt32(static_cast<int64_t>(p.x_mm) * 10);
  auto y_raw = FitInt32(static_cast<int64_t>(p.y_mm) * 10);
  // The largest value that fits is 214748364 mm, raw 2147483640; one more gives 2147483650, above
  // the INT32 maximum. Z has no raw form here; those who store it check its range themselves.
  if (!x_raw || !y_raw) {
    return Error::Format("PLC reference point out of range (X=%d mm, Y=%d mm)", p.x_mm, p.y_mm);
  }
  p.x_raw = *x_raw;
  p.y_raw = *y_raw;
  p.x = p.x_mm;
  p.y = p.y_mm;
  // Z is taken as a depth whatever its sign: 1500 and -1500 both give -1500. Going through double
  // first also keeps the smallest INT32 from overflowing.
  p.z = -std::fabs(static_cast<double>(p.z_mm));
  return p;
}

namespace {
// One value other than zero is enough; three zeros count as no reference point set in the PLC.
bool present(const ModbusClient::PlcRefParams& p) {
  return p.x_mm != 0 || p.y_mm != 0 || p.z_mm != 0;
}
}  // namespace

// Chooses only Z: the PLC's value when it can be read and is not 0, else the default. A failed
// read is thus no error here. X and Y come from SaveCurrentAsRefPointWithZ, which reads the PLC
// block again.
Result<ReferencePoint> ModbusClient::SaveCurrentAsRefPoint() {
  if (!IsConnected()) return Error("modbus is not connected, cannot read reference point");
  double z;
  {
    std::shared_lock lk(mu_);
    z = defaultRefZMm_;
  }
  auto plc = ReadPLCRefParams();
  if (plc.ok() && plc->z_mm != 0) z = plc->z;
  return SaveCurrentAsRefPointWithZ(z);
}

// Z is the caller's; X and Y are the PLC's reference point if it has one, else the current axis
// positions. An unreadable PLC block falls back to the positions as well. A Z that does not fit
// the raw form is refused before anything is stored.
Result<ReferencePoint> ModbusClient::SaveCurrentAsRefPointWithZ(double z_mm) {
  const char* kNoPosition = "modbus is not connected, cannot read current position";
  if (!IsConnected()) return Error(kNoPosition);
  auto plc = ReadPLCRefParams();
  auto z_raw = MmToRawChecked(z_mm);
  if (!z_raw.ok()) return z_raw.error().Wrap("reference point Z");
  ReferencePoint p;
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    // The link may have dropped during the read above, so it is checked again under the lock that
    // also covers motion_; a position left from a lost connection is not saved.
    if (!stats_.Connected) return Error(kNoPosition);
    int32_t x_raw = motion_.X.Position;
    int32_t y_raw = motion_.Y.Position;
    if (plc.ok() && present(*plc)) {
      x_raw = plc->x_raw;
      y_raw = plc->y_raw;
    }
    p.Valid = true;
    p.X = RawToMm(x_raw);
    p.Y = RawToMm(y_raw);
    p.Z = z_mm;
    p.XRaw = x_raw;
    p.YRaw = y_raw;
    p.ZRaw = *z_raw;
    p.Timestamp = std::chrono::system_clock::now();
    refPoint_ = p;
    hasRefPoint_ = true;
    cb = onRefChange_;
  }
  if (cb) invokeCallback("onRefChange", [&] { cb(p, true); });
  return p;
}

// Returns a point only when the held one matches the PLC after the call. Not connected, a failed
// read, three zeros or a value out of range all give nullopt.
std::optional<ReferencePoint> ModbusClient::SyncRefPointFromPLC() {
  if (!IsConnected()) return std::nullopt;
  auto plc = ReadPLCRefParams();
  if (!plc.ok() || !present(*plc)) return std::nullopt;
  ReferencePoint p;
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    if (!stats_.Connected) return std::nullopt;
    // The poll's rule: equal raw values keep the held point and its time stamp.
    const bool changed = takeRefPointLocked(plc->x_mm, plc->y_mm, plc->z_mm);
    // Rebuilds the raw Z the held point should now have, with the default standing in for a PLC Z
    // of 0, to tell whether the values were taken.
    const double z = plc->z_mm != 0 ? plc->z : defaultRefZMm_;
    auto z_raw = MmToRawChecked(z);
    const bool held = hasRefPoint_ && refPoint_.Valid && refPoint_.XRaw == plc->x_raw &&
                      refPoint_.YRaw == plc->y_raw && z_raw.ok() && refPoint_.ZRaw == *z_raw;
    if (!held) return std::nullopt;  // refused as out of range
    p = refPoint_;
    // An unchanged point is returned without a callback, so repeated syncs stay quiet; the save
    // functions call it every time.
    if (changed) cb = onRefChange_;
  }
  if (cb) invokeCallback("onRefChange", [&] { cb(p, true); });
  return p;
}

// Stores the point exactly as given: the mm and raw fields are not checked against each other. A
// point with Valid false counts as none, and the callback is told so.
void ModbusClient::SetRefPoint(const ReferencePoint& p) {
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    refPoint_ = p;
    hasRefPoint_ = p.Valid;
    cb = onRefChange_;
  }
  if (cb) invokeCallback("onRefChange", [&] { cb(p, p.Valid); });
}

// Both parts are read under one lock, so the flag always belongs to the point returned with it.
std::pair<ReferencePoint, bool> ModbusClient::GetRefPoint() const {
  std::shared_lock lk(mu_);
  return {refPoint_, hasRefPoint_};
}

// The callback runs even when no point was held.
void ModbusClient::ClearRefPoint() {
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    refPoint_ = ReferencePoint{};
    hasRefPoint_ = false;
    cb = onRefChange_;
  }
  if (cb) invokeCallback("onRefChange", [&] { cb(ReferencePoint{}, false); });
}

// ---- register numbers ----

void ModbusClient::SetGrabTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  grabTriggerReg_ = reg;
}
void ModbusClient::SetGrabCountReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  grabCountReg_ = reg;
}
void ModbusClient::SetTransformTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  transformTriggerReg_ = reg;
}
void ModbusClient::SetLoadDirReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  loadDirReg_ = reg;
}
// A register number of 0 stands for not configured and selects the built-in register; the other
// getters of this group do the same.
uint16_t ModbusClient::GetGrabTriggerReg() const {
  std::shared_lock lk(mu_);
  return grabTriggerReg_ != 0 ? grabTriggerReg_ : plc::kGrabTrigger;
}
uint16_t ModbusClient::GetGrabCountReg() const {
  std::shared_lock lk(mu_);
  return grabCountReg_ != 0 ? grabCountReg_ : plc::kGrabCount;
}
uint16_t ModbusClient::GetTransformTriggerReg() const {
  std::shared_lock lk(mu_);
  return transformTriggerReg_ != 0 ? transformTriggerReg_ : plc::kTransformTrigger;
}
uint16_t ModbusClient::GetLoadDirReg() const {
  std::shared_lock lk(mu_);
  return loadDirReg_ != 0 ? loadDirReg_ : plc::kLoadDir;
}

// ---- trigger and command registers ----

Result<int16_t> ModbusClient::ReadLoadTrigger() {
  auto v = ReadInt16(GetLoadTriggerReg());
  if (!v.ok()) return v;
  std::unique_lock lk(mu_);
  loadTriggerVal_ = *v;
  // A 1 leaves the edge memory alone: armed stays armed, consumed stays consumed.
  if (*v != 1) lastLoadTriggerVal_ = *v;
  return v;
}

// The remembered values change only after the write succeeded. Writing 1 stores 1 in both, so
// reading that 1 back is no change from 0 to 1.
Status ModbusClient::WriteLoadTrigger(int16_t v) {
  auto st = WriteSingleRegister(GetLoadTriggerReg(), static_cast<uint16_t>(v));
  if (!st.ok()) return st;
  // Our own write is never taken for the PLC's start edge.
  std::unique_lock lk(mu_);
  loadTriggerVal_ = v;
  lastLoadTriggerVal_ = v;
  return st;
}

Result<int16_t> ModbusClient::ReadScanTrigger() {
  auto v = ReadInt16(GetScanTriggerReg());
  if (!v.ok()) return v;
  std::unique_lock lk(mu_);
  scanTriggerVal_ = *v;
  // Same rule as for the load trigger: a 1 seen by this read does not consume the edge.
  if (*v != 1) lastScanTriggerVal_ = *v;
  return v;
}

Status ModbusClient::WriteScanTrigger(int16_t v) {
  auto st = WriteSingleRegister(GetScanTriggerReg(), static_cast<uint16_t>(v));
  if (!st.ok()) return st;
  std::unique_lock lk(mu_);
  scanTriggerVal_ = v;
  lastScanTriggerVal_ = v;
  return st;
}

Result<int16_t> ModbusClient::ReadGrabTrigger() {
  return ReadInt16(GetGrabTriggerReg());
}
Result<int16_t> ModbusClient::ReadGrabCount() {
  return ReadInt16(GetGrabCountReg());
}
Result<int16_t> ModbusClient::ReadTransformStatus() {
  // The status is read from the same register that WriteTransformTrigger writes, so it can return
  // the value just written.
  return ReadInt16(GetTransformTriggerReg());
}

Status ModbusClient::WriteGrabTrigger(int16_t v) {
  // The cast keeps the bit pattern: -1 goes out as 65535 and ReadInt16 registers carry it as two's
  // complement.
  return WriteSingleRegister(GetGrabTriggerReg(), static_cast<uint16_t>(v));
}
Status ModbusClient::WriteGrabCount(int16_t v) {
  return WriteSingleRegister(GetGrabCountReg(), static_cast<uint16_t>(v));
}
Status ModbusClient::WriteTransformTrigger(int16_t v) {
  return WriteSingleRegister(GetTransformTriggerReg(), static_cast<uint16_t>(v));
}

// ---- directions ----

Result<ModbusClient::DirReading> ModbusClient::ReadPLCConveyorDir() {
  auto v = ReadInt16(plc::kConveyorDir);
  if (!v.ok()) return v.error().Wrap("read PLC register 1052 (INT16) failed");
  return DirReading{*v, dirWord(*v)};
}

// Takes the PLC's direction into the plan alignment when it can be read; otherwise changes nothing
// and reports the present setting with from_plc false. A read failure is visible only through that
// flag.
ModbusClient::DirSync ModbusClient::SyncConveyorDirFromPLC() {
  if (IsConnected()) {
    auto d = ReadPLCConveyorDir();
    if (d.ok()) {
      SetPlanAlignment(d->word);
      return {d->value, d->word, true};
    }
  }
  GrabOrientation cur = GetPlanAlignment();
  // The fallback value is 0 or 1, while a value from the PLC is passed on as read.
  return {static_cast<int16_t>(cur == kAlignPositive ? 1 : 0), cur, false};
}

Result<ModbusClient::DirReading> ModbusClient::ReadPLCLoadDir() {
  // Read once, so the error text names the register that was really used even if SetLoadDirReg
  // runs meanwhile.
  const uint16_t reg = GetLoadDirReg();
  auto v = ReadInt16(reg);
  if (!v.ok()) return v.error().WrapFormat("read PLC register %d (INT16) failed", reg);
  return DirReading{*v, dirWord(*v)};
}

ModbusClient::DirSync ModbusClient::SyncLoadDirFromPLC() {
  if (IsConnected()) {
    auto d = ReadPLCLoadDir();
    if (d.ok()) {
      SetInternalLoadDir(d->value);
      return {d->value, d->word, true};
    }
  }
  return {GetInternalLoadDir(), GetLoadAlignment(), false};
}

// The internal setting changes first and stays changed if the write then fails, so an error means
// that only the PLC lacks the new direction.
Status ModbusClient::WritePLCLoadDir(int16_t dir) {
  SetInternalLoadDir(dir);
  if (!IsConnected()) return common::OkStatus();  // the setting alone changes
  // The PLC gets 0 or 1, so a dir of 2 is written as 1, whereas SetInternalLoadDir receives the 2.
  return WriteSingleRegister(GetLoadDirReg(), dir != 0 ? 1 : 0);
}

// ---- bag and placement parameters ----

Result<ModbusClient::PlacePlanParams> ModbusClient::ReadPLCPlacePlanParams() {
  auto regs = ReadHoldingRegisters(plc::kBagDiameter, plc::kPlaceParamCount);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1110~1115 failed");
  const auto& r = *regs;
  if (r.size() < plc::kPlaceParamCount) {
    return Error::Format("insufficient registers returned for 1110~1115: %zu", r.size());
  }
  // The bag quantity lies outside the block and needs a second transaction; if either read fails,
  // no partial result is returned.
  auto qty = ReadInt16(plc::kBagQuantity);
  if (!qty.ok()) return qty.error().Wrap("read PLC register 1230 failed");
  auto s = [&](int i) { return static_cast<int16_t>(r[i]); };
  // The values are matched by position, so the order of the fields in PlacePlanParams must stay
  // that of the registers from 1110 on.
  return PlacePlanParams{s(0), s(1), s(2), s(3), s(4), s(5), *qty};
}

// Reads just the two registers that ReadPLCPlacePlanParams has at offsets 2 and 3, rope length and
// layer-2 settle, in one transaction.
Result<ModbusClient::PlanParams> ModbusClient::ReadPLCPlanParams() {
  auto regs = ReadHoldingRegisters(plc::kRopeLength, 2);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1112~1113 failed");
  const auto& r = *regs;
  if (r.size() < 2) {
    return Error::Format("insufficient registers returned for 1112~1113: %zu", r.size());
  }
  return PlanParams{static_cast<int16_t>(r[0]), static_cast<int16_t>(r[1])};
}

}  // namespace crane
