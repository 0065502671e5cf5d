// ReferenceRegisters: the reference point and the PLC's reference registers.
#include "crane/plc_link/reference_registers.h"

#include <cmath>
#include <mutex>

#include "crane/machine/units.h"
#include "crane/plc_link/modbus_panic.h"
#include "crane/plc_link/modbus_transport.h"
#include "crane/plc_link/plc_registers.h"
#include "libcommon/logger.h"

namespace crane {
namespace {

using common::Error;
using common::Result;

// Keeps one held reference point and fills it from the PLC's registers, from the crane's position
// or from a caller's value. PLC readings reach it through takeLocked, used by the poll and by
// SyncRefPointFromPLC, which drops readings that do not fit and reports no change for equal ones.
// The save, set and clear methods skip that comparison: when they succeed they overwrite the point
// and notify, even if nothing differs. Saving and syncing treat a reading of X, Y and Z all zero
// as no point; TakeFromPoll has no such check, so its caller must make it.
bool present(const PlcRefParams& p) {
  return p.x_mm != 0 || p.y_mm != 0 || p.z_mm != 0;
}

}  // namespace

void ReferenceRegisters::SetDefaultRefZ(double z_mm) {
  std::unique_lock lk(mu_);
  defaultRefZMm_ = z_mm;
}

void ReferenceRegisters::SetOnRefChange(RefChangeFn fn) {
  std::unique_lock lk(mu_);
  onRefChange_ = std::move(fn);
}

Result<PlcRefParams> ReferenceRegisters::ReadPLCRefParams() {
  auto regs = link_.ReadHoldingRegisters(plc::kRefX, plc::kRefBlockCount);
  if (!regs.ok()) return regs.error().Wrap("read PLC registers 1042~1051 failed");
  const auto& r = *regs;
  // The fixed indexes below go up to r[9], so a short reply must end here.
  if (r.size() < plc::kRefBlockCount) {
    return Error::Format("insufficient registers returned for 1042~1051: %zu", r.size());
  }
  PlcRefParams p;
  // Each coordinate is two registers, low word first: X at 1042, Y at 1048 and Z at 1050. The
  // words r[2] to r[5] lie between X and Y and are not used.
  p.x_mm = modbus::JoinInt32(r[0], r[1]);
  p.y_mm = modbus::JoinInt32(r[6], r[7]);
  p.z_mm = modbus::JoinInt32(r[8], r[9]);
  // ×10 in 64 bits: a PLC value whose raw form does not fit is not taken.
  auto x_raw = FitInt32(static_cast<int64_t>(p.x_mm) * 10);
  // One raw unit is 0.1 mm, so 1200 mm becomes 12000. The largest value that passes is 214748364
  // mm, raw 2147483640.
  auto y_raw = FitInt32(static_cast<int64_t>(p.y_mm) * 10);
  if (!x_raw || !y_raw) {
    return Error::Format("PLC reference point out of range (X=%d mm, Y=%d mm)", p.x_mm, p.y_mm);
  }
  p.x_raw = *x_raw;
  p.y_raw = *y_raw;
  p.x = p.x_mm;
  p.y = p.y_mm;
  // The sign in the register does not matter: 500 and -500 both give -500.0. A Z of 0 means not
  // given, which callers must test on z_mm.
  p.z = -std::fabs(static_cast<double>(p.z_mm));
  return p;
}

Result<ReferencePoint> ReferenceRegisters::SaveCurrentAsRefPoint() {
  if (!link_.IsConnected()) return Error("modbus is not connected, cannot read reference point");
  double z;
  {
    std::shared_lock lk(mu_);
    z = defaultRefZMm_;
  }
  auto plc = ReadPLCRefParams();
  // A failed read or a Z of 0 is not an error here; the default Z stands.
  if (plc.ok() && plc->z_mm != 0) z = plc->z;
  // This reads the registers again for X and Y, so only Z comes from the read above.
  return SaveCurrentAsRefPointWithZ(z);
}

Result<ReferencePoint> ReferenceRegisters::SaveCurrentAsRefPointWithZ(double z_mm) {
  const char* kNoPosition = "modbus is not connected, cannot read current position";
  if (!link_.IsConnected()) return Error(kNoPosition);
  // The result is only looked at further down: if this read fails, the point is built from the
  // crane's position instead.
  auto plc = ReadPLCRefParams();
  auto z_raw = MmToRawChecked(z_mm);
  if (!z_raw.ok()) return z_raw.error().Wrap("reference point Z");
  // The read above may have lost the link, and the motion picture would then no longer be current.
  if (!link_.IsConnected()) return Error(kNoPosition);
  const MotionData motion = picture_.Motion().motion;
  ReferencePoint p;
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    int32_t x_raw = motion.X.Position;
    int32_t y_raw = motion.Y.Position;
    // X and Y are replaced together or not at all. Registers of X=0, Y=0, Z=500 count as a point,
    // so X and Y become 0 rather than the crane's position.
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
  if (cb) modbus::InvokeLogged("onRefChange", [&] { cb(p, true); });
  return p;
}

// Returns the held point whenever it matches the PLC's, but calls the callback only if this call
// changed it.
std::optional<ReferencePoint> ReferenceRegisters::SyncRefPointFromPLC() {
  if (!link_.IsConnected()) return std::nullopt;
  auto plc = ReadPLCRefParams();
  if (!plc.ok() || !present(*plc)) return std::nullopt;
  if (!link_.IsConnected()) return std::nullopt;
  ReferencePoint p;
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    // The poll's rule: equal raw values keep the held point and its time stamp.
    const bool changed = takeLocked(plc->x_mm, plc->y_mm, plc->z_mm);
    const double z = plc->z_mm != 0 ? plc->z : defaultRefZMm_;
    auto z_raw = MmToRawChecked(z);
    // takeLocked returns false both for an unchanged point and for a refused one. Comparing raw
    // values tells them apart, since a refusal leaves the older point held. X and Y have already
    // passed the range check in ReadPLCRefParams, so only Z can be refused here.
    const bool held = hasRefPoint_ && refPoint_.Valid && refPoint_.XRaw == plc->x_raw &&
                      refPoint_.YRaw == plc->y_raw && z_raw.ok() && refPoint_.ZRaw == *z_raw;
    if (!held) return std::nullopt;  // refused as out of range
    p = refPoint_;
    if (changed) cb = onRefChange_;
  }
  if (cb) modbus::InvokeLogged("onRefChange", [&] { cb(p, true); });
  return p;
}

