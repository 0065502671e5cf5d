// scan_persist.cpp: the scan workflow's side of reference.json: saving its
// results with the client's reference point, restoring them at start-up, and
// the offset between the reference point and the last marker.
#include "crane/workflows/plc_port.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/paths.h"

namespace crane {

namespace {

// Progress figures of a restored plan for its log line.
struct PlanProgress {
  int completed = 0;
  int next = 0;  // 1-based; steps + 1 when all are done
  bool grabbed = false;
};

PlanProgress progressOf(const LoadingPlan& plan) {
  PlanProgress p;
  p.completed = CountCompletedSteps(&plan);
  const int idx = FirstIncompleteStepIndex(&plan);
  p.next = idx + 1;
  if (idx >= 0 && idx < static_cast<int>(plan.Steps.size())) p.grabbed = plan.Steps[idx].Grabbed;
  return p;
}

}  // namespace

void ScanWorkflow::OnRefPointChanged(const ReferencePoint& /*ref*/, bool /*has*/) {
  {
    std::lock_guard lk(mu_);
    if (loadingPersisted_) return;
  }
  // The client has already taken the new point; the save reads it from there.
  (void)SavePersisted();
}

common::Status ScanWorkflow::SavePersisted() {
  // The client's reference point and this workflow's layout and plan are what
  // is in force: each is written as held, so one the operator cleared is
  // cleared in the file too and a restart does not bring it back. Marker and
  // truck passed as absent keep what the file holds.
  ReferencePoint ref;
  bool hasRef = false;
  const bool refKnown = mb_ != nullptr;
  if (refKnown) std::tie(ref, hasRef) = mb_->GetRefPoint();
  if (!hasRef) ref = ReferencePoint{};

  MarkerResult marker;
  TruckResult truck;
  CargoPlan cargo;
  bool hasMarker, hasTruck, hasCargo = false;
  {
    std::lock_guard lk(mu_);
    marker = lastMarker_;
    hasMarker = lastMarkerValid_;
    truck = lastTruck_;
    hasTruck = lastTruckValid_;
    if (lastCargoValid_ && lastCargo_) {
      cargo = *lastCargo_;
      hasCargo = true;
      if (lastLoadingPlanValid_ && lastLoadingPlan_) {
        cargo.LoadingPlan = *lastLoadingPlan_;
      } else {
        cargo.LoadingPlan.reset();  // the plan was cleared
      }
    }
  }
  if (!hasRef && !hasMarker && !hasTruck && !hasCargo &&
      !common::FileExists(GetReferenceSavePath())) {
    return common::OkStatus();  // nothing held and nothing stored
  }
  return SavePersistedReferenceWithCargo(ref, refKnown, marker, hasMarker, truck, hasTruck,
                                         std::move(cargo), true);
}

// Takes cargo.json and loading_plan.json over; the caller holds mu_.
void ScanWorkflow::restorePlanFilesLocked(bool cargo_file) {
  if (cargo_file) {
    if (auto c = LoadCargoPlan(); c.ok() && c->Valid) {
      lastCargo_ = *c;
      lastCargoValid_ = true;
      if (c->LoadingPlan && c->LoadingPlan->Valid) {
        lastLoadingPlan_ = *c->LoadingPlan;
        lastLoadingPlanValid_ = true;
      }
    }
  }
  if (auto p = LoadLoadingPlan(); p.ok() && p->Valid) {
    lastLoadingPlan_ = *p;
    lastLoadingPlanValid_ = true;
    if (lastCargo_ && lastCargoValid_) lastCargo_->LoadingPlan = *p;
  }
}

common::Status ScanWorkflow::LoadPersisted() {
  auto loaded = LoadPersistedReferenceWithCargo();
  if (!loaded.ok()) {
    std::lock_guard lk(mu_);
    restorePlanFilesLocked(true);
    return loaded.error();
  }
  const StoredReference& s = *loaded;

  std::optional<CargoPlan> cargo;
  std::optional<LoadingPlan> plan;
  {
    std::lock_guard lk(mu_);
    loadingPersisted_ = true;
    if (s.HasMarker) {
      lastMarker_ = s.Marker;
      lastMarkerValid_ = true;
    }
    if (s.HasTruck) {
      lastTruck_ = s.Truck;
      lastTruckValid_ = true;
    }
    if (s.HasCargo) {
      lastCargo_ = s.Cargo;
      lastCargoValid_ = true;
      if (s.Cargo.LoadingPlan && s.Cargo.LoadingPlan->Valid) {
        lastLoadingPlan_ = *s.Cargo.LoadingPlan;
        lastLoadingPlanValid_ = true;
      }
    }
    restorePlanFilesLocked(!s.HasCargo);
    if (lastCargo_ && lastCargoValid_) cargo = lastCargo_;
    if (lastLoadingPlan_ && lastLoadingPlanValid_) plan = lastLoadingPlan_;
  }

  if (s.HasMarker) {
    log("[Scan] Loaded persisted marker result: Crane Pos=(%.1f, %.1f, %.1f mm), Radius=%.1f mm",
        s.Marker.CraneX, s.Marker.CraneY, s.Marker.CraneZ, s.Marker.Radius);
  }
  if (s.HasTruck) {
    log("[Scan] Loaded persisted truck result: Valid=%s, Size=(L: %.1f, W: %.1f mm), FenceH=%.1f "
        "mm, FloorH=%.1f mm, Crane Pos=(%.1f, %.1f, %.1f mm)",
        s.Truck.Valid ? "true" : "false", s.Truck.Length, s.Truck.Width, s.Truck.FenceHeight,
        s.Truck.FloorHeight, s.Truck.CraneX, s.Truck.CraneY, s.Truck.CraneZ);
  }
  if (cargo) {
    log("[Scan] Loaded persisted cargo plan: Count=%d, Diam=%.1f mm, Height=%.1f mm, Layers=%d",
        cargo->Count, cargo->Diameter, cargo->Height, cargo->Layers);
  }
  if (plan) {
    if (HasUnfinishedProgress(&*plan)) {
      const PlanProgress p = progressOf(*plan);
      log("[Scan] Loaded persisted loading plan with unfinished progress: %d/%d steps placed "
          "(next step: #%d, grabbed=%s)",
          p.completed, static_cast<int>(plan->Steps.size()), p.next, p.grabbed ? "true" : "false");
    } else {
      log("[Scan] Loaded persisted loading plan: %d steps (%d cylinders)",
          static_cast<int>(plan->Steps.size()), plan->TotalCylinders);
    }
  }

  if (s.HasRefPoint && mb_ != nullptr) {
    // The client calls back OnRefPointChanged, which keeps still while restoring.
    mb_->SetRefPoint(s.RefPoint);
    log("[Scan] Loaded persisted reference point: (X: %.1f, Y: %.1f, Z: %.1f mm)", s.RefPoint.X,
        s.RefPoint.Y, s.RefPoint.Z);
  }
  if (s.HasRefPoint && s.HasMarker) {
    log("[Scan] Loaded persisted Offset (Grab - Marker): dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm",
        s.RefPoint.X - s.Marker.CraneX, s.RefPoint.Y - s.Marker.CraneY,
        s.RefPoint.Z - s.Marker.CraneZ);
  }
  std::lock_guard lk(mu_);
  loadingPersisted_ = false;
  return common::OkStatus();
}

MarkerOffset ScanWorkflow::GetMarkerOffset() {
  if (mb_ == nullptr) return {};
  (void)mb_->SyncRefPointFromPLC();
  auto [ref, has] = mb_->GetRefPoint();
  if (!has || !ref.Valid) return {};
  MarkerResult marker;
  bool markerValid;
  {
    std::lock_guard lk(mu_);
    marker = lastMarker_;
    markerValid = lastMarkerValid_;
  }
  if (!markerValid || !marker.Valid) return {};
  return {true, ref.X - marker.CraneX, ref.Y - marker.CraneY, ref.Z - marker.CraneZ};
}

}  // namespace crane
