// fake_plc.h: an in-process PLC behind the workflows' PLC port. Axes arrive
// the moment their locate coil is raised, a grab or a spreader transform ends
// the moment it is triggered, and every write crane makes is recorded with the
// task that made it. `onWrite` runs on the writer's task before the write is
// recorded, with no lock held: a test fires an abort there and holds the
// write until the abort has begun. Test code only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/machine/units.h"

namespace crane::testing {

struct PlcWrite {
  bool coil = false;
  uint16_t addr = 0;
  int32_t value = 0;
  std::thread::id by;
};

class FakePlc : public PlcPort {
 public:
  FakePlc() {
    limits_.X = {200000, 0, 0};
    limits_.Y = {40000, 0, 0};
    limits_.Z = {60000, 0, 0};
    limits_.YMid = 20000;
  }

  std::function<void(const PlcWrite&)> onWrite;
  // Grabs never end by themselves (the spreader stays mid-grab).
  std::atomic<bool> grabsHang{false};

  std::vector<PlcWrite> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int16_t Reg(uint16_t addr) const {
    std::lock_guard lk(mu_);
    auto it = regs_.find(addr);
    return it == regs_.end() ? 0 : it->second;
  }

  // ---- link ----
  bool IsConnected() const override { return true; }
  void SetFastPollMs(int) override {}

  // ---- plain registers and coils ----
  common::Result<int16_t> ReadInt16(uint16_t addr) override { return Reg(addr); }
  common::Status WriteInt32(uint16_t addr, int32_t value) override {
    write(false, addr, value);
    return common::OkStatus();
  }
  common::Result<bool> ReadSingleCoil(uint16_t addr) override {
    std::lock_guard lk(mu_);
    return coils_[addr];
  }
  common::Status WriteSingleCoil(uint16_t addr, bool on) override {
    write(true, addr, on ? 1 : 0);
    return common::OkStatus();
  }

  // ---- axes: the client's four writes of a move, two of a stop ----
  common::Status MoveAxis(const std::string& axis, double mm, double freq) override {
    auto a = axisOf(axis);
    if (!a) return common::Error("invalid axis");
    const int32_t raw = MmToRaw(mm);
    write(true, a->coil, 0);
    write(false, a->freq, freq > 0 ? static_cast<int32_t>(freq + 0.5) : 25);
    write(false, a->dest, raw);
    {
      std::lock_guard lk(mu_);
      pos_[a->coil] = raw;  // the axis arrives at once
    }
    write(true, a->coil, 1);
    return common::OkStatus();
  }
  common::Status StopAxis(const std::string& axis) override {
    for (const char* k : {"x", "y", "z"}) {
      if (axis != "all" && axis != k) continue;
      auto a = axisOf(k);
      write(true, a->coil, 0);
      write(false, a->freq, 0);
    }
    return common::OkStatus();
  }
  common::Result<int32_t> ReadAxisPosition(const std::string& axis) override {
    auto a = axisOf(axis);
    if (!a) return common::Error("invalid axis");
    std::lock_guard lk(mu_);
    return pos_[a->coil];
  }
  InPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                              int16_t) const override {
    auto a = axisOf(axis);
    if (!a) return {};
    std::lock_guard lk(mu_);
    auto it = pos_.find(a->coil);
    const int32_t p = it == pos_.end() ? 0 : it->second;
    const int64_t d = static_cast<int64_t>(p) - target;
    return InPosition{(d < 0 ? -d : d) <= (pos_tol > 0 ? pos_tol : 200), p, 0};
  }
  LimitsSnapshot GetLimitsData() const override {
    LimitsSnapshot s;
    s.limits = limits_;
    s.last_read = std::chrono::steady_clock::now();
    return s;
  }
  common::Status RefreshLimits() override { return common::OkStatus(); }
  YMid GetYMidPos() const override { return YMid{limits_.YMid, limits_.YMid / 10.0}; }

