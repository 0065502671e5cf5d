// trigger_registers.h: TriggerRegisters, the PLC's command registers as crane
// uses them: the load and scan start triggers with their rising-edge memory
// and gates, and the grab trigger, grab count and transform registers. The
// register numbers come from crane.json (0: the built-in one). One lock for
// the numbers, values and edge memory; no transaction and no gate runs
// while it is held.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "crane/plc_link/modbus_link.h"
#include "crane/plc_link/modbus_records.h"
#include "libcommon/error.h"

namespace crane {

class TriggerRegisters {
 public:
  explicit TriggerRegisters(ModbusLink& link) : link_(link) {}
  TriggerRegisters(const TriggerRegisters&) = delete;
  TriggerRegisters& operator=(const TriggerRegisters&) = delete;

  enum class Trigger { Load, Scan };

  // ---- register numbers ----
  void SetLoadTriggerReg(uint16_t reg);
  void SetScanTriggerReg(uint16_t reg);
  void SetGrabTriggerReg(uint16_t reg);
  void SetGrabCountReg(uint16_t reg);
  void SetTransformTriggerReg(uint16_t reg);
  uint16_t GetLoadTriggerReg() const;  // 1223 when 0
  uint16_t GetScanTriggerReg() const;  // 1224 when 0
  uint16_t GetGrabTriggerReg() const;
  uint16_t GetGrabCountReg() const;
  uint16_t GetTransformTriggerReg() const;
  // The configured numbers as set: the poll watches a trigger only when set.
  struct Watched {
    uint16_t scan = 0, load = 0;
  };
  Watched WatchedRegs() const;

  // ---- the start edges ----
  int16_t GetScanTriggerVal() const;
  void ResetLoadTriggerEdge();
  void ResetScanTriggerEdge();
  void SetCanTriggerLoad(GateFn fn);
  void SetCanTriggerScan(GateFn fn);
  // The edge rule for a value the poll just read: fired when the edge fires;
  // `old` is the value seen before.
  struct Edge {
    bool fired = false;
    int16_t old = 0;
  };
  Edge ApplyEdge(Trigger t, int16_t v);

  // ---- reads and writes ----
  common::Result<int16_t> ReadLoadTrigger();
  common::Result<int16_t> ReadScanTrigger();
  common::Result<int16_t> ReadGrabTrigger();
  common::Result<int16_t> ReadGrabCount();
  common::Result<int16_t> ReadTransformStatus();
  common::Status WriteLoadTrigger(int16_t v);
  common::Status WriteScanTrigger(int16_t v);
  common::Status WriteGrabTrigger(int16_t v);
  common::Status WriteGrabCount(int16_t v);
  common::Status WriteTransformTrigger(int16_t v);

 private:
  // One start trigger's value and edge memory (guarded by mu_).
  struct StartTrigger {
    uint16_t reg = 0;
    int16_t val = 0;
    int16_t lastVal = 0;  // the edge memory: 1 once an edge was taken
    GateFn gate;
  };
  StartTrigger& of(Trigger t) { return t == Trigger::Load ? load_ : scan_; }
  common::Result<int16_t> readStart(Trigger t, uint16_t reg);
  common::Status writeStart(Trigger t, uint16_t reg, int16_t v);

  ModbusLink& link_;
  mutable std::shared_mutex mu_;
  StartTrigger load_, scan_;
  uint16_t grabTriggerReg_ = 1225;
  uint16_t grabCountReg_ = 1237;
  uint16_t transformTriggerReg_ = 1227;
};

}  // namespace crane
