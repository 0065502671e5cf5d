// scan_results.cpp: the marker, truck, cargo and plan results the scan
// workflow keeps, the automatic placement and planning after a truck scan,
// and the lowering of a stored truck to the ground.
#include "crane/planner/cargo_layout.h"
#include "crane/machine/cargo_settings.h"
#include "crane/workflows/plc_port.h"
#include "crane/planner/plan.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"

namespace crane {

namespace {

// Bags at or below this size (mm) are not plausible PLC parameters.
constexpr double kMinBagSizeMm = 100;

// Height is Z in the crane frame and Y in the vantor frame, so the same drop in mm comes off both:
// with a drop of 1200, a step at SpreaderCraneZ 3000 goes to 1800. The shift is relative, so a
// plan must pass through here once per lowering.
void lowerPlan(LoadingPlan& plan, double drop) {
  for (auto& step : plan.Steps) {
    step.SpreaderCraneZ -= drop;
    step.SpreaderVantorY -= drop;
    for (auto& c : step.Cylinders) c.CraneZ -= drop;
  }
}

}  // namespace

// The result and its flag are copied under one lock, so the pair always belongs together. The
// marker is returned even when the flag is false.
std::pair<MarkerResult, bool> ScanWorkflow::GetLastMarker() const {
  std::lock_guard lk(mu_);
  return {lastMarker_, lastMarkerValid_};
}

std::pair<TruckResult, bool> ScanWorkflow::GetLastTruck() const {
  std::lock_guard lk(mu_);
  return {lastTruck_, lastTruckValid_};
}

// Presence alone is not enough: SetLastCargo also stores a plan whose Valid is false, and then
// only lastCargoValid_ tells that no layout is in force.
std::optional<CargoPlan> ScanWorkflow::GetLastCargo() const {
  std::lock_guard lk(mu_);
  if (!lastCargo_ || !lastCargoValid_) return std::nullopt;
  return lastCargo_;
}

std::optional<LoadingPlan> ScanWorkflow::GetLastLoadingPlan() const {
  std::lock_guard lk(mu_);
  if (!lastLoadingPlan_ || !lastLoadingPlanValid_) return std::nullopt;
  return lastLoadingPlan_;
}

// Filters, stores, logs and saves one marker result. While LoadPersisted is restoring, the filters
// and the fault report are skipped. The lock covers only the decision and the store, because
// SavePersisted at the end takes mu_ itself.
void ScanWorkflow::SetLastMarker(MarkerResult marker) {
  bool restoring;
  {
    std::unique_lock lk(mu_);
    restoring = loadingPersisted_;
    // The flag is used up by the first result that arrives after the cancel; the next one is
    // judged normally. If both this flag and stoppedScan_ are set, two results are dropped, one
    // for each.
    if (!restoring && cancelledByPLC_) {
      cancelledByPLC_ = false;
      lk.unlock();
      log("[Scan] Ignoring vantor marker result from PLC-cancelled scan");
      return;
    }
    if (!restoring && stoppedScan_) {
      stoppedScan_ = false;
      lk.unlock();
      log("[Scan] Ignoring vantor marker result from stopped scan");
      return;
    }
    // An invalid marker gets through only when no scan is running and the mode is the marker mode.
    // Otherwise it would overwrite the last good marker. A valid marker is taken in any mode.
    if (!marker.Valid && !restoring && (running_ || scanMode_ != kScanModeMarker)) {
      // Copied before the unlock because the log line below reads it without the lock.
      const ScanMode mode = scanMode_;
      lk.unlock();
      log("[Scan] Ignoring 'vantor marker valid=0' while scan is running or in %s mode "
          "(preserving calibrated marker)",
          mode.c_str());
      return;
    }
    if (marker.Timestamp.IsZero()) marker.Timestamp = WallTime::Now();
    lastMarker_ = marker;
    lastMarkerValid_ = marker.Valid;
  }
  log("[Scan] Stored marker result: Valid=%s, Center=(X: %.1f, Y: %.1f, Z: %.1f mm), "
      "GroundY=%.1f mm, CranePos=(%.1f, %.1f, %.1f mm)",
      common::FormatBool(marker.Valid), marker.X, marker.Y, marker.Z, marker.GroundY, marker.CraneX,
      marker.CraneY, marker.CraneZ);
  // An invalid result reaches the PLC as a fault only when it is new. The reference point is
  // synchronised with mu_ released, since a change of the point can call OnRefPointChanged, which
  // locks mu_.
  if (!marker.Valid && !restoring) {
    writeFaultReg(kFaultScanMarkerInvalid, "3D ground marker recognition result invalid");
  } else if (marker.Valid && mb_ != nullptr) {
    (void)mb_->SyncRefPointFromPLC();
    auto [ref, has] = mb_->GetRefPoint();
    if (has && ref.Valid) {
      log("[Scan] Reference point active (X=%.1f, Y=%.1f, Z=%.1f mm)! Offset (Grab - Marker): "
          "dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm",
          ref.X, ref.Y, ref.Z, ref.X - marker.CraneX, ref.Y - marker.CraneY, ref.Z - marker.CraneZ);
    }
  }
  (void)SavePersisted();
}

// Stores a truck result through the same filters as SetLastMarker, then starts the automatic
// placement and planning when the truck is valid and the PLC is connected. Call it without mu_
// held: the save and the planning each take it.
void ScanWorkflow::SetLastTruck(TruckResult truck) {
  bool restoring;
  {
    std::unique_lock lk(mu_);
    restoring = loadingPersisted_;
    if (!restoring && cancelledByPLC_) {
      cancelledByPLC_ = false;
      lk.unlock();
      log("[Scan] Ignoring vantor truck result from PLC-cancelled scan");
      return;
    }
    if (!restoring && stoppedScan_) {
      stoppedScan_ = false;
      lk.unlock();
      log("[Scan] Ignoring vantor truck result from stopped scan");
      return;
    }
    // The mode test is the reverse of the marker's: an invalid truck is dropped during a marker
    // scan or any motion, and is stored, with a fault raised, only once another mode's scan has
    // ended.
    if (!truck.Valid && !restoring && (running_ || scanMode_ == kScanModeMarker)) {
      const ScanMode mode = scanMode_;
      lk.unlock();
      log("[Scan] Ignoring 'vantor result valid=0' while scan motion is still in progress or in "
          "%s mode",
          mode.c_str());
      return;
    }
    if (truck.Timestamp.IsZero()) truck.Timestamp = WallTime::Now();
    lastTruck_ = truck;
    lastTruckValid_ = truck.Valid;
    // Layout and plan were computed for the previous truck's position and size, so a new truck
    // drops them, even an invalid one. A restore keeps them.
    if (!restoring) {
      lastCargo_.reset();
      lastCargoValid_ = false;
      lastLoadingPlan_.reset();
      lastLoadingPlanValid_ = false;
    }
  }
  log("[Scan] Stored truck result: Valid=%s, Size=(L: %.1f, W: %.1f mm), FenceH=%.1f mm, "
      "FloorH=%.1f mm, Yaw=%.2f deg, CranePos=(%.1f, %.1f, %.1f mm)",
      common::FormatBool(truck.Valid), truck.Length, truck.Width, truck.FenceHeight,
      truck.FloorHeight, truck.YawDeg, truck.CraneX, truck.CraneY, truck.CraneZ);
  (void)SavePersisted();
  // A restored truck stops here, so a restart neither raises a fault for an old result nor
  // replaces the stored layout with a newly computed one.
  if (restoring) return;
  if (!truck.Valid) {
    writeFaultReg(kFaultScanTruckInvalid, "3D truck carriage recognition result invalid");
    return;
  }
  // The outcome can be dropped because AutoPlaceAndPlan has itself logged parameter and
  // computation failures and written them to the fault register.
  if (mb_ != nullptr && mb_->IsConnected()) (void)AutoPlaceAndPlan();
}

// Entry for a new truck result that must not disturb a load in progress. It first obtains the
// layout edit, then rejects results of unfinished scans, then clears the old layout, and only then
// stores the truck.
void ScanWorkflow::TakeTruckResult(TruckResult truck) {
  // A load carries the current plan out: a new result would replace the
  // layout and plan under it.
  auto edit = BeginLayoutEdit();
  // The edit object lives until the function returns, so it spans the clearing, the storing and
  // the automatic planning that SetLastTruck runs.
  if (!edit.ok()) {
    log("[Scan] Ignoring vantor truck result: %s (layout and plan kept)",
        edit.error().Message().c_str());
    return;
  }
  {
    // Checked before the layout is forgotten: the result of a scan that did
    // not finish must leave the stored truck, layout and plan as they were.
    std::unique_lock lk(mu_);
    // One flag is cleared per result, the PLC cancel first. SetLastTruck tests both again, which
    // catches a cancel or stop that arrives after this lock is released.
    if (!loadingPersisted_ && (cancelledByPLC_ || stoppedScan_)) {
      const bool cancelled = cancelledByPLC_;
      if (cancelled) {
        cancelledByPLC_ = false;
      } else {
        stoppedScan_ = false;
      }
      lk.unlock();
      log(cancelled ? "[Scan] Ignoring vantor truck result from PLC-cancelled scan"
                    : "[Scan] Ignoring vantor truck result from stopped scan");
      return;
    }
  }
  (void)SetLastCargo(CargoPlan{});
  // The empty cargo saved just before has already replaced the contents of cargo.json and
  // loading_plan.json. SetLastTruck resets the layout only in memory and in reference.json.
  SetLastTruck(std::move(truck));
}

// Works on a copy of the last truck: reads the PLC parameters, computes the layout, then the
// loading plan, and stores and announces both. Each failure ends the run with a fault error in
// out.status; when only the planning fails, out.cargo still carries the layout. Call it without
// mu_ held.
AutoPlanOutcome ScanWorkflow::AutoPlaceAndPlan() {
  AutoPlanOutcome out;
  if (mb_ == nullptr || !mb_->IsConnected()) {
    out.status = NewFaultError(kFaultScanNotConnected, common::Error("modbus is not connected"));
    return out;
  }
  TruckResult truck;
  bool truckValid;
  {
    std::lock_guard lk(mu_);
    truck = lastTruck_;
    truckValid = lastTruckValid_;
  }
  if (!truckValid || !truck.Valid) {
    out.status = NewFaultError(kFaultScanTruckInvalid,
                               common::Error("no valid truck scan result available"));
    return out;
  }

  // A failed read is not fatal; planning goes on with the alignment already in the settings.
  if (!mb_->SyncConveyorDirFromPLC().from_plc) {
    log("[Scan] [Auto-Plan] Warning: failed to read conveyor direction from PLC reg %d (using %s)",
        plc::kConveyorDir, GetPlanAlignment().c_str());
  }
  const auto loadDir = mb_->SyncLoadDirFromPLC();

  auto params = mb_->ReadPLCPlacePlanParams();
  if (!params.ok()) {
    const std::string msg = params.error().Message();
    log("[Scan] [Auto-Place] Warning: failed to read PLC place/plan registers: %s", msg.c_str());
    writeFaultReg(kFaultPlaceReadParams, msg);
    out.status = NewFaultError(kFaultPlaceReadParams,
                               params.error().Wrap("failed to read PLC place/plan parameters"));
    return out;
  }
  const auto& p = *params;
  const double diameter = p.diameter, height = p.height;
  const int count = p.bag_quantity;
  // Negative PLC values mean "use the setting", for this layout only.
  const double fenceGap = p.fence_gap >= 0 ? p.fence_gap : GetLoadMargin();
  // Zero is a real PLC value here: a gap of 0 is used as 0, while -1 falls back to the setting.
  const double centerGap = p.layer1_center_gap >= 0 ? p.layer1_center_gap : GetLayer1CenterGap();

  // The limit itself is refused: a diameter of 100 fails and 101 passes. The negated comparisons
  // also refuse NaN, which a plain "<=" would let through.
  if (!(diameter > kMinBagSizeMm) || !(height > kMinBagSizeMm) || count <= 0) {
    const std::string msg = common::Sprintf(
        "invalid PLC cargo parameters: diameter=%.0f mm (reg %d, must be > %.0f), height=%.0f mm "
        "(reg %d, must be > %.0f), count=%d (reg %d, must be > 0)",
        diameter, plc::kBagDiameter, kMinBagSizeMm, height, plc::kBagDiameter + 1, kMinBagSizeMm,
        count, plc::kBagQuantity);
    log("[Scan] [Auto-Place] Skipped auto place/plan: %s", msg.c_str());
    writeFaultReg(kFaultPlaceBadParams, msg);
    out.status = NewFaultError(kFaultPlaceBadParams, common::Error(msg));
    return out;
  }
  // Unlike the two gaps, these values are written into the settings and stay there after this run.
  // They must be set before the snapshot below, which placement and planning both use.
  if (p.rope_length >= 0) SetRopeLength(p.rope_length);
  if (p.layer2_settle >= 0) SetLayer2Settle(p.layer2_settle);
  const CargoSettings settings = GetCargoSettings();
  const GrabOrientation planAlign = settings.PlanAlignment;
  const double rope = settings.RopeLengthMm;
  const double settle = settings.Layer2SettleMm;

  // A cancel returns out without cargo, plan or an error from here. Nothing has been stored yet,
  // so the current layout is not touched by this function.
  if (isStepRegActive() && checkAndHandleTriggerCancel("Auto-Place (place)", false)) return out;

  const std::string source =
      loadDir.from_plc ? common::Sprintf("PLC reg %d=%d", mb_->GetLoadDirReg(), loadDir.direction)
                       : common::Sprintf("internal var load_dir=%d", GetInternalLoadDir());
  log("[Scan] [Auto-Place] Executing automatic placement after scan: diam=%.0f mm, height=%.0f "
      "mm, count=%d, fenceGap=%.0f mm, l1CenterGap=%.0f mm, loadAlign=%s (%s)",
      diameter, height, count, fenceGap, centerGap, loadDir.word.c_str(), source.c_str());

  auto layout = ComputeCargoPlacementWithOptions(truck, count, diameter, height, loadDir.word,
                                                 fenceGap, centerGap, settings);
  // When no layout can be computed, the old one is cleared in memory, in the files and at the hub,
  // so that nothing can load by it. The truck result stays.
  if (!layout.ok()) {
    const std::string msg = layout.error().Message();
    (void)SetLastCargo(CargoPlan{});
    sendHub("vantor cargo clear");
    sendHub("vantor plan clear");
    log("[Scan] [Auto-Place] Automatic cargo placement failed: %s", msg.c_str());
    writeFaultReg(kFaultPlaceCompute, msg);
    out.status =
        NewFaultError(kFaultPlaceCompute, layout.error().Wrap("auto cargo placement failed"));
    return out;
  }
  CargoPlan cargo = std::move(*layout);
  log("[Scan] [Auto-Place] Cargo placement succeeded: %d cylinders placed (%d layers)", cargo.Count,
      cargo.Layers);

  // Second chance to cancel, between the two computations. The new layout exists only in the local
  // variable and is simply dropped.
  if (isStepRegActive() && checkAndHandleTriggerCancel("Auto-Plan (plan)", false)) return out;

  log("[Scan] [Auto-Plan] Executing automatic loading plan: ropeLen=%.0f mm, layer2Settle=%.0f "
      "mm, planAlign=%s",
      rope, settle, planAlign.c_str());
  auto plan = ComputeLoadingPlanWithOptions(&cargo, rope, settle, settings, {planAlign});
  // The layout is still usable without a plan, so it is stored and sent. With its LoadingPlan
  // reset, SetLastCargo clears the stored plan as well.
  if (!plan.ok()) {
    const std::string msg = plan.error().Message();
    cargo.LoadingPlan.reset();
    (void)SetLastCargo(cargo);
    sendHub(FormatCargoChat(&cargo));
    sendHub("vantor plan clear");
    log("[Scan] [Auto-Plan] Automatic loading plan failed: %s", msg.c_str());
    writeFaultReg(kFaultPlanCompute, msg);
    out.cargo = std::move(cargo);
    out.status = NewFaultError(kFaultPlanCompute, plan.error().Wrap("auto loading plan failed"));
    return out;
  }
  // The plan must be inside the cargo before SetLastCargo runs, because that call takes a missing
  // plan as a cleared one.
  cargo.LoadingPlan = *plan;
  (void)SetLastCargo(cargo);
  (void)SetLastLoadingPlan(*plan);
  sendHub(FormatCargoChat(&cargo));
  sendHub(FormatPlanChat(&*plan));
  updateStepReg(0);
  log("[Scan] [Auto-Plan] Automatic loading plan ready: %d steps (%d cylinders), waiting for load "
      "command (等待装车命令)",
      static_cast<int>(plan->Steps.size()), plan->TotalCylinders);
  // Moved only now, since the hub messages and the log line above still read both.
  out.cargo = std::move(cargo);
  out.plan = std::move(*plan);
  return out;
}

// Makes the given cargo, with the plan inside it, the one in force and writes all three files.
// Memory changes first and a failed save does not stop the next; the returned status comes from
// the collected outcomes.
common::Status ScanWorkflow::SetLastCargo(const CargoPlan& cargo) {
  const CargoPlan copy = cargo;
  SaveOutcome saved;
  auto keep = [&saved](common::Status st) { saved.Add(std::move(st)); };
  {
    std::lock_guard lk(mu_);
    lastCargo_ = copy;
    lastCargoValid_ = copy.Valid;
    if (copy.LoadingPlan && copy.LoadingPlan->Valid) {
      lastLoadingPlan_ = *copy.LoadingPlan;
      lastLoadingPlanValid_ = true;
      keep(SaveLoadingPlan(&*lastLoadingPlan_));
    } else {
      // The empty plan has to be written out too: restorePlanFilesLocked reads loading_plan.json
      // at start-up even when reference.json held a cargo, and a valid plan left there would come
      // back.
      lastLoadingPlan_.reset();
      lastLoadingPlanValid_ = false;
      const LoadingPlan empty;
      keep(SaveLoadingPlan(&empty));
    }
  }
  keep(SaveCargoPlan(&copy));
  // Must stay outside the block above, as SavePersisted locks mu_ again.
  keep(SavePersisted());
  return saved.status();
}

common::Status ScanWorkflow::SetLastLoadingPlan(const LoadingPlan& plan) {
  LoadingPlan stored = plan;
  SaveOutcome saved;
  auto keep = [&saved](common::Status st) { saved.Add(std::move(st)); };
  {
    std::lock_guard lk(mu_);
    lastLoadingPlan_ = plan;
    lastLoadingPlanValid_ = plan.Valid;
    // The cargo carries its own copy of the plan. Both copies are updated under one lock so that
    // GetLastCargo and GetLastLoadingPlan agree.
    if (lastCargo_ && lastCargoValid_) {
      lastCargo_->LoadingPlan = plan;
      keep(SaveCargoPlan(&*lastCargo_));
    }
  }
  keep(SaveLoadingPlan(&stored));
  // reference.json carries the plan inside its cargo: a cleared plan must not
  // come back from there at the next start.
  keep(SavePersisted());
  return saved.status();
}

// Shifts the stored truck, layout and plan down until the carriage floor is at ground level, and
// returns the drop in mm. Save failures go into saved, not into the result. mu_ is held
// throughout, file access included, so the store is called directly instead of through
// SavePersisted; this keeps the permitted lock order.
common::Result<double> ScanWorkflow::DropTruckToGround(SaveOutcome* saved) {
  SaveOutcome local;
  SaveOutcome& out = saved != nullptr ? *saved : local;
  std::lock_guard lk(mu_);
  if (!lastTruckValid_ || !lastTruck_.Valid) {
    auto stored = LoadPersistedReferenceWithCargo();
    if (!stored.ok() || !stored->HasTruck || !stored->Truck.Valid) {
      return common::Error("no valid truck carriage detected or stored");
    }
    lastTruck_ = stored->Truck;
    lastTruckValid_ = true;
  }
  TruckResult& t = lastTruck_;
  // FloorHeight is preferred; otherwise the two Y values give the drop, with 0 taken as not set.
  // For example, FloorY -3800 and GroundY -5000 give 1200. Afterwards FloorHeight is 0 and FloorY
  // is -5000, so a second call finds a drop of 0 and is refused.
  double drop = t.FloorHeight;
  if (drop <= 0 && t.FloorY != 0 && t.GroundY != 0) drop = t.FloorY - t.GroundY;
  if (!(drop > 0)) {
    return common::Error(common::Sprintf(
        "carriage floor is already on or below ground level (FloorHeight: %.1f mm)", drop));
  }

  // Only heights and vertical coordinates change: a RailTopHeight of 1800 with a drop of 1200
  // becomes 600, while FenceHeight, Length and Width stay. CraneZRaw is in PLC units, hence the
  // conversion.
  t.FloorHeight = 0;
  t.FloorY -= drop;
  t.RailTopY -= drop;
  t.RailTopHeight -= drop;
  t.CenterY -= drop;
  t.CraneZ -= drop;
  t.CraneZRaw -= MmToRaw(drop);
  for (int i = 0; i < 4; ++i) {
    t.CornersBottomCrane[i].Z -= drop;
    t.CornersTopCrane[i].Z -= drop;
    t.CornersBottom[i].Y -= drop;
    t.CornersTop[i].Y -= drop;
  }
  t.Timestamp = WallTime::Now();

  const bool hasCargo = lastCargo_ && lastCargoValid_;
  if (hasCargo) {
    CargoPlan& c = *lastCargo_;
    c.TruckFloorH = 0;
    // Index 1 is the vertical Y of the vantor frame, index 2 the vertical Z of the crane frame.
    c.TruckCenterVantor[1] -= drop;
    c.TruckCenterCrane[2] -= drop;
    for (auto& cyl : c.Cylinders) {
      cyl.Y -= drop;
      cyl.CraneZ -= drop;
    }
    // The plan inside the cargo is lowered once and then copied over lastLoadingPlan_, which keeps
    // the two identical. The branch below handles a plan held without a cargo.
    if (c.LoadingPlan && c.LoadingPlan->Valid) {
      lowerPlan(*c.LoadingPlan, drop);
      lastLoadingPlan_ = *c.LoadingPlan;
      lastLoadingPlanValid_ = true;
      out.Add(SaveLoadingPlan(&*lastLoadingPlan_));
    }
    out.Add(SaveCargoPlan(&c));
  } else if (lastLoadingPlan_ && lastLoadingPlanValid_) {
    lowerPlan(*lastLoadingPlan_, drop);
    out.Add(SaveLoadingPlan(&*lastLoadingPlan_));
  }

  ReferencePoint ref;
  bool hasRef = false;
  // Without a client the point is passed as absent and the file keeps its own. With a client that
  // has no point, an empty one is passed as present, which clears it in the file.
  if (mb_ != nullptr) std::tie(ref, hasRef) = mb_->GetRefPoint();
  if (!hasRef) ref = ReferencePoint{};
  // As in SavePersisted: the reference point and the layout are written as held.
  out.Add(SavePersistedReferenceWithCargo(ref, mb_ != nullptr, lastMarker_, lastMarkerValid_, t,
                                          true, hasCargo ? *lastCargo_ : CargoPlan{}, true));
  log("[Scan] Carriage lowered to ground: dropped by %.1f mm (floor height now 0.0 mm, crane Z "
      "now %.1f mm)",
      drop, t.CraneZ);
  return drop;
}

// Memory comes first; cargo.json is read when there is no workflow or it holds no valid layout.
// The caller gets its own copy, and a failed read gives nullopt just as a missing layout does.
std::optional<CargoPlan> ActiveCargoPlan(const ScanWorkflow* scan) {
  if (scan != nullptr) {
    if (auto c = scan->GetLastCargo(); c && c->Valid) return c;
  }
  if (auto c = LoadCargoPlan(); c.ok() && c->Valid) return std::move(c).value();
  return std::nullopt;
}

// Looked up independently of the cargo, so a plan may be returned when ActiveCargoPlan finds none.
std::optional<LoadingPlan> ActiveLoadingPlan(const ScanWorkflow* scan) {
  if (scan != nullptr) {
    if (auto p = scan->GetLastLoadingPlan(); p && p->Valid) return p;
  }
  if (auto p = LoadLoadingPlan(); p.ok() && p->Valid) return std::move(p).value();
  return std::nullopt;
}

}  // namespace crane
