// crane_json.cpp: crane's JSON of the cargo and loading-plan records.
#include "libcargo/crane_json.h"

#include "libcommon/json_file.h"

namespace cargo {
namespace {

using common::JsonNumber;

// Unlike listJson this has no null form: a centre that was never set is written as three zeros.
Json doubles3(const std::array<double, 3>& v) {
  Json a = Json::array();
  for (double d : v) a.push_back(JsonNumber(d));
  return a;
}

// Records hold the zero time as empty text, while the files need a full time. TimeText in the
// reader turns the zero time back into empty text, so the two directions agree.
Json timeText(const std::string& t) {
  return t.empty() ? kZeroTimeText : t;
}

// Json is an ordered type, so the order of these assignments is the order of the keys in the
// output. A key renamed here must be renamed in readCylinder as well, because a reader that
// doesn't find its key keeps the default without an error.
Json cylinderJson(const CylinderCargo& c) {
  Json j = Json::object();
  j["index"] = c.Index;
  j["layer"] = c.Layer;
  j["diameter"] = JsonNumber(c.Diameter);
  j["height"] = JsonNumber(c.Height);
  j["radius"] = JsonNumber(c.Radius);
  j["x"] = JsonNumber(c.X);
  j["y"] = JsonNumber(c.Y);
  j["z"] = JsonNumber(c.Z);
  j["crane_x"] = JsonNumber(c.CraneX);
  j["crane_y"] = JsonNumber(c.CraneY);
  j["crane_z"] = JsonNumber(c.CraneZ);
  j["local_u"] = JsonNumber(c.LocalU);
  j["local_v"] = JsonNumber(c.LocalV);
  return j;
}

// Paired key by key with readGrabbed. All fields are written even when zero, so an element always
// has the same shape.
Json grabbedJson(const GrabbedCylinderInfo& g) {
  Json j = Json::object();
  j["index"] = g.Index;
  j["layer"] = g.Layer;
  j["local_u"] = JsonNumber(g.LocalU);
  j["local_v"] = JsonNumber(g.LocalV);
  j["crane_x"] = JsonNumber(g.CraneX);
  j["crane_y"] = JsonNumber(g.CraneY);
  j["crane_z"] = JsonNumber(g.CraneZ);
  j["rel_u"] = JsonNumber(g.RelU);
  j["rel_v"] = JsonNumber(g.RelV);
  j["slot_desc"] = g.SlotDesc;
  return j;
}

// An empty list is written as null, the form of a record that holds none.
template <typename T, typename F>
Json listJson(const std::vector<T>& items, F&& one) {
  // The reader treats null as an absent key, so an empty list written this way comes back as an
  // empty vector.
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const T& item : items) a.push_back(one(item));
  return a;
}

// Two of the lists go through listJson and become null when empty. The numbers and texts are
// written even when zero or empty, and only the two progress flags at the end are optional.
Json stepJson(const LoadingStep& s) {
  Json j = Json::object();
  j["step_number"] = s.StepNumber;
  j["layer"] = s.Layer;
  j["shape"] = s.Shape;
  j["orientation"] = s.Orientation;
  j["bag_count"] = s.BagCount;
  // The lambda turns each int into a Json value, because listJson pushes whatever its callback
  // returns.
  j["cylinder_indices"] = listJson(s.CylinderIndices, [](int i) { return Json(i); });
  j["cylinders"] = listJson(s.Cylinders, grabbedJson);
  j["spreader_local_u"] = JsonNumber(s.SpreaderLocalU);
  j["spreader_local_v"] = JsonNumber(s.SpreaderLocalV);
  j["spreader_crane_x"] = JsonNumber(s.SpreaderCraneX);
  j["spreader_crane_y"] = JsonNumber(s.SpreaderCraneY);
  j["spreader_crane_z"] = JsonNumber(s.SpreaderCraneZ);
  j["spreader_vantor_x"] = JsonNumber(s.SpreaderVantorX);
  j["spreader_vantor_y"] = JsonNumber(s.SpreaderVantorY);
  j["spreader_vantor_z"] = JsonNumber(s.SpreaderVantorZ);
  j["description"] = s.Description;
  // A flag that is false leaves no key. Reading relies on the record's own default of false to
  // restore it.
  if (s.Grabbed) j["grabbed"] = true;
  if (s.Completed) j["completed"] = true;
  return j;
}

// No read is checked here: after the first failure the reader turns the remaining calls into
// no-ops, and the outermost caller checks once. Fields whose keys are missing keep the defaults of
// the fresh element passed in.
void readCylinder(JsonFieldReader& r, CylinderCargo& c) {
  r.Int("index", c.Index);
  r.Int("layer", c.Layer);
  r.Double("diameter", c.Diameter);
  r.Double("height", c.Height);
  r.Double("radius", c.Radius);
  r.Double("x", c.X);
  r.Double("y", c.Y);
  r.Double("z", c.Z);
  r.Double("crane_x", c.CraneX);
  r.Double("crane_y", c.CraneY);
  r.Double("crane_z", c.CraneZ);
  r.Double("local_u", c.LocalU);
  r.Double("local_v", c.LocalV);
}

void readGrabbed(JsonFieldReader& r, GrabbedCylinderInfo& g) {
  r.Int("index", g.Index);
  r.Int("layer", g.Layer);
  r.Double("local_u", g.LocalU);
  r.Double("local_v", g.LocalV);
  r.Double("crane_x", g.CraneX);
  r.Double("crane_y", g.CraneY);
  r.Double("crane_z", g.CraneZ);
  r.Double("rel_u", g.RelU);
  r.Double("rel_v", g.RelV);
  r.String("slot_desc", g.SlotDesc);
}

// Expects a freshly made step, since absent keys leave the members as they are.
void readStep(JsonFieldReader& r, LoadingStep& s) {
  r.Int("step_number", s.StepNumber);
  r.Int("layer", s.Layer);
  r.String("shape", s.Shape);
  r.String("orientation", s.Orientation);
  r.Int("bag_count", s.BagCount);
  r.Ints("cylinder_indices", s.CylinderIndices);
  // The element is added first and then filled in place. The reference from back() is used only
  // during this one call, so later growth of the vector can't leave it dangling. An element that
  // fails stays in the list half filled, but the public readers drop the whole record then.
  r.Objects("cylinders", [&s](JsonFieldReader& e) {
    s.Cylinders.emplace_back();
    readGrabbed(e, s.Cylinders.back());
  });
  r.Double("spreader_local_u", s.SpreaderLocalU);
  r.Double("spreader_local_v", s.SpreaderLocalV);
  r.Double("spreader_crane_x", s.SpreaderCraneX);
  r.Double("spreader_crane_y", s.SpreaderCraneY);
  r.Double("spreader_crane_z", s.SpreaderCraneZ);
  r.Double("spreader_vantor_x", s.SpreaderVantorX);
  r.Double("spreader_vantor_y", s.SpreaderVantorY);
  r.Double("spreader_vantor_z", s.SpreaderVantorZ);
  r.String("description", s.Description);
  r.Bool("grabbed", s.Grabbed);
  r.Bool("completed", s.Completed);
}

// Serves both a plan that stands alone and one embedded in a cargo plan. The difference is only in
// the reader's path, which starts the field names in errors with "loading_plan." for the embedded
// one.
void readLoadingPlan(JsonFieldReader& r, LoadingPlan& p) {
  r.Bool("valid", p.Valid);
  r.Double("diameter", p.Diameter);
  r.Double("height", p.Height);
  r.Double("rope_length", p.RopeLength);
  r.Double("layer2_settle", p.Layer2Settle);
  r.Int("total_cylinders", p.TotalCylinders);
  r.Int("total_steps", p.TotalSteps);
  r.Int("layers", p.Layers);
  r.Int("layer1_steps", p.Layer1Steps);
  r.Int("layer2_steps", p.Layer2Steps);
  r.String("alignment", p.Alignment);
  // Paths grow with the nesting: a bad index in the first bag of the second step is reported as
  // steps[1].cylinders[0].index.
  r.Objects("steps", [&p](JsonFieldReader& e) {
    p.Steps.emplace_back();
    readStep(e, p.Steps.back());
  });
  // The text is parsed and formatted again, so a malformed time fails the record, and trailing
  // zeros in the fraction disappear: "00.500Z" is kept as "00.5Z".
  r.TimeText("timestamp", p.Timestamp);
  r.String("description", p.Description);
  r.Int("completed_steps", p.CompletedSteps);
  r.Int("current_step", p.CurrentStep);
  r.Bool("completed", p.Completed);
}

// Reads the layout first and the embedded plan last, so an error in the layout is the one reported
// when both are wrong.
void readCargoPlan(JsonFieldReader& r, CargoPlan& p) {
  r.Bool("valid", p.Valid);
  r.Double("diameter", p.Diameter);
  r.Double("height", p.Height);
  r.Int("count", p.Count);
  r.Int("layers", p.Layers);
  r.Int("layer1_cnt", p.Layer1Count);
  r.Int("layer2_cnt", p.Layer2Count);
  r.Int("layer1_cols", p.Layer1Cols);
  r.Int("layer1_rows", p.Layer1Rows);
  r.Int("layer2_cols", p.Layer2Cols);
  r.Int("layer2_rows", p.Layer2Rows);
  r.Int("layer2_double_rows", p.Layer2DoubleRows);
  r.Int("layer2_single_rows", p.Layer2SingleRows);
  r.String("alignment", p.Alignment);
  r.Double("fence_gap", p.FenceGap);
  r.Double("layer1_center_gap", p.Layer1CenterGap);
  r.Objects("cylinders", [&p](JsonFieldReader& e) {
    p.Cylinders.emplace_back();
    readCylinder(e, p.Cylinders.back());
  });
  r.Double("truck_length", p.TruckLength);
  r.Double("truck_width", p.TruckWidth);
  r.Double("truck_fence_h", p.TruckFenceH);
  r.Double("truck_floor_h", p.TruckFloorH);
  r.Double("truck_yaw_deg", p.TruckYawDeg);
  // The count must not exceed the size of the std::array behind the pointer. A list with fewer
  // than three numbers leaves the remaining coordinates at zero.
  r.Doubles("truck_center_vantor", p.TruckCenterVantor.data(), 3);
  r.Doubles("truck_center_crane", p.TruckCenterCrane.data(), 3);
  r.TimeText("timestamp", p.Timestamp);
  r.String("description", p.Description);
  LoadingPlan embedded;
  // Object returns false for a missing key, a null or a failed read, and the optional then stays
  // empty. An empty object {} still counts as present and attaches a plan made of defaults.
  if (r.Object("loading_plan", [&embedded](JsonFieldReader& e) { readLoadingPlan(e, embedded); })) {
    p.LoadingPlan = std::move(embedded);
  }
}

}  // namespace