  // ---- workflow registers ----
  common::Result<int16_t> ReadLoadTrigger() override { return Reg(plc::kLoadTrigger); }
  common::Result<int16_t> ReadScanTrigger() override { return Reg(plc::kScanTrigger); }
  common::Result<int16_t> ReadGrabTrigger() override { return Reg(plc::kGrabTrigger); }
  common::Result<int16_t> ReadGrabCount() override { return Reg(plc::kGrabCount); }
  common::Result<int16_t> ReadTransformStatus() override { return Reg(plc::kTransformTrigger); }
  common::Status WriteLoadTrigger(int16_t v) override { return reg(plc::kLoadTrigger, v); }
  common::Status WriteScanTrigger(int16_t v) override { return reg(plc::kScanTrigger, v); }
  common::Status WriteGrabTrigger(int16_t v) override { return reg(plc::kGrabTrigger, v); }
  common::Status WriteGrabCount(int16_t v) override { return reg(plc::kGrabCount, v); }
  common::Status WriteTransformTrigger(int16_t v) override {
    return reg(plc::kTransformTrigger, v);
  }
  uint16_t GetLoadTriggerReg() const override { return plc::kLoadTrigger; }
  uint16_t GetScanTriggerReg() const override { return plc::kScanTrigger; }
  uint16_t GetGrabCountReg() const override { return plc::kGrabCount; }
  uint16_t GetTransformTriggerReg() const override { return plc::kTransformTrigger; }
  uint16_t GetLoadDirReg() const override { return 1113; }
  int16_t GetScanTriggerVal() const override { return Reg(plc::kScanTrigger); }
  void ResetLoadTriggerEdge() override {
    std::lock_guard lk(mu_);
    if (loadEdge_ == 1) loadEdge_ = 0;
  }
  // The client's edge rule: the load register reads 1 and its edge memory
  // is not 1, so the next poll would start a load.
  bool LoadStartEdgePending() const {
    std::lock_guard lk(mu_);
    auto it = regs_.find(plc::kLoadTrigger);
    return it != regs_.end() && it->second == 1 && loadEdge_ != 1;
  }
  void ResetScanTriggerEdge() override {}

  // ---- reference point and PLC parameters ----
  std::optional<ReferencePoint> SyncRefPointFromPLC() override { return std::nullopt; }
  void SetRefPoint(const ReferencePoint&) override {}
  std::pair<ReferencePoint, bool> GetRefPoint() const override { return {ReferencePoint{}, false}; }
  common::Result<PlacePlanParams> ReadPLCPlacePlanParams() override {
    return common::Error("no parameters");
  }
  DirSync SyncConveyorDirFromPLC() override { return {}; }
  DirSync SyncLoadDirFromPLC() override { return {}; }

 private:
  struct Axis {
    uint16_t coil, freq, dest;
  };
  static std::optional<Axis> axisOf(const std::string& k) {
    if (k == "x" || k == "X") return Axis{1500, 502, 1504};
    if (k == "y" || k == "Y") return Axis{1510, 512, 1514};
    if (k == "z" || k == "Z") return Axis{1520, 522, 1524};
    return std::nullopt;
  }
  common::Status reg(uint16_t addr, int16_t v) {
    write(false, addr, v);
    return common::OkStatus();
  }
  void write(bool coil, uint16_t addr, int32_t value) {
    PlcWrite w{coil, addr, value, std::this_thread::get_id()};
    if (onWrite) onWrite(w);
    std::lock_guard lk(mu_);
    writes_.push_back(w);
    if (coil) {
      // The PLC clears a raised locate coil when its axis is in position.
      coils_[addr] = false;
      return;
    }
    regs_[addr] = static_cast<int16_t>(value);
    if (addr == plc::kLoadTrigger) loadEdge_ = static_cast<int16_t>(value);  // crane's own write
    // A grab or a transform is over the moment it is triggered.
    if (addr == plc::kGrabTrigger && value == 1 && !grabsHang) regs_[addr] = 0;
    if (addr == plc::kTransformTrigger && value == 1) regs_[addr] = 0;
  }

  mutable std::mutex mu_;
  LimitsData limits_;
  std::map<uint16_t, int16_t> regs_;
  mutable std::map<uint16_t, bool> coils_;
  mutable std::map<uint16_t, int32_t> pos_;
  std::vector<PlcWrite> writes_;
  int16_t loadEdge_ = 0;
};

}  // namespace crane::testing
