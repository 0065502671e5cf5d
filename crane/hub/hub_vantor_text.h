// hub_vantor_text.h: vantor's result and marker texts read into crane's
// truck and marker records. The texts carry key=value fields after two
// leading words: lengths in mm in vantor's scene axes, and "pos" in crane axes
// in 0.1 mm relative to crane's origin, which is added back here. Keys ignore
// case; unknown keys, unreadable numbers and malformed lists are skipped.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crane/workflows/marker_result.h"
#include "crane/planner/truck_result.h"

namespace crane {

// crane's origin in 0.1 mm, per axis.
struct OriginRaw {
  int32_t x = 0, y = 0, z = 0;
};

// "x,y,z;x,y,z;..." as points; items that are not three numbers are skipped.
std::vector<TruckPoint3D> parsePoints3D(const std::string& text);

// nullopt for a text of fewer than two words. Time stamps are now.
std::optional<MarkerResult> ParseVantorMarker(const std::string& text, OriginRaw origin);
// Corners: as sent when the first two bottom ones are not both zero, else
// built from the box (length, width, yaw, centre) when "pos" was given.
std::optional<TruckResult> ParseVantorTruck(const std::string& text, OriginRaw origin);

}  // namespace crane
