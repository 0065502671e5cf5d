// modbus_client.h: ModbusClient, crane's one link to the crane's PLC.
//
// A facade over the parts of the link, each owning its lock:
//   ModbusLink          (modbus_link.h)          the connection and transactions
//   MotionPicture       (motion_picture.h)       the latest motion and limits
//   TriggerRegisters    (trigger_registers.h)    the command registers and start edges
//   ReferenceRegisters  (reference_registers.h)  the reference point
//   ParameterRegisters  (parameter_registers.h)  directions, bag and placement parameters
//   AxisCommands        (axis_commands.h)        the axis motion commands
//   ModbusPoller        (modbus_poll.h)          the poll task and trigger handlers
// Every operation below is the operation of the same name of one part.
//
// Built once with NewModbusClient, shared by pointer, alive until exit. Any
// thread may call the public operations. Lock order: the link's I/O lock
// (held for one whole transaction) before any other lock; the other locks
// are never nested. No callback is ever invoked while a lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crane/plc_link/axis_commands.h"
#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_poll.h"
#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/motion_picture.h"
#include "crane/plc_link/parameter_registers.h"
#include "crane/plc_link/reference_registers.h"
#include "crane/plc_link/trigger_registers.h"
#include "libcommon/error.h"

namespace crane {

class ModbusClient;
std::shared_ptr<ModbusClient> NewModbusClient(const ModbusClientOptions& opts);

class ModbusClient {
 public:
  using MotionSnapshot = crane::MotionSnapshot;
  using LimitsSnapshot = crane::LimitsSnapshot;
  using InPosition = AxisInPosition;
  using YMid = YMidPos;
  using PlcRefParams = crane::PlcRefParams;
  using PlacePlanParams = crane::PlacePlanParams;
  using PlanParams = crane::PlanParams;
  using DirReading = crane::DirReading;
  using DirSync = crane::DirSync;
  using StatusCallback = LinkStatusFn;
  using TriggerFn = crane::TriggerFn;
  using GateFn = crane::GateFn;
  using RefChangeFn = crane::RefChangeFn;
  using PanicFn = crane::PanicFn;

  explicit ModbusClient(const ModbusClientOptions& opts);
  ~ModbusClient();  // stops the poll task
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // ---- transport (ModbusLink) ----
  common::Result<std::vector<uint16_t>> ReadHoldingRegisters(uint16_t start, uint16_t count) {
    return link_.ReadHoldingRegisters(start, count);
  }
  common::Status WriteSingleRegister(uint16_t addr, uint16_t value) {
    return link_.WriteSingleRegister(addr, value);
  }
  common::Status WriteMultipleRegisters(uint16_t start, const std::vector<uint16_t>& values) {
    return link_.WriteMultipleRegisters(start, values);
  }
  common::Status WriteInt32(uint16_t addr, int32_t value) { return link_.WriteInt32(addr, value); }
  common::Result<int32_t> ReadInt32(uint16_t addr) { return link_.ReadInt32(addr); }
  common::Result<int16_t> ReadInt16(uint16_t addr) { return link_.ReadInt16(addr); }
  common::Result<int32_t> ReadAxisPosition(const std::string& axis) {
    return axes_.ReadAxisPosition(axis);
  }
  common::Result<int32_t> ReadAxisDest(const std::string& axis) { return axes_.ReadAxisDest(axis); }
  common::Status WriteSingleCoil(uint16_t addr, bool on) { return link_.WriteSingleCoil(addr, on); }
  common::Result<bool> ReadSingleCoil(uint16_t addr) { return link_.ReadSingleCoil(addr); }
  void SetTimeoutMs(int ms) { link_.SetTimeoutMs(ms); }
  int GetTimeoutMs() const { return link_.GetTimeoutMs(); }
  bool IsConnected() const { return link_.IsConnected(); }
  ModbusStats GetStats() const { return link_.GetStats(); }

