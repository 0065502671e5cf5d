// plc_port.h: what the scan, load and grab workflows use of the PLC, as one
// small interface. Start-up hands the workflows the real Modbus client through
// PlcPortFor; tests hand them an in-process PLC, so that a stop landing at any
// one write of a run can be driven deterministically.
//
// Every operation has the meaning, texts and failures of the Modbus client
// operation of the same name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "crane/plc_link/modbus_client.h"
#include "libcommon/error.h"

namespace crane {

class PlcPort {
 public:
  using LimitsSnapshot = ModbusClient::LimitsSnapshot;
  using InPosition = ModbusClient::InPosition;
  using YMid = ModbusClient::YMid;
  using PlacePlanParams = ModbusClient::PlacePlanParams;
  using DirSync = ModbusClient::DirSync;

  virtual ~PlcPort() = default;

  // ---- link ----
  virtual bool IsConnected() const = 0;
  virtual void SetFastPollMs(int ms) = 0;

  // ---- plain registers and coils ----
  virtual common::Result<int16_t> ReadInt16(uint16_t addr) = 0;
  virtual common::Status WriteInt32(uint16_t addr, int32_t value) = 0;
  virtual common::Result<bool> ReadSingleCoil(uint16_t addr) = 0;
  virtual common::Status WriteSingleCoil(uint16_t addr, bool on) = 0;

  // ---- axes ----
  virtual common::Status MoveAxis(const std::string& axis, double mm, double freq) = 0;
  virtual common::Status StopAxis(const std::string& axis) = 0;
  virtual common::Result<int32_t> ReadAxisPosition(const std::string& axis) = 0;
  virtual InPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                                      int16_t vel_tol) const = 0;
  virtual LimitsSnapshot GetLimitsData() const = 0;
  virtual common::Status RefreshLimits() = 0;
  virtual YMid GetYMidPos() const = 0;

  // ---- workflow registers ----
  virtual common::Result<int16_t> ReadLoadTrigger() = 0;
  virtual common::Result<int16_t> ReadScanTrigger() = 0;
  virtual common::Result<int16_t> ReadGrabTrigger() = 0;
  virtual common::Result<int16_t> ReadGrabCount() = 0;
  virtual common::Result<int16_t> ReadTransformStatus() = 0;
  virtual common::Status WriteLoadTrigger(int16_t v) = 0;
  virtual common::Status WriteScanTrigger(int16_t v) = 0;
  virtual common::Status WriteGrabTrigger(int16_t v) = 0;
  virtual common::Status WriteGrabCount(int16_t v) = 0;
  virtual common::Status WriteTransformTrigger(int16_t v) = 0;
  virtual uint16_t GetLoadTriggerReg() const = 0;
  virtual uint16_t GetScanTriggerReg() const = 0;
  virtual uint16_t GetGrabCountReg() const = 0;
  virtual uint16_t GetTransformTriggerReg() const = 0;
  virtual uint16_t GetLoadDirReg() const = 0;
  virtual int16_t GetScanTriggerVal() const = 0;
  virtual void ResetLoadTriggerEdge() = 0;
  virtual void ResetScanTriggerEdge() = 0;

  // ---- reference point and PLC parameters ----
  virtual std::optional<ReferencePoint> SyncRefPointFromPLC() = 0;
  virtual void SetRefPoint(const ReferencePoint& p) = 0;
  virtual std::pair<ReferencePoint, bool> GetRefPoint() const = 0;
  virtual common::Result<PlacePlanParams> ReadPLCPlacePlanParams() = 0;
  virtual DirSync SyncConveyorDirFromPLC() = 0;
  virtual DirSync SyncLoadDirFromPLC() = 0;
};

// The real client behind the port; a null client gives a null port.
std::shared_ptr<PlcPort> PlcPortFor(std::shared_ptr<ModbusClient> mb);

}  // namespace crane
