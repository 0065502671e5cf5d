// cargo.cpp: JSON form, progress operations, files and hub texts of the
// cargo and loading-plan records.
#include "crane/planner/cargo.h"

#include <cmath>

#include "crane/planner/json_fields.h"
#include "libcommon/base64.h"
#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using common::JsonNumber;

Json doubles3(const std::array<double, 3>& v) {
  Json a = Json::array();
  for (double d : v) a.push_back(JsonNumber(d));
  return a;
}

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
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const T& item : items) a.push_back(one(item));
  return a;
}

Json stepJson(const LoadingStep& s) {
  Json j = Json::object();
  j["step_number"] = s.StepNumber;
  j["layer"] = s.Layer;
  j["shape"] = s.Shape;
  j["orientation"] = s.Orientation;
  j["bag_count"] = s.BagCount;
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
  if (s.Grabbed) j["grabbed"] = true;
  if (s.Completed) j["completed"] = true;
  return j;
}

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

void readStep(JsonFieldReader& r, LoadingStep& s) {
  r.Int("step_number", s.StepNumber);
  r.Int("layer", s.Layer);
  r.String("shape", s.Shape);
  r.String("orientation", s.Orientation);
  r.Int("bag_count", s.BagCount);
  r.Ints("cylinder_indices", s.CylinderIndices);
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
  r.Objects("steps", [&p](JsonFieldReader& e) {
    p.Steps.emplace_back();
    readStep(e, p.Steps.back());
  });
  r.Time("timestamp", p.Timestamp);
  r.String("description", p.Description);
  r.Int("completed_steps", p.CompletedSteps);
  r.Int("current_step", p.CurrentStep);
  r.Bool("completed", p.Completed);
}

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
  r.Doubles("truck_center_vantor", p.TruckCenterVantor.data(), 3);
  r.Doubles("truck_center_crane", p.TruckCenterCrane.data(), 3);
  r.Time("timestamp", p.Timestamp);
  r.String("description", p.Description);
  crane::LoadingPlan embedded;
  if (r.Object("loading_plan", [&embedded](JsonFieldReader& e) { readLoadingPlan(e, embedded); })) {
    p.LoadingPlan = std::move(embedded);
  }
}

