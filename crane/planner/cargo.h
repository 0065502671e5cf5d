// cargo.h: crane's side of the records of one loading job (libcargo): their
// progress operations, files and hub texts.
//
// CargoPlan is the layout of N upright bags on a truck bed (made by the
// layout, cargo_layout.h); LoadingPlan is the ordered spreader grabs with
// their execution progress (made by the planner, plan.h). Both are written to
// cargo.json / loading_plan.json in the data folder and sent to vantor as
// Base64 of their compact JSON, in crane's form (libcargo/crane_json.h).
// Records carry no lock: one task uses a record at a time, or its owner
// guards it.
#pragma once

#include <string>

#include "crane/machine/cargo_words.h"
#include "crane/planner/json_fields.h"
#include "libcargo/crane_json.h"
#include "libcargo/records.h"
#include "libcommon/error.h"

namespace crane {

using cargo::CargoPlan;
using cargo::CylinderCargo;
using cargo::GrabbedCylinderInfo;
using cargo::LoadingPlan;
using cargo::LoadingStep;

// The records in crane's JSON form and its strict reading of it.
using cargo::CargoPlanFromCraneJson;
using cargo::CargoPlanToCraneJson;
using cargo::LoadingPlanFromCraneJson;
using cargo::LoadingPlanToCraneJson;

// Progress operations on a plan that may be missing (null); the caller holds
// whatever guards the plan.
// Marks the steps before n done and n onward pending, with CurrentStep n.
common::Status SetStartStep(LoadingPlan* plan, int n);
int CountCompletedSteps(const LoadingPlan* plan);
// 0-based index of the first step not completed; the step count when all are.
int FirstIncompleteStepIndex(const LoadingPlan* plan);
// Valid, has steps, not Completed, and some progress was made.
bool HasUnfinishedProgress(const LoadingPlan* plan);
void ResetProgress(LoadingPlan* plan);

// <data folder>/cargo.json and <data folder>/loading_plan.json.
std::string DefaultCargoPath();
std::string DefaultLoadingPlanPath();

// Write two-space JSON to PATH.tmp and rename it over PATH, creating the
// folder. A null plan writes nothing and succeeds. A failed save leaves the
// previous file in place and is logged ("[Cargo] Failed to save ...").
common::Status SaveCargoPlan(const CargoPlan* plan);
common::Status SaveLoadingPlan(const LoadingPlan* plan);
common::Status SaveCargoPlanTo(const std::string& path, const CargoPlan* plan);
common::Status SaveLoadingPlanTo(const std::string& path, const LoadingPlan* plan);

// The outcome of several saves made for one operator request: the first
// failure, so that the request can say it was not saved.
class SaveOutcome {
 public:
  void Add(common::Status st) {
    if (first_.ok() && !st.ok()) first_ = std::move(st);
  }
  bool ok() const { return first_.ok(); }
  const common::Status& status() const { return first_; }

 private:
  common::Status first_ = common::OkStatus();
};

// Read the record back; `Valid` is not tested here.
common::Result<CargoPlan> LoadCargoPlan();
common::Result<LoadingPlan> LoadLoadingPlan();
common::Result<CargoPlan> LoadCargoPlanFrom(const std::string& path);
common::Result<LoadingPlan> LoadLoadingPlanFrom(const std::string& path);

// Hub texts for vantor: "vantor cargo json <Base64 of compact JSON>" for a
// valid plan, else "vantor cargo clear"; the same with "plan".
std::string FormatCargoChat(const CargoPlan* plan);
std::string FormatPlanChat(const LoadingPlan* plan);

}  // namespace crane
