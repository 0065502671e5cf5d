// cargo_types.h: the scene program's copies of the crane's cargo plan and
// loading plan records (bag layout and grab plan). Lengths in mm, x/y/z in
// scene coordinates, timestamps as the RFC 3339 text the crane wrote.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vantor {

struct CylinderCargo {
  int Index = 0;  // 1-based
  int Layer = 0;  // 1 or 2
  double Diameter = 0, Height = 0, Radius = 0;
  double X = 0, Y = 0, Z = 0;
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  double LocalU = 0, LocalV = 0;
};

struct LoadingStep {
  int StepNumber = 0;
  int Layer = 0;
  std::string Shape;
  std::string Orientation;
  int BagCount = 0;
  std::vector<int> CylinderIndices;
  double SpreaderLocalU = 0, SpreaderLocalV = 0;
  double SpreaderCraneX = 0, SpreaderCraneY = 0, SpreaderCraneZ = 0;
  double SpreaderVantorX = 0, SpreaderVantorY = 0, SpreaderVantorZ = 0;
  std::string Description;
  bool Grabbed = false;
  bool Completed = false;
};

struct LoadingPlan {
  bool Valid = false;
  double Diameter = 0, Height = 0, RopeLength = 0;
  int TotalCylinders = 0, TotalSteps = 0, Layers = 0, Layer1Steps = 0, Layer2Steps = 0;
  std::string Alignment;
  std::vector<LoadingStep> Steps;
  std::string Timestamp;
  std::string Description;
  int CompletedSteps = 0;
  int CurrentStep = 0;
  bool Completed = false;
};

struct CargoPlan {
  bool Valid = false;
  double Diameter = 0, Height = 0;
  int Count = 0;
  int Layers = 0;
  int Layer1Count = 0, Layer2Count = 0;
  int Layer1Cols = 0, Layer1Rows = 0, Layer2Cols = 0, Layer2Rows = 0;
  int Layer2DoubleRows = 0, Layer2SingleRows = 0;
  std::vector<CylinderCargo> Cylinders;
  double TruckLength = 0, TruckWidth = 0;
  double TruckFenceH = 0, TruckFloorH = 0;
  double TruckYawDeg = 0;
  std::array<double, 3> TruckCenterVantor{};
  std::array<double, 3> TruckCenterCrane{};
  std::string Timestamp;
  std::string Description;
  std::string Alignment;
  std::shared_ptr<vantor::LoadingPlan> LoadingPlan;  // may be absent
};

}  // namespace vantor
