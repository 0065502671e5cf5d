// cargo_settings_record.h: one copy of the cargo and plan settings, as the
// cargo layout and the grab planner take them. A plain value: whoever holds
// one reads no shared state through it.
#pragma once

#include <cstdint>

#include "crane/machine/cargo_words.h"

namespace crane {

// The initial values are those of the stored settings.
struct CargoSettings {
  int16_t LoadDir = 0;                       // 0 negative, 1 positive
  LoadAlignment Alignment = kAlignNegative;  // load alignment
  double LoadMarginMm = 50;                  // fence gap at the packing end
  double Layer1CenterGapMm = 100;            // gap between the layer-1 columns
  double Layer2SettleMm = 200;               // how far layer-2 drops are lowered
  GrabOrientation PlanAlignment = kAlignNegative;
  double RopeLengthMm = 300;  // sling rope length
};

}  // namespace crane
