// parameter_registers.h: ParameterRegisters, the PLC's direction registers
// and its bag and placement parameters, read (and the load direction
// written) over the link, and kept in step with the machine's conveyor and
// load direction settings. One lock for the load direction register number.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_records.h"
#include "libcommon/error.h"

namespace crane {

class ParameterRegisters {
 public:
  explicit ParameterRegisters(ModbusLink& link) : link_(link) {}
  ParameterRegisters(const ParameterRegisters&) = delete;
  ParameterRegisters& operator=(const ParameterRegisters&) = delete;

  void SetLoadDirReg(uint16_t reg);
  uint16_t GetLoadDirReg() const;  // 1116 when 0

  common::Result<DirReading> ReadPLCConveyorDir();
  common::Result<DirReading> ReadPLCLoadDir();
  DirSync SyncConveyorDirFromPLC();
  DirSync SyncLoadDirFromPLC();
  common::Status WritePLCLoadDir(int16_t dir);
  common::Result<PlacePlanParams> ReadPLCPlacePlanParams();
  common::Result<PlanParams> ReadPLCPlanParams();

  // The conveyor and load directions of a limits block the poll read from
  // `lstart`, into the machine's settings (what the block does not carry
  // stays).
  void TakeFromPoll(const std::vector<uint16_t>& regs, uint16_t lstart);

 private:
  ModbusLink& link_;
  mutable std::shared_mutex mu_;
  uint16_t loadDirReg_ = 1116;
};

}  // namespace crane
