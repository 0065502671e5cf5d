// axis_commands.h: AxisCommands, the motion commands of the X, Y and Z axes:
// moves and destinations checked against the soft limits, stops, locates and
// frequencies, the frequency defaults, and the in-position test on the
// picture. Each register or coil write is its own transaction; no lock is
// held across a command, so commands from different threads may interleave
// between their writes. One lock for the defaults and the margin.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/motion_picture.h"
#include "libcommon/error.h"

namespace crane {

class AxisCommands {
 public:
  AxisCommands(ModbusLink& link, MotionPicture& picture) : link_(link), picture_(picture) {}
  AxisCommands(const AxisCommands&) = delete;
  AxisCommands& operator=(const AxisCommands&) = delete;

  common::Result<int32_t> ReadAxisPosition(const std::string& axis);
  common::Result<int32_t> ReadAxisDest(const std::string& axis);
  common::Status MoveAxis(const std::string& axis, double mm, double freq);
  common::Status MoveAxes(double x_mm, double y_mm, double z_mm, double freq);
  common::Status StopAxis(const std::string& axis);
  common::Status TriggerAxisLocate(const std::string& axis);
  common::Status SetAxisFreq(const std::string& axis, int16_t freq);
  common::Status SetAxisDest(const std::string& axis, double mm);
  common::Status SetAxesDest(double x_mm, double y_mm, double z_mm);
  void SetAxisDestInMemory(const std::string& axis, int32_t raw);
  void SetSoftLimitMargin(double mm);
  void SetDefaultFreq(int16_t freq);
  void SetDefaultSpeed(double speed);
  int16_t GetDefaultFreq() const;
  int16_t GetAxisDefaultFreq(const std::string& axis) const;
  AxisInPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                                  int16_t vel_tol) const;

 private:
  common::Status checkDestLimits(const std::string& name, int32_t raw, int32_t min,
                                 int32_t max) const;
  // A destination in raw units that fits int32 and passes the soft-limit check.
  common::Result<int32_t> checkedDest(const std::string& name, double mm,
                                      const LimitsData& limits) const;

  ModbusLink& link_;
  MotionPicture& picture_;
  mutable std::shared_mutex mu_;
  int16_t defaultFreq_ = 25;
  std::map<std::string, int16_t> axisDefaultFreq_{{"x", 25}, {"y", 25}, {"z", 25}};
  int32_t softLimitMarginRaw_ = 10000;
};

}  // namespace crane
