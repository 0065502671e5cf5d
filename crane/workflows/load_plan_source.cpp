// LoadPlanSource: the load's plan resolution and progress persistence.
#include "crane/workflows/load_plan_source.h"

#include <utility>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/fault_codes.h"
#include "crane/planner/cargo_layout.h"
#include "crane/planner/plan.h"
#include "crane/workflows/plc_port.h"

namespace crane {

using common::Error;

namespace {

constexpr char kNoPlanText[] =
    "no active cylinder loading plan to execute. Run 'place' and 'plan' first";

}  // namespace

// Also covers a missing port, so callers may use mb_ directly once this is true.
bool LoadPlanSource::mbConnected() const {
  return mb_ && mb_->IsConnected();
}

// Changes only the plan in memory. TotalSteps and the steps' geometry stay, and the caller must
// save the plan if the reset is to last.
void LoadPlanSource::ClearProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  plan->CompletedSteps = 0;
  plan->CurrentStep = 0;
  plan->Completed = false;
  for (auto& s : plan->Steps) {
    s.Grabbed = false;
    s.Completed = false;
  }
}

void LoadPlanSource::SaveProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  // Fills in a missing total before the plan is stored: 12 steps with a total of 0 are saved as
  // 12. A total that is already set is left alone.
  if (plan->TotalSteps == 0 && !plan->Steps.empty()) {
    plan->TotalSteps = static_cast<int>(plan->Steps.size());
  }
  // One destination per call: the scan workflow's slot when it is filled, otherwise the file.
  if (scan_ && scan_->SetLastLoadingPlan) {
    scan_->SetLastLoadingPlan(*plan);
  } else {
    (void)SaveLoadingPlan(plan);  // a failed progress write never ends a load
  }
}

// Falls through from the scan workflow to the stored cargo file. A layout that is present but not
// valid counts as absent in both places.
std::optional<CargoPlan> LoadPlanSource::ActiveCargo() {
  if (scan_ && scan_->GetLastCargo) {
    auto c = scan_->GetLastCargo();
    if (c && c->Valid) return c;
  }
  auto f = LoadCargoPlan();
  if (f.ok() && f->Valid) return std::move(f).value();
  return std::nullopt;
}

// Goes through the scan workflow's own slot when there is one and writes the register directly
// only without it. With neither slot nor link it does nothing.
void LoadPlanSource::clearScanStep() {
  if (scan_ && scan_->UpdateStepReg) {
    scan_->UpdateStepReg(0);
  } else if (mbConnected()) {
    (void)mb_->WriteScanTrigger(0);
  }
}

// Tries the sources in order and stops at the first valid plan. A plan calculation that fails ends
// the search with a fault, while a result merely marked not valid lets the next source have its
// turn.
common::Result<LoadingPlan> LoadPlanSource::Resolve() {
  // 1. The scan workflow's plan, with its progress.
  if (scan_ && scan_->GetLastLoadingPlan) {
    auto p = scan_->GetLastLoadingPlan();
    // Only Valid is tested, so a plan that is partly or wholly completed is returned with its
    // progress flags as they are.
    if (p && p->Valid) return std::move(*p);
  }
  // 2. loading_plan.json.
  if (auto f = LoadLoadingPlan(); f.ok() && f->Valid) {
    // Hands the file's plan to the scan workflow, so that the first source finds it on the next
    // call.
    if (scan_ && scan_->SetLastLoadingPlan) scan_->SetLastLoadingPlan(*f);
    return std::move(f).value();
  }
  // 3. The last cargo layout: its own plan, else a new plan from it.
  if (auto cargo = ActiveCargo()) {
    // A stored plan without steps is passed over, and a new one is computed from the same layout.
    if (cargo->LoadingPlan && cargo->LoadingPlan->Valid && !cargo->LoadingPlan->Steps.empty()) {
      LoadingPlan plan = *cargo->LoadingPlan;
      SaveProgress(&plan);
      return plan;
    }
    // Done before the computation; its result is dropped, so a failed sync does not stop the
    // planning.
    if (mbConnected()) (void)mb_->SyncConveyorDirFromPLC();
    auto plan = ComputeLoadingPlan(&*cargo, GetCargoSettings());
    if (!plan.ok()) {
      return NewFaultError(kFaultLoadAutoPlan,
                           plan.error().Wrap("loading plan calculation failed"));
    }
    if (plan->Valid) {
      SaveProgress(&*plan);
      clearScanStep();
      return std::move(plan).value();
    }
  }
  // 4. A new layout and plan from the PLC's parameters.
  if (auto fromPlc = fromPlcParams()) return std::move(*fromPlc);
  // 5. Nothing to run.
  return NewFaultError(kFaultLoadNoPlan, Error(kNoPlanText));
}