// nlohmann would write NaN and infinities as null and lose them silently.
std::optional<common::Error> checkFinite(const Json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    const double v = j.get<double>();
    return common::Error(std::string("unsupported value: ") +
                         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  if (j.is_structured()) {
    for (const Json& e : j) {
      if (auto err = checkFinite(e)) return err;
    }
  }
  return std::nullopt;
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct FileTexts {
  const char* dir;      // "create cargo dir %s"
  const char* marshal;  // "marshal cargo plan"
  const char* temp;     // "write temp cargo file"
  const char* rename;   // "atomic rename cargo file"
  const char* decode;   // "unmarshal cargo plan from %s"
};

constexpr FileTexts kCargoTexts{"create cargo dir %s", "marshal cargo plan",
                                "write temp cargo file", "atomic rename cargo file",
                                "unmarshal cargo plan from %s"};
constexpr FileTexts kPlanTexts{"create loading plan dir %s", "marshal loading plan",
                               "write temp loading plan", "atomic rename loading plan",
                               "unmarshal loading plan from %s"};

common::Status trySaveJson(const std::string& path, const Json& j, const FileTexts& texts) {
  const std::string dir = dirOf(path);
  if (auto st = common::MakeDirs(dir); !st.ok())
    return st.error().WrapFormat(texts.dir, dir.c_str());
  if (auto err = checkFinite(j)) return err->Wrap(texts.marshal);
  auto st = common::WriteFileAtomic(path, common::DumpJson(j, 2));
  if (!st.ok()) {
    // The write helper names the step that failed; only the rename replaces the old file.
    const bool renaming = st.error().Message().rfind("rename ", 0) == 0;
    return st.error().Wrap(renaming ? texts.rename : texts.temp);
  }
  return common::OkStatus();
}

// Every failed save is logged here, once, whoever asked for it (a command, a
// result, the load's progress), so that a disk problem is never silent.
common::Status saveJson(const std::string& path, const Json& j, const FileTexts& texts) {
  auto st = trySaveJson(path, j, texts);
  if (!st.ok()) {
    common::Logf("[Cargo] Failed to save %s: %s", path.c_str(), st.error().Message().c_str());
  }
  return st;
}

template <typename Record, typename Read>
common::Result<Record> loadJson(const std::string& path, const FileTexts& texts, Read&& read) {
  auto text = common::ReadFile(path);
  if (!text.ok()) return text.error();
  auto j = ParseJsonText(*text);
  if (!j.ok()) return j.error().WrapFormat(texts.decode, path.c_str());
  Record rec;
  JsonFieldReader r(*j, "");
  read(r, rec);
  if (!r.ok()) return r.error().WrapFormat(texts.decode, path.c_str());
  return rec;
}

std::string chat(const char* what, const Json* j) {
  if (j == nullptr || checkFinite(*j)) return std::string("vantor ") + what + " clear";
  return std::string("vantor ") + what + " json " + common::Base64Encode(common::DumpJson(*j, -1));
}

}  // namespace

Json LoadingPlanToJson(const LoadingPlan& p) {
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
  j["timestamp"] = FormatRfc3339(p.Timestamp);
  if (!p.Description.empty()) j["description"] = p.Description;
  if (p.CompletedSteps != 0) j["completed_steps"] = p.CompletedSteps;
  if (p.CurrentStep != 0) j["current_step"] = p.CurrentStep;
  if (p.Completed) j["completed"] = true;
  return j;
}

Json CargoPlanToJson(const CargoPlan& p) {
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
  j["timestamp"] = FormatRfc3339(p.Timestamp);
  if (!p.Description.empty()) j["description"] = p.Description;
  if (p.LoadingPlan) j["loading_plan"] = LoadingPlanToJson(*p.LoadingPlan);
  return j;
}

common::Result<CargoPlan> CargoPlanFromJson(const Json& j) {
  CargoPlan p;
  JsonFieldReader r(j, "");
  readCargoPlan(r, p);
  if (!r.ok()) return r.error();
  return p;
}

common::Result<LoadingPlan> LoadingPlanFromJson(const Json& j) {
  LoadingPlan p;
  JsonFieldReader r(j, "");
  readLoadingPlan(r, p);
  if (!r.ok()) return r.error();
  return p;
}

common::Status SetStartStep(LoadingPlan* plan, int n) {
  if (plan == nullptr || !plan->Valid || plan->Steps.empty()) {
    return common::Error("no active cylinder loading plan");
  }
  const int count = static_cast<int>(plan->Steps.size());
  if (n < 1 || n > count) {
    return common::Error::Format("step number %d out of range (valid: 1..%d)", n, count);
  }
  for (int i = 0; i < count; ++i) {
    plan->Steps[i].Grabbed = i < n - 1;
    plan->Steps[i].Completed = i < n - 1;
  }
  plan->CompletedSteps = n - 1;
  plan->CurrentStep = n;
  plan->Completed = false;
  return common::OkStatus();
}

int CountCompletedSteps(const LoadingPlan* plan) {
  if (plan == nullptr) return 0;
  int n = 0;
  for (const auto& s : plan->Steps) n += s.Completed ? 1 : 0;
  return n;
}

int FirstIncompleteStepIndex(const LoadingPlan* plan) {
  if (plan == nullptr) return 0;
  for (size_t i = 0; i < plan->Steps.size(); ++i) {
    if (!plan->Steps[i].Completed) return static_cast<int>(i);
  }
  return static_cast<int>(plan->Steps.size());
}

bool HasUnfinishedProgress(const LoadingPlan* plan) {
  if (plan == nullptr || !plan->Valid || plan->Steps.empty() || plan->Completed) return false;
  if (plan->CurrentStep >= 2 || plan->CompletedSteps > 0) return true;
  for (const auto& s : plan->Steps) {
    if (s.Grabbed || s.Completed) return true;
  }
  return false;
}

void ResetProgress(LoadingPlan* plan) {
  if (plan == nullptr) return;
  plan->CompletedSteps = 0;
  plan->CurrentStep = 0;
  plan->Completed = false;
  for (auto& s : plan->Steps) {
    s.Grabbed = false;
    s.Completed = false;
  }
}

std::string DefaultCargoPath() {
  return common::JoinPath(common::DataDir(), "cargo.json");
}
std::string DefaultLoadingPlanPath() {
  return common::JoinPath(common::DataDir(), "loading_plan.json");
}

common::Status SaveCargoPlanTo(const std::string& path, const CargoPlan* plan) {
  if (plan == nullptr) return common::OkStatus();
  return saveJson(path, CargoPlanToJson(*plan), kCargoTexts);
}

common::Status SaveLoadingPlanTo(const std::string& path, const LoadingPlan* plan) {
  if (plan == nullptr) return common::OkStatus();
  return saveJson(path, LoadingPlanToJson(*plan), kPlanTexts);
}

common::Status SaveCargoPlan(const CargoPlan* plan) {
  return SaveCargoPlanTo(DefaultCargoPath(), plan);
}
common::Status SaveLoadingPlan(const LoadingPlan* plan) {
  return SaveLoadingPlanTo(DefaultLoadingPlanPath(), plan);
}

common::Result<CargoPlan> LoadCargoPlanFrom(const std::string& path) {
  return loadJson<CargoPlan>(path, kCargoTexts, readCargoPlan);
}

common::Result<LoadingPlan> LoadLoadingPlanFrom(const std::string& path) {
  return loadJson<LoadingPlan>(path, kPlanTexts, readLoadingPlan);
}

common::Result<CargoPlan> LoadCargoPlan() {
  return LoadCargoPlanFrom(DefaultCargoPath());
}
common::Result<LoadingPlan> LoadLoadingPlan() {
  return LoadLoadingPlanFrom(DefaultLoadingPlanPath());
}

std::string FormatCargoChat(const CargoPlan* plan) {
  if (plan == nullptr || !plan->Valid) return chat("cargo", nullptr);
  const Json j = CargoPlanToJson(*plan);
  return chat("cargo", &j);
}

std::string FormatPlanChat(const LoadingPlan* plan) {
  if (plan == nullptr || !plan->Valid) return chat("plan", nullptr);
  const Json j = LoadingPlanToJson(*plan);
  return chat("plan", &j);
}

}  // namespace crane
