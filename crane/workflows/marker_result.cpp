/*
 * Converts a marker record to and from one JSON object. Both functions spell out the same keys, so
 * a field added to one side must be added to the other or it is lost on a round trip.
 */
#include "crane/workflows/marker_result.h"

#include "crane/planner/json_fields.h"
#include "libcommon/json_file.h"

namespace crane {

using common::JsonNumber;

Json MarkerResultToJson(const MarkerResult& m) {
  Json j = Json::object();
  j["valid"] = m.Valid;
  j["x"] = JsonNumber(m.X);
  j["y"] = JsonNumber(m.Y);
  j["z"] = JsonNumber(m.Z);
  j["radius"] = JsonNumber(m.Radius);
  j["ground_y"] = JsonNumber(m.GroundY);
  j["crane_x"] = JsonNumber(m.CraneX);
  j["crane_y"] = JsonNumber(m.CraneY);
  j["crane_z"] = JsonNumber(m.CraneZ);
  j["crane_x_raw"] = m.CraneXRaw;
  j["crane_y_raw"] = m.CraneYRaw;
  j["crane_z_raw"] = m.CraneZRaw;
  j["timestamp"] = FormatRfc3339(m.Timestamp);
  return j;
}

// The reader is asked for a failure once, after the last field, so one bad value rejects the whole
// record and a half-filled one is not returned.
common::Result<MarkerResult> MarkerResultFromJson(const Json& j) {
  MarkerResult m;
  JsonFieldReader r(j, "");
  r.Bool("valid", m.Valid);
  r.Double("x", m.X);
  r.Double("y", m.Y);
  r.Double("z", m.Z);
  r.Double("radius", m.Radius);
  r.Double("ground_y", m.GroundY);
  r.Double("crane_x", m.CraneX);
  r.Double("crane_y", m.CraneY);
  r.Double("crane_z", m.CraneZ);
  r.Int32("crane_x_raw", m.CraneXRaw);
  r.Int32("crane_y_raw", m.CraneYRaw);
  r.Int32("crane_z_raw", m.CraneZRaw);
  r.Time("timestamp", m.Timestamp);
  if (!r.ok()) return r.error();
  return m;
}

}  // namespace crane
