// marker_result.h: crane's record of a found ground marker: its centre in
// vantor's scene axes (relative to the crane origin) and in crane axes
// (absolute), double mm plus raw 0.1 mm. Filled by the result intake, kept by
// the scan workflow and stored in reference.json under "marker". A plain
// value; no lock.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "crane/planner/json_time.h"
#include "libcommon/error.h"

namespace crane {

struct MarkerResult {
  bool Valid = false;
  double X = 0, Y = 0, Z = 0;  // scene axes; Y is the ground level at the marker
  double Radius = 0;
  double GroundY = 0;
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  int32_t CraneXRaw = 0, CraneYRaw = 0, CraneZRaw = 0;
  WallTime Timestamp;

  bool operator==(const MarkerResult&) const = default;
};

nlohmann::ordered_json MarkerResultToJson(const MarkerResult& m);
// Missing keys read as zero; a value of the wrong type fails naming the key.
common::Result<MarkerResult> MarkerResultFromJson(const nlohmann::ordered_json& j);

}  // namespace crane
