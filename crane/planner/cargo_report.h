// cargo_report.h: the operator's fixed-width text tables of a cargo layout and
// of a loading plan. Each returns one text of "\n"-ended lines (or a one-line
// notice without a line end when there is nothing to show); nothing is
// printed or changed. Column widths count code points, so the Chinese words
// line up on a terminal that shows each as one cell per code point.
#pragma once

#include <string>

#include "crane/planner/cargo.h"

namespace crane {

std::string FormatCargoTable(const CargoPlan* plan);
std::string FormatLoadingPlanTable(const LoadingPlan* plan);

}  // namespace crane
