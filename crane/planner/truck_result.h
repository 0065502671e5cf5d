// truck_result.h: crane's record of a measured truck bed, in vantor's scene
// axes (X lateral, Y up, Z along the travel, relative to the crane origin) and
// in crane axes (absolute), double mm plus raw 0.1 mm. Filled by the result
// intake, kept by the scan workflow, read by the cargo layout and stored in
// reference.json under "truck". A plain value; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "crane/planner/json_time.h"
#include "libcommon/error.h"

namespace crane {

struct TruckPoint3D {
  double X = 0, Y = 0, Z = 0;
  bool operator==(const TruckPoint3D&) const = default;
};

struct TruckResult {
  bool Valid = false;
  double Length = 0;
  double Width = 0;
  double FenceHeight = 0;
  double Depth = 0;
  double FloorHeight = 0;
  double RailTopHeight = 0;
  double GroundY = 0;
  double FloorY = 0;
  double RailTopY = 0;
  double YawDeg = 0;
  double CenterX = 0, CenterY = 0, CenterZ = 0;
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  int32_t CraneXRaw = 0, CraneYRaw = 0, CraneZRaw = 0;
  std::array<TruckPoint3D, 4> CornersBottomCrane{};
  std::array<TruckPoint3D, 4> CornersTopCrane{};
  std::array<TruckPoint3D, 4> CornersBottom{};
  std::array<TruckPoint3D, 4> CornersTop{};
  // Never filled by crane; kept so that a file holding them reads without loss.
  std::string HeadDir;
  double NegEndHeight = 0;
  double PosEndHeight = 0;
  int64_t NegCabPoints = 0;
  int64_t PosCabPoints = 0;
  WallTime Timestamp;

  bool operator==(const TruckResult&) const = default;
};

nlohmann::ordered_json TruckResultToJson(const TruckResult& t);
// Missing keys read as zero; a value of the wrong type fails naming the key.
common::Result<TruckResult> TruckResultFromJson(const nlohmann::ordered_json& j);

}  // namespace crane