// The counterpart of readLoadingPlan, also used by CargoPlanToCraneJson for the attached plan, so
// a change to the keys here changes both outputs.
Json LoadingPlanToCraneJson(const LoadingPlan& p) {
  Json j = Json::object();
  j["valid"] = p.Valid;
  j["diameter"] = JsonNumber(p.Diameter);
  j["height"] = JsonNumber(p.Height);
  j["rope_length"] = JsonNumber(p.RopeLength);
  j["layer2_settle"] = JsonNumber(p.Layer2Settle);
  j["total_cylinders"] = p.TotalCylinders;
  j["total_steps"] = p.TotalSteps;
  j["layers"] = p.Layers;
  j["layer1_steps"] = p.Layer1Steps;
  j["layer2_steps"] = p.Layer2Steps;
  j["alignment"] = p.Alignment;
  j["steps"] = listJson(p.Steps, stepJson);
  j["timestamp"] = timeText(p.Timestamp);
  // From here on keys appear only when they hold something. A plan that hasn't started therefore
  // has no completed_steps, current_step or completed key, and reading it gives 0, 0 and false
  // again.
  if (!p.Description.empty()) j["description"] = p.Description;
  if (p.CompletedSteps != 0) j["completed_steps"] = p.CompletedSteps;
  if (p.CurrentStep != 0) j["current_step"] = p.CurrentStep;
  if (p.Completed) j["completed"] = true;
  return j;
}

