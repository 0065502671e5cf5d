/*
 * Turns a measured truck bed record into JSON and back. Both directions list the same keys by
 * hand, so a field added to one function needs the same key in the other or it is lost on the way.
 * Writing builds the object field by field, with helpers for the corner arrays; reading passes one
 * JsonFieldReader through all fields and asks it for an error once, at the end. Keys that are
 * absent leave their fields at zero, which is what lets the writer drop some of them.
 */
#include "crane/planner/truck_result.h"

#include "crane/planner/json_fields.h"
#include "libcommon/json_file.h"

namespace crane {
namespace {

using common::JsonNumber;

Json pointJson(const TruckPoint3D& p) {
  Json j = Json::object();
  j["x"] = JsonNumber(p.X);
  j["y"] = JsonNumber(p.Y);
  j["z"] = JsonNumber(p.Z);
  return j;
}

Json cornersJson(const std::array<TruckPoint3D, 4>& c) {
  Json a = Json::array();
  for (const auto& p : c) a.push_back(pointJson(p));
  return a;
}

// Fills the corners in array order. With fewer than four objects the remaining corners keep their
// values; objects after the fourth are counted but not read, so they cannot write past the array.
void readCorners(JsonFieldReader& r, const char* key, std::array<TruckPoint3D, 4>& out) {
  size_t i = 0;
  r.Objects(key, [&](JsonFieldReader& e) {
    if (i < out.size()) {
      e.Double("x", out[i].X);
      e.Double("y", out[i].Y);
      e.Double("z", out[i].Z);
    }
    ++i;
  });
}

}  // namespace

Json TruckResultToJson(const TruckResult& t) {
  // An ordered JSON object keeps keys as they are inserted, so the order of these lines is the
  // order in the output.
  Json j = Json::object();
  j["valid"] = t.Valid;
  j["length"] = JsonNumber(t.Length);
  j["width"] = JsonNumber(t.Width);
  j["fence_height"] = JsonNumber(t.FenceHeight);
  j["depth"] = JsonNumber(t.Depth);
  j["floor_height"] = JsonNumber(t.FloorHeight);
  j["rail_top_height"] = JsonNumber(t.RailTopHeight);
  j["ground_y"] = JsonNumber(t.GroundY);
  j["floor_y"] = JsonNumber(t.FloorY);
  j["rail_top_y"] = JsonNumber(t.RailTopY);
  j["yaw_deg"] = JsonNumber(t.YawDeg);
  j["center_x"] = JsonNumber(t.CenterX);
  j["center_y"] = JsonNumber(t.CenterY);
  j["center_z"] = JsonNumber(t.CenterZ);
  j["crane_x"] = JsonNumber(t.CraneX);
  j["crane_y"] = JsonNumber(t.CraneY);
  j["crane_z"] = JsonNumber(t.CraneZ);
  // The raw positions are integers and are stored directly, without the number helper used for
  // doubles.
  j["crane_x_raw"] = t.CraneXRaw;
  j["crane_y_raw"] = t.CraneYRaw;
  j["crane_z_raw"] = t.CraneZRaw;
  j["corners_bottom_crane"] = cornersJson(t.CornersBottomCrane);
  j["corners_top_crane"] = cornersJson(t.CornersTopCrane);
  j["corners_bottom"] = cornersJson(t.CornersBottom);
  j["corners_top"] = cornersJson(t.CornersTop);
  // These five are left out when empty or zero. The reader then leaves the same default in place,
  // so nothing is lost.
  if (!t.HeadDir.empty()) j["head_dir"] = t.HeadDir;
  if (t.NegEndHeight != 0) j["neg_end_height"] = JsonNumber(t.NegEndHeight);
  if (t.PosEndHeight != 0) j["pos_end_height"] = JsonNumber(t.PosEndHeight);
  if (t.NegCabPoints != 0) j["neg_cab_points"] = t.NegCabPoints;
  if (t.PosCabPoints != 0) j["pos_cab_points"] = t.PosCabPoints;
  j["timestamp"] = FormatRfc3339(t.Timestamp);
  return j;
}

common::Result<TruckResult> TruckResultFromJson(const Json& j) {
  TruckResult t;
  JsonFieldReader r(j, "");
  r.Bool("valid", t.Valid);
  r.Double("length", t.Length);
  r.Double("width", t.Width);
  r.Double("fence_height", t.FenceHeight);
  r.Double("depth", t.Depth);
  r.Double("floor_height", t.FloorHeight);
  r.Double("rail_top_height", t.RailTopHeight);
  r.Double("ground_y", t.GroundY);
  r.Double("floor_y", t.FloorY);
  r.Double("rail_top_y", t.RailTopY);
  r.Double("yaw_deg", t.YawDeg);
  r.Double("center_x", t.CenterX);
  r.Double("center_y", t.CenterY);
  r.Double("center_z", t.CenterZ);
  r.Double("crane_x", t.CraneX);
  r.Double("crane_y", t.CraneY);
  r.Double("crane_z", t.CraneZ);
  // A number outside the int32 range is an error here: 2147483648 is refused, not wrapped.
  r.Int32("crane_x_raw", t.CraneXRaw);
  r.Int32("crane_y_raw", t.CraneYRaw);
  r.Int32("crane_z_raw", t.CraneZRaw);
  readCorners(r, "corners_bottom_crane", t.CornersBottomCrane);
  readCorners(r, "corners_top_crane", t.CornersTopCrane);
  readCorners(r, "corners_bottom", t.CornersBottom);
  readCorners(r, "corners_top", t.CornersTop);
  r.String("head_dir", t.HeadDir);
  r.Double("neg_end_height", t.NegEndHeight);
  r.Double("pos_end_height", t.PosEndHeight);
  r.Int64("neg_cab_points", t.NegCabPoints);
  r.Int64("pos_cab_points", t.PosCabPoints);
  r.Time("timestamp", t.Timestamp);
  // An error from any read above surfaces only here, and the partly filled record is then dropped.
  if (!r.ok()) return r.error();
  return t;
}

}  // namespace crane
