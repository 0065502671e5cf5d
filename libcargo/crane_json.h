// crane_json.h: the records in crane's JSON, the form of cargo.json,
// loading_plan.json and the hub payloads crane sends to vantor, and crane's
// strict reading of it.
//
// Writing: keys in the files' order; integral numbers without a fraction,
// others in their shortest round-trip form; an empty list as null, as for a
// cleared record; the optional keys left out when zero, false or empty.
// Reading (crane's rule): keys matched exactly, missing keys and nulls read as
// zero, unknown keys are ignored, and a value of the wrong type fails naming
// the field ("cannot read \"x\" as cylinders[1].local_u: want number").
// Times are read strictly (RFC 3339) and kept as crane writes them back.
#pragma once

#include "libcargo/json_fields.h"
#include "libcargo/records.h"
#include "libcommon/error.h"

namespace cargo {

Json CargoPlanToCraneJson(const CargoPlan& plan);
Json LoadingPlanToCraneJson(const LoadingPlan& plan);

common::Result<CargoPlan> CargoPlanFromCraneJson(const Json& j);
common::Result<LoadingPlan> LoadingPlanFromCraneJson(const Json& j);

}  // namespace cargo
