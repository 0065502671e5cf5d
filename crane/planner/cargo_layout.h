// cargo_layout.h: places N upright bags on the scanned truck bed in one or two
// layers of one or two columns, packing from one end of the bed (or centred),
// and gives each bag's centre in the truck-local, scene and crane frames.
// Pure computations on their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "crane/machine/cargo_settings_record.h"
#include "crane/planner/cargo.h"
#include "crane/planner/truck_result.h"
#include "libcommon/error.h"

namespace crane {

// Lays out `count` bags of diameter `diameter_mm` and height `height_mm`.
// The truck result is copied; a missing or unmeasured bed is taken as
// 12000 x 2400 mm. `fence_gap_mm` is kept at the packing end only;
// `center_gap_mm` separates the two layer-1 columns. An alignment other than
// the three words takes the load alignment of `settings`. Fails, returning no
// plan, on a bad request or one beyond the bed's two-layer capacity.
common::Result<CargoPlan> ComputeCargoPlacementWithOptions(const TruckResult& truck, int64_t count,
                                                           double diameter_mm, double height_mm,
                                                           std::string_view alignment,
                                                           double fence_gap_mm,
                                                           double center_gap_mm,
                                                           const CargoSettings& settings);

// Row indices 0..n-1 from the middle outward: 5 -> 2 3 1 4 0, 4 -> 2 1 3 0.
std::vector<int> getCenterOutwardRowOrder(int n);

}  // namespace crane
