// cargo_types.h: the crane's cargo plan and loading plan records (bag layout
// and grab plan) as the scene holds them: the shared records of libcargo.
// Lengths in mm, x/y/z in scene coordinates, timestamps as the RFC 3339 text
// the crane wrote.
#pragma once

#include "libcargo/records.h"

namespace vantor {

using cargo::CargoPlan;
using cargo::CylinderCargo;
using cargo::LoadingPlan;
using cargo::LoadingStep;

}  // namespace vantor
