// records.h: the records of one loading job, as crane makes them and vantor
// keeps its copies.
//
// CargoPlan is the layout of N upright bags on a truck bed; LoadingPlan is the
// ordered spreader grabs with their execution progress. crane writes both to
// cargo.json / loading_plan.json and sends them to vantor as Base64 of their
// compact JSON (crane_json.h); vantor reads them leniently and serves them in
// its own JSON (vantor_json.h). Plain values: a copy owns all it holds, the
// embedded loading plan included, and no record carries a lock.
//
// Positions are mm in three frames: crane (X travel, Y across, Z up,
// absolute), scene (vantor's X lateral, Y up, Z travel, relative to the crane
// origin) and truck-local (u along the bed, v across, origin at its centre).
// The words of Shape, Orientation and Alignment are crane's text enumerations
// ("口字形", "直线型", "靠负方向", "靠正方向", "居中"), compared byte for byte.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace cargo {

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

// One bag inside a grab (crane's; vantor neither reads nor writes them).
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
  std::string Shape;        // a grab shape word
  std::string Orientation;  // a grab orientation word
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
  double Layer2Settle = 0;  // crane's; vantor ignores it
  int TotalCylinders = 0;
  int TotalSteps = 0;
  int Layers = 0;
  int Layer1Steps = 0;
  int Layer2Steps = 0;
  std::string Alignment;           // a grab orientation word
  std::vector<LoadingStep> Steps;  // execution order
  // RFC 3339 text as the files hold it; empty for the zero time, which is
  // written as kZeroTimeText (json_time.h).
  std::string Timestamp;
  std::string Description;
  int CompletedSteps = 0;
  int CurrentStep = 0;  // 1-based step running or next; 0 before the first run and when done
  bool Completed = false;
  bool operator==(const LoadingPlan&) const = default;
};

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
  std::string Alignment;  // a load alignment word
  double FenceGap = 0;         // crane's; vantor ignores it
  double Layer1CenterGap = 0;  // crane's; vantor ignores it
  std::vector<CylinderCargo> Cylinders;  // placement order
  double TruckLength = 0;
  double TruckWidth = 0;
  double TruckFenceH = 0;
  double TruckFloorH = 0;
  double TruckYawDeg = 0;
  std::array<double, 3> TruckCenterVantor{};  // scene X, Y, Z
  std::array<double, 3> TruckCenterCrane{};   // crane X, Y, Z
  std::string Timestamp;                      // as in LoadingPlan
  std::string Description;
  std::optional<cargo::LoadingPlan> LoadingPlan;  // the plan made from this layout, when attached
  bool operator==(const CargoPlan&) const = default;
};

}  // namespace cargo
