// plc_port.cpp: the Modbus client behind the workflows' PLC port.
#include "crane/workflows/plc_port.h"

namespace crane {

namespace {

// Passes each call straight to the client with the arguments unchanged. It adds no lock, retry,
// cache or connection check, so threading rules and blocking times are those of the client. A
// method added to PlcPort needs its forwarder here, since the class is final and must override
// each pure virtual.
class ModbusPlcPort final : public PlcPort {
 public:
  // The pointer must not be null, because each method dereferences it without a check; PlcPortFor
  // filters null before it builds a port.
  explicit ModbusPlcPort(std::shared_ptr<ModbusClient> mb) : mb_(std::move(mb)) {}

  bool IsConnected() const override { return mb_->IsConnected(); }
  void SetFastPollMs(int ms) override { mb_->SetFastPollMs(ms); }
  common::Result<int16_t> ReadInt16(uint16_t addr) override { return mb_->ReadInt16(addr); }
  common::Status WriteInt32(uint16_t addr, int32_t value) override {
    return mb_->WriteInt32(addr, value);
  }
  common::Result<bool> ReadSingleCoil(uint16_t addr) override { return mb_->ReadSingleCoil(addr); }
  common::Status WriteSingleCoil(uint16_t addr, bool on) override {
    return mb_->WriteSingleCoil(addr, on);
  }
  // The target goes in as a double in mm, while ReadAxisPosition and IsAxisInPosition below deal
  // in int32 values. The port converts nothing, so the caller has to bring a target into the
  // integer unit before comparing.
  common::Status MoveAxis(const std::string& axis, double mm, double freq) override {
    return mb_->MoveAxis(axis, mm, freq);
  }
  common::Status StopAxis(const std::string& axis) override { return mb_->StopAxis(axis); }
  common::Result<int32_t> ReadAxisPosition(const std::string& axis) override {
    return mb_->ReadAxisPosition(axis);
  }
  InPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                              int16_t vel_tol) const override {
    return mb_->IsAxisInPosition(axis, target, pos_tol, vel_tol);
  }
  LimitsSnapshot GetLimitsData() const override { return mb_->GetLimitsData(); }
  common::Status RefreshLimits() override { return mb_->RefreshLimits(); }
  YMid GetYMidPos() const override { return mb_->GetYMidPos(); }
  common::Result<int16_t> ReadLoadTrigger() override { return mb_->ReadLoadTrigger(); }
  common::Result<int16_t> ReadScanTrigger() override { return mb_->ReadScanTrigger(); }
  common::Result<int16_t> ReadGrabTrigger() override { return mb_->ReadGrabTrigger(); }
  common::Result<int16_t> ReadGrabCount() override { return mb_->ReadGrabCount(); }
  common::Result<int16_t> ReadTransformStatus() override { return mb_->ReadTransformStatus(); }
  common::Status WriteLoadTrigger(int16_t v) override { return mb_->WriteLoadTrigger(v); }
  common::Status WriteScanTrigger(int16_t v) override { return mb_->WriteScanTrigger(v); }
  common::Status WriteGrabTrigger(int16_t v) override { return mb_->WriteGrabTrigger(v); }
  common::Status WriteGrabCount(int16_t v) override { return mb_->WriteGrabCount(v); }
  common::Status WriteTransformTrigger(int16_t v) override { return mb_->WriteTransformTrigger(v); }
  uint16_t GetLoadTriggerReg() const override { return mb_->GetLoadTriggerReg(); }
  uint16_t GetScanTriggerReg() const override { return mb_->GetScanTriggerReg(); }
  uint16_t GetGrabCountReg() const override { return mb_->GetGrabCountReg(); }
  uint16_t GetTransformTriggerReg() const override { return mb_->GetTransformTriggerReg(); }
  uint16_t GetLoadDirReg() const override { return mb_->GetLoadDirReg(); }
  int16_t GetScanTriggerVal() const override { return mb_->GetScanTriggerVal(); }
  void ResetLoadTriggerEdge() override { mb_->ResetLoadTriggerEdge(); }
  void ResetScanTriggerEdge() override { mb_->ResetScanTriggerEdge(); }
  // An empty optional is handed on as it is, so the caller decides what a missing reference point
  // means.
  std::optional<ReferencePoint> SyncRefPointFromPLC() override {
    return mb_->SyncRefPointFromPLC();
  }
  void SetRefPoint(const ReferencePoint& p) override { mb_->SetRefPoint(p); }
  std::pair<ReferencePoint, bool> GetRefPoint() const override { return mb_->GetRefPoint(); }
  common::Result<PlacePlanParams> ReadPLCPlacePlanParams() override {
    return mb_->ReadPLCPlacePlanParams();
  }
  DirSync SyncConveyorDirFromPLC() override { return mb_->SyncConveyorDirFromPLC(); }
  DirSync SyncLoadDirFromPLC() override { return mb_->SyncLoadDirFromPLC(); }

 private:
  // Shared ownership keeps the client alive for as long as a workflow holds the port. The const
  // applies to the pointer and not to the client, which is why const methods here can still call
  // it freely.
  const std::shared_ptr<ModbusClient> mb_;
};

}  // namespace

// Giving null back, and not a port around nothing, lets a workflow detect an absent PLC with a
// single test of its port pointer.
std::shared_ptr<PlcPort> PlcPortFor(std::shared_ptr<ModbusClient> mb) {
  if (!mb) return nullptr;
  return std::make_shared<ModbusPlcPort>(std::move(mb));
}

}  // namespace crane