// Has three outcomes: empty when there is nothing usable, which Resolve turns into the no-plan
// fault; a fault when a truck is missing or a calculation fails; or the finished plan.
std::optional<common::Result<LoadingPlan>> LoadPlanSource::fromPlcParams() {
  if (!mbConnected()) return std::nullopt;
  (void)mb_->SyncConveyorDirFromPLC();
  (void)mb_->SyncLoadDirFromPLC();
  auto params = mb_->ReadPLCPlacePlanParams();
  // The limits are exclusive: a diameter or height of 100 is refused and 101 accepted, and at
  // least one bag is needed.
  if (!params.ok() || params->diameter <= 100 || params->height <= 100 ||
      params->bag_quantity <= 0) {
    return std::nullopt;
  }
  const auto& p = *params;
  const double fenceSetting = GetLoadMargin();
  const double gapSetting = GetLayer1CenterGap();
  // A negative value means the PLC gave none, and the stored setting stays. These setters run
  // before GetCargoSettings below, so what they store is already in place when the settings are
  // taken.
  if (p.rope_length >= 0) SetRopeLength(p.rope_length);
  if (p.layer2_settle >= 0) SetLayer2Settle(p.layer2_settle);

  std::optional<TruckResult> truck;
  if (scan_ && scan_->GetLastTruck) {
    auto t = scan_->GetLastTruck();
    // The slot does not test validity itself, so an invalid scan result is dropped here and the
    // reference truck gets its chance.
    if (t && t->Valid) truck = std::move(t);
  }
  if (!truck && referenceTruck_) {
    auto t = referenceTruck_();
    if (t && t->Valid) truck = std::move(t);
  }
  if (!truck) {
    // Usable bag parameters without a truck are a fault of their own, so the operator is told to
    // scan instead of getting the general no-plan text.
    return NewFaultError(kFaultLoadNoPlan,
                         Error("no valid truck scan result available; run 'scan' first"));
  }
  // Zero is a real value here: a gap of 0 is used as 0, while -1 falls back to the setting.
  const double fence = p.fence_gap >= 0 ? p.fence_gap : fenceSetting;
  const double gap = p.layer1_center_gap >= 0 ? p.layer1_center_gap : gapSetting;
  const CargoSettings settings = GetCargoSettings();
  auto cargo = ComputeCargoPlacementWithOptions(*truck, p.bag_quantity, p.diameter, p.height,
                                                settings.Alignment, fence, gap, settings);
  if (!cargo.ok()) {
    return NewFaultError(
        kFaultLoadAutoPlace,
        cargo.error().WrapFormat("cylinder placement calculation failed (PLC reg "
                                 "1110=%dmm, 1111=%dmm, 1230=%d, 1114=%dmm, 1115=%dmm)",
                                 p.diameter, p.height, p.bag_quantity, p.layer1_center_gap,
                                 p.fence_gap));
  }
  if (!cargo->Valid) return std::nullopt;
  auto plan = ComputeLoadingPlan(&*cargo, settings);
  if (!plan.ok()) {
    return NewFaultError(kFaultLoadAutoPlan, plan.error().Wrap("loading plan calculation failed"));
  }
  if (!plan->Valid) return std::nullopt;
  // The plan is put inside the layout before the layout is stored, so a later Resolve can take it
  // from there without computing it again.
  cargo->LoadingPlan = *plan;
  // The layout is stored ahead of the plan because SetLastLoadingPlan also updates the cargo plan,
  // which must already be the new one by then.
  if (scan_ && scan_->SetLastCargo) {
    (void)scan_->SetLastCargo(*cargo);
  } else {
    (void)SaveCargoPlan(&*cargo);
  }
  SaveProgress(&*plan);
  clearScanStep();
  // Comes after the plan has been stored, and exceptions are swallowed, so a failing hub cannot
  // cost the load its plan.
  if (HubLinked(hub_) && hub_->SendRawOrChat) {
    try {
      hub_->SendRawOrChat(FormatCargoChat(&*cargo));
      hub_->SendRawOrChat(FormatPlanChat(&*plan));
    } catch (...) {
    }
  }
  return std::move(plan).value();
}

}  // namespace crane