// Stores the point as given, without a range check and without matching the raw fields to the
// millimetres. An invalid point is stored too, but counts as not held.
void ReferenceRegisters::SetRefPoint(const ReferencePoint& p) {
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    refPoint_ = p;
    hasRefPoint_ = p.Valid;
    cb = onRefChange_;
  }
  if (cb) modbus::InvokeLogged("onRefChange", [&] { cb(p, p.Valid); });
}

std::pair<ReferencePoint, bool> ReferenceRegisters::GetRefPoint() const {
  std::shared_lock lk(mu_);
  return {refPoint_, hasRefPoint_};
}

// The default Z and the callback survive. The next PLC reading that fits counts as changed, even
// if it equals the cleared point.
void ReferenceRegisters::ClearRefPoint() {
  RefChangeFn cb;
  {
    std::unique_lock lk(mu_);
    refPoint_ = ReferencePoint{};
    hasRefPoint_ = false;
    cb = onRefChange_;
  }
  if (cb) modbus::InvokeLogged("onRefChange", [&] { cb(ReferencePoint{}, false); });
}

ReferenceRegisters::Taken ReferenceRegisters::TakeFromPoll(int32_t x_mm, int32_t y_mm,
                                                           int32_t z_mm) {
  std::unique_lock lk(mu_);
  Taken t;
  t.changed = takeLocked(x_mm, y_mm, z_mm);
  // This is whatever is held now; with changed false it may be an older point than the one passed
  // in.
  t.point = refPoint_;
  t.on_change = onRefChange_;
  return t;
}

bool ReferenceRegisters::takeLocked(int32_t x_mm, int32_t y_mm, int32_t z_mm) {
  const int64_t x_raw = static_cast<int64_t>(x_mm) * 10;
  const int64_t y_raw = static_cast<int64_t>(y_mm) * 10;
  // With Z not given, a new default Z alters z_raw, so the next poll reports a change although the
  // registers are the same.
  const double z = z_mm != 0 ? -std::fabs(static_cast<double>(z_mm)) : defaultRefZMm_;
  const auto z_raw = MmToRawChecked(z);
  if (!FitInt32(x_raw) || !FitInt32(y_raw) || !z_raw.ok()) {
    // A point that does not fit the raw range would be garbage downstream.
    const std::array<int32_t, 3> seen{x_mm, y_mm, z_mm};
    // The poll brings the same bad reading again and again, so it is logged once; a different bad
    // reading, or a good one in between, allows a new line.
    if (refusedRef_ != seen) {
      refusedRef_ = seen;
      common::Logf(
          "[Modbus] PLC reference point out of range (X=%d mm, Y=%d mm, Z=%d mm); not taken", x_mm,
          y_mm, z_mm);
    }
    return false;
  }
  refusedRef_.reset();
  // Equality is judged in raw units, so Z values of -0.25 and -0.3 mm, both raw -3, count as the
  // same point.
  if (hasRefPoint_ && refPoint_.Valid && refPoint_.XRaw == x_raw && refPoint_.YRaw == y_raw &&
      refPoint_.ZRaw == *z_raw) {
    return false;
  }
  ReferencePoint p;
  p.Valid = true;
  p.X = static_cast<double>(x_raw) / 10.0;
  p.Y = static_cast<double>(y_raw) / 10.0;
  p.Z = z;
  p.XRaw = static_cast<int32_t>(x_raw);
  p.YRaw = static_cast<int32_t>(y_raw);
  p.ZRaw = *z_raw;
  p.Timestamp = std::chrono::system_clock::now();
  refPoint_ = p;
  hasRefPoint_ = true;
  return true;
}

}  // namespace crane
