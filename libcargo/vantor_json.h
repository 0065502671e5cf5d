// vantor_json.h: the records in vantor's JSON, the form its status and scene
// snapshots serve to the viewers, and vantor's lenient reading of the JSON
// crane writes (payloads and saved files).
//
// Writing: the keys vantor reads, in its own order (the cargo's alignment
// after its description); empty lists as [], a step's description and the
// optional keys left out when zero, false or empty; crane's fence_gap,
// layer1_center_gap, layer2_settle and a step's cylinders are not written.
// Reading (vantor's rule): keys matched ignoring letter case, a later key
// overriding an earlier one, unknown keys ignored (crane's fence_gap,
// layer1_center_gap, layer2_settle and a step's cylinders among them), null
// and absent keys leaving the zero value; a value of the wrong type is an
// error ("cannot unmarshal string into CargoPlan.valid of type bool") and the
// other keys still take effect. A timestamp must have the shape of an RFC 3339
// date-time and is kept as written.
#pragma once

#include "libcargo/json_fields.h"
#include "libcargo/records.h"
#include "libcommon/error.h"

namespace cargo {

Json CargoPlanToVantorJson(const CargoPlan& plan);
Json LoadingPlanToVantorJson(const LoadingPlan& plan);

// Reads onto *out: the keys present replace what it held.
common::Status CargoPlanFromVantorJson(const Json& j, CargoPlan* out);
common::Status LoadingPlanFromVantorJson(const Json& j, LoadingPlan* out);

}  // namespace cargo
