// reference_registers.h: ReferenceRegisters, crane's reference point: held
// here, taken from the PLC's reference registers (1042~1051) by the poll and
// on request, or saved from the crane's position. One lock for the point and
// its settings; no transaction runs while it is held, and onRefChange is
// called after it is released, so the callback may call back into the link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/motion_picture.h"
#include "libcommon/error.h"

namespace crane {

class ReferenceRegisters {
 public:
  ReferenceRegisters(ModbusLink& link, const MotionPicture& picture)
      : link_(link), picture_(picture) {}
  ReferenceRegisters(const ReferenceRegisters&) = delete;
  ReferenceRegisters& operator=(const ReferenceRegisters&) = delete;

  void SetDefaultRefZ(double z_mm);
  void SetOnRefChange(RefChangeFn fn);
  common::Result<PlcRefParams> ReadPLCRefParams();
  common::Result<ReferencePoint> SaveCurrentAsRefPoint();
  common::Result<ReferencePoint> SaveCurrentAsRefPointWithZ(double z_mm);
  std::optional<ReferencePoint> SyncRefPointFromPLC();
  void SetRefPoint(const ReferencePoint& p);
  std::pair<ReferencePoint, bool> GetRefPoint() const;
  void ClearRefPoint();

  // The PLC's point as the poll read it from the limits block: changed when
  // it was taken and differs from the held one; the callback to tell, to be
  // called by the poll once no lock is held.
  struct Taken {
    bool changed = false;
    ReferencePoint point;
    RefChangeFn on_change;
  };
  Taken TakeFromPoll(int32_t x_mm, int32_t y_mm, int32_t z_mm);

 private:
  // The PLC's reference point (mu_ held); true when it changed.
  bool takeLocked(int32_t x_mm, int32_t y_mm, int32_t z_mm);

  ModbusLink& link_;
  const MotionPicture& picture_;
  mutable std::shared_mutex mu_;
  double defaultRefZMm_ = -1000.0;
  ReferencePoint refPoint_;
  bool hasRefPoint_ = false;
  std::optional<std::array<int32_t, 3>> refusedRef_;  // last PLC reference logged as unusable
  RefChangeFn onRefChange_;
};

}  // namespace crane