  // ---- poll task (ModbusPoller) ----
  void Start() { poller_.Start(); }
  // Stops the poll task and the trigger handlers, then drops the connection.
  void Stop();
  // Drops the connection and aims the link at `addr`; the new PLC's limits
  // are read at the next poll.
  void SetAddr(const std::string& addr);
  std::string GetAddr() const { return link_.GetAddr(); }
  // The address, unit id and both polled blocks as they are now.
  ModbusClientOptions GetOptions() const;
  void SetFastPollMs(int ms) { poller_.SetFastPollMs(ms); }
  int GetEffectivePollMs() const { return poller_.GetEffectivePollMs(); }
  bool IsFastPollActive() const { return poller_.IsFastPollActive(); }
  void SetPollTiming(const PollTiming& t) { poller_.SetPollTiming(t); }  // before Start

  // ---- pictures (MotionPicture) ----
  MotionSnapshot GetMotionData() const { return picture_.Motion(); }
  LimitsSnapshot GetLimitsData() const { return picture_.Limits(); }
  YMid GetYMidPos() const { return picture_.YMid(); }
  common::Status RefreshLimits() { return poller_.RefreshLimits(); }

  // ---- callbacks ----
  void SetOnStatusChange(StatusCallback fn) { link_.SetOnStatusChange(std::move(fn)); }
  void SetOnMotionUpdate(MotionUpdateCallback fn) { poller_.SetOnMotionUpdate(std::move(fn)); }
  void SetOnLoadTrigger(TriggerFn fn) { poller_.SetOnLoadTrigger(std::move(fn)); }
  void SetCanTriggerLoad(GateFn fn) { triggers_.SetCanTriggerLoad(std::move(fn)); }
  void SetOnScanTrigger(TriggerFn fn) { poller_.SetOnScanTrigger(std::move(fn)); }
  void SetCanTriggerScan(GateFn fn) { triggers_.SetCanTriggerScan(std::move(fn)); }
  void SetOnRefChange(RefChangeFn fn) { reference_.SetOnRefChange(std::move(fn)); }
  void SetOnPollPanic(PanicFn fn) { poller_.SetOnPollPanic(std::move(fn)); }

  // ---- axis commands (AxisCommands) ----
  common::Status MoveAxis(const std::string& axis, double mm, double freq) {
    return axes_.MoveAxis(axis, mm, freq);
  }
  common::Status MoveAxes(double x_mm, double y_mm, double z_mm, double freq) {
    return axes_.MoveAxes(x_mm, y_mm, z_mm, freq);
  }
  common::Status StopAxis(const std::string& axis) { return axes_.StopAxis(axis); }
  common::Status TriggerAxisLocate(const std::string& axis) {
    return axes_.TriggerAxisLocate(axis);
  }
  common::Status SetAxisFreq(const std::string& axis, int16_t freq) {
    return axes_.SetAxisFreq(axis, freq);
  }
  common::Status SetAxisDest(const std::string& axis, double mm) {
    return axes_.SetAxisDest(axis, mm);
  }
  common::Status SetAxesDest(double x_mm, double y_mm, double z_mm) {
    return axes_.SetAxesDest(x_mm, y_mm, z_mm);
  }
  void SetAxisDestInMemory(const std::string& axis, int32_t raw) {
    axes_.SetAxisDestInMemory(axis, raw);
  }
  void SetSoftLimitMargin(double mm) { axes_.SetSoftLimitMargin(mm); }
  void SetDefaultFreq(int16_t freq) { axes_.SetDefaultFreq(freq); }
  void SetDefaultSpeed(double speed) { axes_.SetDefaultSpeed(speed); }
  int16_t GetDefaultFreq() const { return axes_.GetDefaultFreq(); }
  int16_t GetAxisDefaultFreq(const std::string& axis) const {
    return axes_.GetAxisDefaultFreq(axis);
  }
  InPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                              int16_t vel_tol) const {
    return axes_.IsAxisInPosition(axis, target, pos_tol, vel_tol);
  }

  // ---- reference point (ReferenceRegisters) ----
  void SetDefaultRefZ(double z_mm) { reference_.SetDefaultRefZ(z_mm); }
  common::Result<ReferencePoint> SaveCurrentAsRefPoint() {
    return reference_.SaveCurrentAsRefPoint();
  }
  common::Result<ReferencePoint> SaveCurrentAsRefPointWithZ(double z_mm) {
    return reference_.SaveCurrentAsRefPointWithZ(z_mm);
  }
  std::optional<ReferencePoint> SyncRefPointFromPLC() { return reference_.SyncRefPointFromPLC(); }
  void SetRefPoint(const ReferencePoint& p) { reference_.SetRefPoint(p); }
  std::pair<ReferencePoint, bool> GetRefPoint() const { return reference_.GetRefPoint(); }
  void ClearRefPoint() { reference_.ClearRefPoint(); }
  common::Result<PlcRefParams> ReadPLCRefParams() { return reference_.ReadPLCRefParams(); }

