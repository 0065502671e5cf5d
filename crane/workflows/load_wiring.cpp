// Start-up's constructors of the grab manager and the load workflow, and the
// ports over the real scan workflow and reference file.
#include <utility>

#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"

namespace crane {

// Builds the grab manager and the load workflow and adapts their collaborators to the ports they
// expect. NewLoadWorkflow gathers everything into one LoadDeps, wrapping the Modbus client, the
// scan workflow and the reference file on the way. The scan port's functions capture a raw
// pointer, so the scan workflow must outlive each copy of the port. A null scan gives no port at
// all, rather than one whose calls would fail.
std::optional<LoadScanPort> ScanPortFor(ScanWorkflow* scan) {
  if (scan == nullptr) return std::nullopt;
  LoadScanPort p;
  p.GetLastLoadingPlan = [scan] { return scan->GetLastLoadingPlan(); };
  p.SetLastLoadingPlan = [scan](const LoadingPlan& plan) {
    (void)scan->SetLastLoadingPlan(plan);  // a failed save is logged where it fails
  };
  p.GetLastCargo = [scan] { return scan->GetLastCargo(); };
  p.SetLastCargo = [scan](const CargoPlan& c) { return scan->SetLastCargo(c); };
  p.GetLastTruck = [scan]() -> std::optional<TruckResult> {
    auto [truck, has] = scan->GetLastTruck();
    // Turns the pair's flag into an empty optional, so callers can't use a truck that isn't there.
    if (!has) return std::nullopt;
    return truck;
  };
  p.UpdateStepReg = [scan](int16_t v) { scan->updateStepReg(v); };
  return p;
}

ReferenceTruckFn ReferenceTruckFromFile() {
  return []() -> std::optional<TruckResult> {
    // The load runs on each call, not at start-up, so a reference saved later is picked up.
    auto stored = LoadPersistedReferenceWithCargo();
    // A failed load and a reference without a truck look the same to the caller: no truck.
    if (!stored.ok() || !stored->HasTruck) return std::nullopt;
    return stored->Truck;
  };
}

std::shared_ptr<GrabManager> NewGrabManager(std::shared_ptr<ModbusClient> mb,
                                            std::optional<LoadHubPort> hub,
                                            uint16_t grabTriggerReg, uint16_t grabCountReg,
                                            PrintFn logFn) {
  return std::make_shared<GrabManager>(std::move(mb), std::move(hub),
                                       grabTriggerReg != 0 ? grabTriggerReg : 1225,
                                       grabCountReg != 0 ? grabCountReg : 1237, std::move(logFn));
}

std::shared_ptr<LoadWorkflow> NewLoadWorkflow(std::shared_ptr<ModbusClient> mb,
                                              std::optional<LoadHubPort> hub,
                                              GrabManager* grab, ScanWorkflow* scan,
                                              StateMachine* sm, PrintFn logFn,
                                              std::shared_ptr<MotionOwner> motion) {
  LoadDeps d;
  d.mb = PlcPortFor(std::move(mb));
  d.hub = std::move(hub);
  // grab, scan and sm arrive as raw pointers and stay owned by the caller, unlike the shared
  // Modbus client and motion owner. The PLC cancel path checks the grab manager and state machine
  // for null before using them.
  d.grab = grab;
  d.scan = ScanPortFor(scan);
  d.sm = sm;
  d.logFn = std::move(logFn);
  d.referenceTruck = ReferenceTruckFromFile();
  d.motion = std::move(motion);
  return std::make_shared<LoadWorkflow>(std::move(d));
}

}  // namespace crane
