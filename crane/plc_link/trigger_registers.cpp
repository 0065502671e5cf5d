// TriggerRegisters: the start triggers' edge memory and the command
// registers' reads and writes.
#include "crane/plc_link/trigger_registers.h"

#include <mutex>

#include "crane/plc_link/plc_registers.h"

namespace crane {

using common::Result;
using common::Status;

// ---- register numbers ----

void TriggerRegisters::SetLoadTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  // Only the number changes; the value and the edge memory stay. A 0 selects the built-in register
  // for reads and writes, and makes WatchedRegs report the trigger as not set.
  load_.reg = reg;
}
void TriggerRegisters::SetScanTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  scan_.reg = reg;
}
void TriggerRegisters::SetGrabTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  grabTriggerReg_ = reg;
}
void TriggerRegisters::SetGrabCountReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  grabCountReg_ = reg;
}
void TriggerRegisters::SetTransformTriggerReg(uint16_t reg) {
  std::unique_lock lk(mu_);
  transformTriggerReg_ = reg;
}

uint16_t TriggerRegisters::GetLoadTriggerReg() const {
  std::shared_lock lk(mu_);
  // The fallback is applied here and not in the setter, so that WatchedRegs can still tell an
  // unset number from a configured one.
  return load_.reg != 0 ? load_.reg : plc::kLoadTrigger;
}
uint16_t TriggerRegisters::GetScanTriggerReg() const {
  std::shared_lock lk(mu_);
  return scan_.reg != 0 ? scan_.reg : plc::kScanTrigger;
}
uint16_t TriggerRegisters::GetGrabTriggerReg() const {
  std::shared_lock lk(mu_);
  return grabTriggerReg_ != 0 ? grabTriggerReg_ : plc::kGrabTrigger;
}
uint16_t TriggerRegisters::GetGrabCountReg() const {
  std::shared_lock lk(mu_);
  return grabCountReg_ != 0 ? grabCountReg_ : plc::kGrabCount;
}
uint16_t TriggerRegisters::GetTransformTriggerReg() const {
  std::shared_lock lk(mu_);
  return transformTriggerReg_ != 0 ? transformTriggerReg_ : plc::kTransformTrigger;
}

TriggerRegisters::Watched TriggerRegisters::WatchedRegs() const {
  std::shared_lock lk(mu_);
  // Both numbers are taken under one lock, so the caller gets a matching pair. A 0 is passed on as
  // it is.
  return {scan_.reg, load_.reg};
}

// ---- the start edges ----

int16_t TriggerRegisters::GetScanTriggerVal() const {
  std::shared_lock lk(mu_);
  // The latest value from a poll, a direct read or our own write, whichever came last.
  return scan_.val;
}

void TriggerRegisters::ResetLoadTriggerEdge() {
  std::unique_lock lk(mu_);
  // Arms a consumed edge again, so a register that still holds 1 fires at the next poll. Any other
  // remembered value is armed already.
  if (load_.lastVal == 1) load_.lastVal = 0;
}

void TriggerRegisters::ResetScanTriggerEdge() {
  std::unique_lock lk(mu_);
  if (scan_.lastVal == 1) scan_.lastVal = 0;
}

void TriggerRegisters::SetCanTriggerLoad(GateFn fn) {
  std::unique_lock lk(mu_);
  // An empty gate lets every edge through.
  load_.gate = std::move(fn);
}

void TriggerRegisters::SetCanTriggerScan(GateFn fn) {
  std::unique_lock lk(mu_);
  scan_.gate = std::move(fn);
}

// Fires once per change to 1: the values 0, 1, 1, 0, 1 fire at the second and the fifth, if the
// gate agrees. `old` is filled in whether or not the edge fires.
TriggerRegisters::Edge TriggerRegisters::ApplyEdge(Trigger t, int16_t v) {
  Edge e;
  bool candidate;
  GateFn g;
  {
    std::unique_lock lk(mu_);
    StartTrigger& s = of(t);
    e.old = s.val;
    s.val = v;
    candidate = v == 1 && s.lastVal != 1;
    // Any value but 1 arms the edge. A 1 is not stored yet, because the gate may still refuse it.
    if (v != 1) s.lastVal = v;
    // The gate is copied so that it can run after the lock is released; a gate that calls back
    // into this class would otherwise deadlock.
    g = s.gate;
  }
  if (!candidate) return e;
  // Gate false: the edge stays armed and the next poll that reads 1 asks again.
  if (g && !g()) return e;
  std::unique_lock lk(mu_);
  // Consumed only now that the gate has agreed; further 1s are ignored until another value is seen
  // or the edge is reset.
  of(t).lastVal = 1;
  e.fired = true;
  return e;
}

// ---- reads and writes ----

Result<int16_t> TriggerRegisters::readStart(Trigger t, uint16_t reg) {
  // The transaction runs before the lock is taken. If it fails, the value and the edge memory stay
  // as they were.
  auto v = link_.ReadInt16(reg);
  if (!v.ok()) return v;
  std::unique_lock lk(mu_);
  StartTrigger& s = of(t);
  s.val = *v;
  // A 1 leaves the edge memory alone: armed stays armed, consumed stays consumed.
  if (*v != 1) s.lastVal = *v;
  return v;
}

Status TriggerRegisters::writeStart(Trigger t, uint16_t reg, int16_t v) {
  auto st = link_.WriteSingleRegister(reg, static_cast<uint16_t>(v));
  if (!st.ok()) return st;
  // Our own write is never taken for the PLC's start edge.
  std::unique_lock lk(mu_);
  StartTrigger& s = of(t);
  s.val = v;
  // Writing 1 marks the edge as consumed, so a poll that reads it back does not fire; writing 0
  // arms it for the next 1.
  s.lastVal = v;
  return st;
}

Result<int16_t> TriggerRegisters::ReadLoadTrigger() {
  // The getter releases its shared lock before the transaction starts.
  return readStart(Trigger::Load, GetLoadTriggerReg());
}
Status TriggerRegisters::WriteLoadTrigger(int16_t v) {
  return writeStart(Trigger::Load, GetLoadTriggerReg(), v);
}
Result<int16_t> TriggerRegisters::ReadScanTrigger() {
  return readStart(Trigger::Scan, GetScanTriggerReg());
}
Status TriggerRegisters::WriteScanTrigger(int16_t v) {
  return writeStart(Trigger::Scan, GetScanTriggerReg(), v);
}

Result<int16_t> TriggerRegisters::ReadGrabTrigger() {
  // The grab and transform registers have no edge memory, so their reads and writes go straight to
  // the link.
  return link_.ReadInt16(GetGrabTriggerReg());
}
Result<int16_t> TriggerRegisters::ReadGrabCount() {
  return link_.ReadInt16(GetGrabCountReg());
}
Result<int16_t> TriggerRegisters::ReadTransformStatus() {
  // The same register that WriteTransformTrigger writes.
  return link_.ReadInt16(GetTransformTriggerReg());
}

Status TriggerRegisters::WriteGrabTrigger(int16_t v) {
  // The cast keeps the bit pattern: -1 goes out as 65535.
  return link_.WriteSingleRegister(GetGrabTriggerReg(), static_cast<uint16_t>(v));
}
Status TriggerRegisters::WriteGrabCount(int16_t v) {
  return link_.WriteSingleRegister(GetGrabCountReg(), static_cast<uint16_t>(v));
}
Status TriggerRegisters::WriteTransformTrigger(int16_t v) {
  return link_.WriteSingleRegister(GetTransformTriggerReg(), static_cast<uint16_t>(v));
}

}  // namespace crane
