// json_fields.h: crane's names for the strict field reader of its data files
// (libcargo/json_fields.h): missing keys read as zero, unknown keys are
// ignored, a value of the wrong type fails naming the field.
#pragma once

#include "crane/planner/json_time.h"
#include "libcargo/json_fields.h"

namespace crane {

using cargo::Json;
using cargo::JsonFieldReader;
using cargo::ParseJsonText;

}  // namespace crane