  // ---- PLC parameters (ParameterRegisters) ----
  common::Result<PlacePlanParams> ReadPLCPlacePlanParams() {
    return params_.ReadPLCPlacePlanParams();
  }
  common::Result<PlanParams> ReadPLCPlanParams() { return params_.ReadPLCPlanParams(); }
  common::Result<DirReading> ReadPLCConveyorDir() { return params_.ReadPLCConveyorDir(); }
  common::Result<DirReading> ReadPLCLoadDir() { return params_.ReadPLCLoadDir(); }
  DirSync SyncConveyorDirFromPLC() { return params_.SyncConveyorDirFromPLC(); }
  DirSync SyncLoadDirFromPLC() { return params_.SyncLoadDirFromPLC(); }
  common::Status WritePLCLoadDir(int16_t dir) { return params_.WritePLCLoadDir(dir); }
  void SetLoadDirReg(uint16_t reg) { params_.SetLoadDirReg(reg); }
  uint16_t GetLoadDirReg() const { return params_.GetLoadDirReg(); }

  // ---- command registers (TriggerRegisters) ----
  void SetLoadTriggerReg(uint16_t reg) { triggers_.SetLoadTriggerReg(reg); }
  void SetScanTriggerReg(uint16_t reg) { triggers_.SetScanTriggerReg(reg); }
  uint16_t GetLoadTriggerReg() const { return triggers_.GetLoadTriggerReg(); }  // 1223 when 0
  uint16_t GetScanTriggerReg() const { return triggers_.GetScanTriggerReg(); }  // 1224 when 0
  int16_t GetScanTriggerVal() const { return triggers_.GetScanTriggerVal(); }
  void ResetLoadTriggerEdge() { triggers_.ResetLoadTriggerEdge(); }
  void ResetScanTriggerEdge() { triggers_.ResetScanTriggerEdge(); }
  common::Result<int16_t> ReadLoadTrigger() { return triggers_.ReadLoadTrigger(); }
  common::Result<int16_t> ReadScanTrigger() { return triggers_.ReadScanTrigger(); }
  common::Result<int16_t> ReadGrabTrigger() { return triggers_.ReadGrabTrigger(); }
  common::Result<int16_t> ReadGrabCount() { return triggers_.ReadGrabCount(); }
  common::Result<int16_t> ReadTransformStatus() { return triggers_.ReadTransformStatus(); }
  common::Status WriteLoadTrigger(int16_t v) { return triggers_.WriteLoadTrigger(v); }
  common::Status WriteScanTrigger(int16_t v) { return triggers_.WriteScanTrigger(v); }
  common::Status WriteGrabTrigger(int16_t v) { return triggers_.WriteGrabTrigger(v); }
  common::Status WriteGrabCount(int16_t v) { return triggers_.WriteGrabCount(v); }
  common::Status WriteTransformTrigger(int16_t v) { return triggers_.WriteTransformTrigger(v); }
  void SetGrabTriggerReg(uint16_t reg) { triggers_.SetGrabTriggerReg(reg); }
  void SetGrabCountReg(uint16_t reg) { triggers_.SetGrabCountReg(reg); }
  void SetTransformTriggerReg(uint16_t reg) { triggers_.SetTransformTriggerReg(reg); }
  uint16_t GetGrabTriggerReg() const { return triggers_.GetGrabTriggerReg(); }
  uint16_t GetGrabCountReg() const { return triggers_.GetGrabCountReg(); }
  uint16_t GetTransformTriggerReg() const { return triggers_.GetTransformTriggerReg(); }

 private:
  // In construction order; the poller, which uses all the others, goes first.
  ModbusLink link_;
  MotionPicture picture_;
  TriggerRegisters triggers_{link_};
  ReferenceRegisters reference_{link_, picture_};
  ParameterRegisters params_{link_};
  AxisCommands axes_{link_, picture_};
  ModbusPoller poller_;
};

}  // namespace crane