// The counterpart of readCargoPlan; the counts are copied from the record and are not checked
// against the number of cylinders.
Json CargoPlanToCraneJson(const CargoPlan& p) {
  Json j = Json::object();
  j["valid"] = p.Valid;
  j["diameter"] = JsonNumber(p.Diameter);
  j["height"] = JsonNumber(p.Height);
  j["count"] = p.Count;
  j["layers"] = p.Layers;
  j["layer1_cnt"] = p.Layer1Count;
  j["layer2_cnt"] = p.Layer2Count;
  j["layer1_cols"] = p.Layer1Cols;
  j["layer1_rows"] = p.Layer1Rows;
  j["layer2_cols"] = p.Layer2Cols;
  j["layer2_rows"] = p.Layer2Rows;
  // Zero and absent read back alike, so leaving these keys out loses nothing.
  if (p.Layer2DoubleRows != 0) j["layer2_double_rows"] = p.Layer2DoubleRows;
  if (p.Layer2SingleRows != 0) j["layer2_single_rows"] = p.Layer2SingleRows;
  if (!p.Alignment.empty()) j["alignment"] = p.Alignment;
  j["fence_gap"] = JsonNumber(p.FenceGap);
  j["layer1_center_gap"] = JsonNumber(p.Layer1CenterGap);
  j["cylinders"] = listJson(p.Cylinders, cylinderJson);
  j["truck_length"] = JsonNumber(p.TruckLength);
  j["truck_width"] = JsonNumber(p.TruckWidth);
  j["truck_fence_h"] = JsonNumber(p.TruckFenceH);
  j["truck_floor_h"] = JsonNumber(p.TruckFloorH);
  j["truck_yaw_deg"] = JsonNumber(p.TruckYawDeg);
  j["truck_center_vantor"] = doubles3(p.TruckCenterVantor);
  j["truck_center_crane"] = doubles3(p.TruckCenterCrane);
  j["timestamp"] = timeText(p.Timestamp);
  if (!p.Description.empty()) j["description"] = p.Description;
  // An attached plan is written even when its Valid flag is false, because only the presence of
  // the optional is tested.
  if (p.LoadingPlan) j["loading_plan"] = LoadingPlanToCraneJson(*p.LoadingPlan);
  return j;
}

// The empty path makes field names in errors start at the key itself. A JSON null has no fields
// and gives a default record without an error, while an array fails as "cannot read array as
// record: want object". On failure the partly filled record is discarded and only the error is
// returned.
common::Result<CargoPlan> CargoPlanFromCraneJson(const Json& j) {
  CargoPlan p;
  JsonFieldReader r(j, "");
  readCargoPlan(r, p);
  if (!r.ok()) return r.error();
  return p;
}

// Same single pass and single check as for the cargo plan. Success means that the types fit;
// whether the step counts match the list is left to the caller.
common::Result<LoadingPlan> LoadingPlanFromCraneJson(const Json& j) {
  LoadingPlan p;
  JsonFieldReader r(j, "");
  readLoadingPlan(r, p);
  if (!r.ok()) return r.error();
  return p;
}

}  // namespace cargo
