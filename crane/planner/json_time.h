// json_time.h: crane's name for the time of its data files, RFC 3339 text
// with the zone offset kept (libcargo/json_time.h).
#pragma once

#include "libcargo/json_time.h"

namespace crane {

using cargo::FormatRfc3339;
using cargo::ParseRfc3339;
using cargo::WallTime;

}  // namespace crane
