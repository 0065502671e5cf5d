// cargo.h: the records of one loading job and their files.
//
// CargoPlan is the layout of N upright bags on a truck bed (made by the
// layout, cargo_layout.h); LoadingPlan is the ordered spreader grabs with
// their execution progress (made by the planner, plan.h). Both are written to
// cargo.json / loading_plan.json in the data folder and sent to vantor as
// Base64 of their compact JSON. Records carry no lock: one task uses a record
// at a time, or its owner guards it.
//
// Positions are mm in three frames: crane (X travel, Y across, Z up,
// absolute), scene (vantor's X lateral, Y up, Z travel, relative to the crane
// origin) and truck-local (u along the bed, v across, origin at its centre).
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crane/machine/cargo_words.h"
#include "crane/planner/json_time.h"
#include "libcommon/error.h"

namespace crane {

// One placed bag.
struct CylinderCargo {
  int Index = 0;  // 1-based, placement order
  int Layer = 0;  // 1 floor, 2 on top
  double Diameter = 0;
  double Height = 0;
  double Radius = 0;
  double X = 0, Y = 0, Z = 0;  // centre, scene frame (Y is the bag's middle)
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  double LocalU = 0, LocalV = 0;
  bool operator==(const CylinderCargo&) const = default;
};

// One bag inside a grab.
struct GrabbedCylinderInfo {
  int Index = 0;
  int Layer = 0;
  double LocalU = 0, LocalV = 0;
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  double RelU = 0, RelV = 0;  // bag centre minus spreader centre, local frame
  std::string SlotDesc;
  bool operator==(const GrabbedCylinderInfo&) const = default;
};

// One grab and its placement.
struct LoadingStep {
  int StepNumber = 0;  // 1-based over the whole plan
  int Layer = 0;
  GrabShape Shape;
  GrabOrientation Orientation;
  int BagCount = 0;
  std::vector<int> CylinderIndices;  // slot order
  std::vector<GrabbedCylinderInfo> Cylinders;
  double SpreaderLocalU = 0, SpreaderLocalV = 0;
  double SpreaderCraneX = 0, SpreaderCraneY = 0, SpreaderCraneZ = 0;
  double SpreaderVantorX = 0, SpreaderVantorY = 0, SpreaderVantorZ = 0;
  std::string Description;
  bool Grabbed = false;
  bool Completed = false;
  bool operator==(const LoadingStep&) const = default;
};

struct LoadingPlan {
  bool Valid = false;
  double Diameter = 0;
  double Height = 0;
  double RopeLength = 0;
  double Layer2Settle = 0;
  int TotalCylinders = 0;
  int TotalSteps = 0;
  int Layers = 0;
  int Layer1Steps = 0;
  int Layer2Steps = 0;
  GrabOrientation Alignment;
  std::vector<LoadingStep> Steps;  // execution order
  WallTime Timestamp;
  std::string Description;
  int CompletedSteps = 0;
  int CurrentStep = 0;  // 1-based step running or next; 0 before the first run and when done
  bool Completed = false;
  bool operator==(const LoadingPlan&) const = default;
};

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

struct CargoPlan {
  bool Valid = false;
  double Diameter = 0;
  double Height = 0;
  int Count = 0;
  int Layers = 0;
  int Layer1Count = 0;
  int Layer2Count = 0;
  int Layer1Cols = 0;
  int Layer1Rows = 0;
  int Layer2Cols = 0;
  int Layer2Rows = 0;
  int Layer2DoubleRows = 0;
  int Layer2SingleRows = 0;
  LoadAlignment Alignment;
  double FenceGap = 0;
  double Layer1CenterGap = 0;
  std::vector<CylinderCargo> Cylinders;  // placement order
  double TruckLength = 0;
  double TruckWidth = 0;
  double TruckFenceH = 0;
  double TruckFloorH = 0;
  double TruckYawDeg = 0;
  std::array<double, 3> TruckCenterVantor{};  // scene X, Y, Z
  std::array<double, 3> TruckCenterCrane{};   // crane X, Y, Z
  WallTime Timestamp;
  std::string Description;
  std::optional<crane::LoadingPlan> LoadingPlan;  // attached by the automatic planning
  bool operator==(const CargoPlan&) const = default;
};

// JSON in the files' key order. Integral numbers are written without a
// fraction, others in their shortest round-trip form; an empty list is
// written as null, as for a cleared record.
nlohmann::ordered_json CargoPlanToJson(const CargoPlan& plan);
nlohmann::ordered_json LoadingPlanToJson(const LoadingPlan& plan);
// Missing keys read as zero, unknown keys are ignored; a value of the wrong
// type fails naming the field.
common::Result<CargoPlan> CargoPlanFromJson(const nlohmann::ordered_json& j);
common::Result<LoadingPlan> LoadingPlanFromJson(const nlohmann::ordered_json& j);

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
