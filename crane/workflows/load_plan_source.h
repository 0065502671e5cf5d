// load_plan_source.h: LoadPlanSource, where a load's plan comes from and
// where its progress goes: the scan workflow's plan, loading_plan.json, the
// last cargo layout (its own plan or a new one), or a new layout and plan
// from the PLC's bag parameters and the last truck; progress is handed to the
// scan workflow (or written to loading_plan.json) after every change. Holds no
// state of its own; the workflow serialises the resolutions under its lock.
#pragma once

#include <memory>
#include <optional>

#include "crane/planner/cargo.h"
#include "crane/workflows/load_ports.h"
#include "libcommon/error.h"

namespace crane {

class PlcPort;

class LoadPlanSource {
 public:
  LoadPlanSource(std::shared_ptr<PlcPort> mb, std::optional<LoadHubPort> hub,
                 std::optional<LoadScanPort> scan, ReferenceTruckFn referenceTruck)
      : mb_(std::move(mb)),
        hub_(std::move(hub)),
        scan_(std::move(scan)),
        referenceTruck_(std::move(referenceTruck)) {}

  // The plan to run, or a fault error (no plan, or its calculation failed).
  common::Result<LoadingPlan> Resolve();
  void SaveProgress(LoadingPlan* plan);
  std::optional<CargoPlan> ActiveCargo();
  // Plan progress cleared in place.
  static void ClearProgress(LoadingPlan* plan);

 private:
  // The new layout and plan from the PLC's parameters; none when the PLC has
  // no usable parameters.
  std::optional<common::Result<LoadingPlan>> fromPlcParams();
  void clearScanStep();
  bool mbConnected() const;

  const std::shared_ptr<PlcPort> mb_;
  const std::optional<LoadHubPort> hub_;
  const std::optional<LoadScanPort> scan_;
  const ReferenceTruckFn referenceTruck_;
};

}  // namespace crane
