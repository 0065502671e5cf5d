// plan.h: the loading planner. Turns a cargo layout into the fewest spreader
// grabs that place every bag, layer 1 before layer 2, ordered from the
// packing end, each with its spreader target in the local, crane and scene
// frames. Per layer it lists every grab the spreader could make (squares and
// half squares of the 2 x 2 corners, lines of 4, 3, 2 and single bags) and
// finds a cover with the fewest grabs by a breadth-first search over 64-bit
// masks of covered bags, so a layer holds at most 64 bags.
//
// Pure computations on their arguments: the cargo settings come in as a
// copy, so any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crane/machine/cargo_settings_record.h"
#include "crane/planner/cargo.h"
#include "libcommon/error.h"

namespace crane {

// Plans with the rope length and layer-2 settle of `settings`. Only the first
// element of `override_alignment` counts, and only when it is kAlignNegative
// or kAlignPositive; otherwise the plan alignment of `settings` is used. A
// layout that names no alignment packs by the load alignment of `settings`.
common::Result<LoadingPlan> ComputeLoadingPlan(
    const CargoPlan* cargo, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment = {});
// A negative rope length means the one of `settings`.
common::Result<LoadingPlan> ComputeLoadingPlanWithRope(
    const CargoPlan* cargo, double rope_mm, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment = {});
// A negative settle means 0.
common::Result<LoadingPlan> ComputeLoadingPlanWithOptions(
    const CargoPlan* cargo, double rope_mm, double settle_mm, const CargoSettings& settings,
    const std::vector<GrabOrientation>& override_alignment = {});

// One grab the spreader could make on a layer.
struct CandidateGrab {
  const char* shape = kShapeLine;  // one of the GrabShape words
  const char* orientation = kAlignNegative;
  int bagCount = 0;
  double spreaderU = 0, spreaderV = 0;
  std::array<int, 4> cylIndices{};  // positions in the layer's sorted bag list, slot order
  std::array<const char*, 4> slotDescs{};
  uint64_t mask = 0;
};

// Every grab on `bags` (sorted from the packing end) for the alignment,
// in family order: full squares, half squares (when allowed), lines of 4, 3, 2, singles.
std::vector<CandidateGrab> generateCandidateGrabs(const std::vector<CylinderCargo>& bags,
                                                  const GrabOrientation& alignment,
                                                  bool squares_allowed, double d, double tolerance);

// Whether the layout packs from the positive-u end of the bed; a layout that
// names no alignment packs by the load alignment of `settings`.
bool cargoPacksAtMaxU(const CargoPlan* cargo, const CargoSettings& settings);

struct SpreaderTarget {
  double CraneX = 0, CraneY = 0, CraneZ = 0;
  double SceneX = 0, SceneY = 0, SceneZ = 0;
};
// The spreader centre for local (u, v) over `layer`, hanging the rope length
// above the bags' tops (lowered by the settle on layer 2).
SpreaderTarget computeSpreaderCoords(const CargoPlan& cargo, int layer, double u, double v,
                                     double rope_mm, double settle_mm);

// The grabs of one layer, ordered from the packing end; StepNumber unset.
common::Result<std::vector<LoadingStep>> solveLayerGrabs(const CargoPlan& cargo,
                                                         const std::vector<CylinderCargo>& bags,
                                                         int layer,
                                                         const GrabOrientation& alignment,
                                                         double rope_mm, double settle_mm,
                                                         const CargoSettings& settings);

}  // namespace crane
