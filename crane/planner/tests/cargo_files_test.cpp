// cargo.json / loading_plan.json: JSON form, files, hub texts and the
// progress operations of a plan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "crane/planner/cargo.h"
#include "crane/planner/json_fields.h"
#include "libcommon/base64.h"
#include "libcommon/json_file.h"
#include "libcommon/paths.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using common::testing::TempDir;

std::string fixture(const std::string& name) {
  auto text = common::ReadFile(std::string(CARGO_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

// Runs python3's own json reader over a file and prints its top-level keys in order.
std::string pythonKeys(const std::string& path, const std::string& expr) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(\",\".join(" +
      expr + "))' " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

LoadingPlan twoStepPlan() {
  LoadingPlan p;
  p.Valid = true;
  p.Steps.resize(3);
  for (int i = 0; i < 3; ++i) p.Steps[i].StepNumber = i + 1;
  return p;
}

TEST(CargoJsonTest, FixturesRoundTripByteForByte) {
  TempDir dir;
  const std::string cargo_text = fixture("cargo_plan.json");
  const std::string plan_text = fixture("loading_plan.json");
  dir.Write("cargo.json", cargo_text);
  dir.Write("loading_plan.json", plan_text);

  auto cargo = LoadCargoPlanFrom(dir.File("cargo.json"));
  ASSERT_TRUE(cargo.ok()) << cargo.error().Message();
  auto plan = LoadLoadingPlanFrom(dir.File("loading_plan.json"));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();

  // Spot checks that the reader put values where they belong.
  EXPECT_EQ(cargo->Layer2SingleRows, 1);
  EXPECT_EQ(cargo->Layer2DoubleRows, 0);
  EXPECT_EQ(cargo->Cylinders.at(2).LocalV, 0.30000000000000004);
  EXPECT_EQ(cargo->TruckCenterVantor[1], -800);
  EXPECT_EQ(cargo->Timestamp.offset_seconds, 8 * 3600);
  ASSERT_TRUE(cargo->LoadingPlan.has_value());
  EXPECT_TRUE(cargo->LoadingPlan->Timestamp.IsZero());
  EXPECT_EQ(cargo->LoadingPlan->CurrentStep, 2);
  EXPECT_TRUE(cargo->LoadingPlan->Steps.at(0).Grabbed);
  EXPECT_EQ(cargo->LoadingPlan->Steps.at(0).Cylinders.at(1).SlotDesc,
            "负X正Y角 (-0.5D, +0.5D) [Q2]");
  EXPECT_TRUE(plan->Completed);
  EXPECT_EQ(plan->Timestamp.nanos, 500000000);

  ASSERT_TRUE(SaveCargoPlanTo(dir.File("out/cargo.json"), &*cargo).ok());
  ASSERT_TRUE(SaveLoadingPlanTo(dir.File("out/loading_plan.json"), &*plan).ok());
  EXPECT_EQ(dir.Read("out/cargo.json"), cargo_text);
  EXPECT_EQ(dir.Read("out/loading_plan.json"), plan_text);
  EXPECT_FALSE(common::FileExists(dir.File("out/cargo.json.tmp")));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("out").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST(CargoJsonTest, PythonReadsKeysInOrder) {
  TempDir dir;
  dir.Write("in.json", fixture("cargo_plan.json"));
  auto cargo = LoadCargoPlanFrom(dir.File("in.json"));
  ASSERT_TRUE(cargo.ok());
  const std::string path = dir.File("cargo.json");
  ASSERT_TRUE(SaveCargoPlanTo(path, &*cargo).ok());
  EXPECT_EQ(pythonKeys(path, "d.keys()"),
            "valid,diameter,height,count,layers,layer1_cnt,layer2_cnt,layer1_cols,layer1_rows,"
            "layer2_cols,layer2_rows,layer2_single_rows,alignment,fence_gap,layer1_center_gap,"
            "cylinders,truck_length,truck_width,truck_fence_h,truck_floor_h,truck_yaw_deg,"
            "truck_center_vantor,truck_center_crane,timestamp,description,loading_plan");
  EXPECT_EQ(pythonKeys(path, "d[\"cylinders\"][0].keys()"),
            "index,layer,diameter,height,radius,x,y,z,crane_x,crane_y,crane_z,local_u,local_v");
  EXPECT_EQ(pythonKeys(path, "d[\"loading_plan\"].keys()"),
            "valid,diameter,height,rope_length,layer2_settle,total_cylinders,total_steps,layers,"
            "layer1_steps,layer2_steps,alignment,steps,timestamp,completed_steps,current_step");
  EXPECT_EQ(pythonKeys(path, "d[\"loading_plan\"][\"steps\"][0].keys()"),
            "step_number,layer,shape,orientation,bag_count,cylinder_indices,cylinders,"
            "spreader_local_u,spreader_local_v,spreader_crane_x,spreader_crane_y,spreader_crane_z,"
            "spreader_vantor_x,spreader_vantor_y,spreader_vantor_z,description,grabbed,completed");
  EXPECT_EQ(pythonKeys(path, "[d[\"alignment\"], d[\"loading_plan\"][\"steps\"][0][\"shape\"]]"),
            "靠负方向,口字形");
  EXPECT_EQ(pythonKeys(path, "[repr(d[\"cylinders\"][2][\"local_v\"]), repr(d[\"height\"])]"),
            "0.30000000000000004,1200.5");
}

TEST(CargoJsonTest, ClearedRecordsWriteZerosAndNulls) {
  const std::string cargo = common::DumpJson(CargoPlanToJson(CargoPlan{}), -1);
  EXPECT_EQ(
      cargo,
      "{\"valid\":false,\"diameter\":0,\"height\":0,\"count\":0,\"layers\":0,\"layer1_cnt\":0,"
      "\"layer2_cnt\":0,\"layer1_cols\":0,\"layer1_rows\":0,\"layer2_cols\":0,\"layer2_rows\":0,"
      "\"fence_gap\":0,\"layer1_center_gap\":0,\"cylinders\":null,\"truck_length\":0,"
      "\"truck_width\":0,\"truck_fence_h\":0,\"truck_floor_h\":0,\"truck_yaw_deg\":0,"
      "\"truck_center_vantor\":[0,0,0],\"truck_center_crane\":[0,0,0],"
      "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
  const std::string plan = common::DumpJson(LoadingPlanToJson(LoadingPlan{}), -1);
  EXPECT_EQ(plan,
            "{\"valid\":false,\"diameter\":0,\"height\":0,\"rope_length\":0,\"layer2_settle\":0,"
            "\"total_cylinders\":0,\"total_steps\":0,\"layers\":0,\"layer1_steps\":0,"
            "\"layer2_steps\":0,\"alignment\":\"\",\"steps\":null,"
            "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
}

TEST(CargoJsonTest, MissingKeysReadAsZeroAndBadValuesNameTheField) {
  auto sparse = CargoPlanFromJson(*ParseJsonText(R"({"valid":true,"count":7,"extra":[1,2]})"));
  ASSERT_TRUE(sparse.ok());
  EXPECT_TRUE(sparse->Valid);
  EXPECT_EQ(sparse->Count, 7);
  EXPECT_EQ(sparse->Diameter, 0);
  EXPECT_FALSE(sparse->LoadingPlan.has_value());

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"count":"ten"})", "cannot read \"ten\" as count: want integer"},
      {R"({"count":1.5})", "cannot read 1.5 as count: want integer"},
      {R"({"count":3000000000})", "cannot read 3000000000 as count: want integer"},
      {R"({"valid":1})", "cannot read 1 as valid: want bool"},
      {R"({"cylinders":{}})", "cannot read object as cylinders: want array"},
      {R"({"cylinders":[{"index":1},{"local_u":"x"}]})",
       "cannot read \"x\" as cylinders[1].local_u: want number"},
      {R"({"loading_plan":{"steps":[{"cylinder_indices":[1,"2"]}]}})",
       "cannot read \"2\" as loading_plan.steps[0].cylinder_indices: want integer"},
      {R"({"timestamp":"yesterday"})",
       "read timestamp: parsing time \"yesterday\": not an RFC 3339 time"},
      {R"([1,2])", "cannot read array as record: want object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto j = ParseJsonText(c.json);
    ASSERT_TRUE(j.ok());
    auto got = CargoPlanFromJson(*j);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(CargoFilesTest, MalformedFileFailsClearlyAndLeavesItUntouched) {
  TempDir dir;
  const std::string path = dir.File("cargo.json");
  const std::string broken = "{\n  \"valid\": true,\n  \"count\": 3,,\n}";
  dir.Write("cargo.json", broken);
  auto got = LoadCargoPlanFrom(path);
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  EXPECT_EQ(msg.rfind("unmarshal cargo plan from " + path + ": parse error at line 3", 0), 0u)
      << msg;
  EXPECT_EQ(dir.Read("cargo.json"), broken);

  dir.Write("loading_plan.json", R"({"steps":[{"grabbed":"yes"}]})");
  auto plan = LoadLoadingPlanFrom(dir.File("loading_plan.json"));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "unmarshal loading plan from " + dir.File("loading_plan.json") +
                                        ": cannot read \"yes\" as steps[0].grabbed: want bool");

  for (const char* text : {"", "nul", "{\"valid\": tru}", "\"cargo\"", "{} {}"}) {
    dir.Write("x.json", text);
    EXPECT_FALSE(LoadCargoPlanFrom(dir.File("x.json")).ok()) << text;
  }
  auto missing = LoadCargoPlanFrom(dir.File("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotFound));
}

TEST(CargoFilesTest, SaveFailuresKeepThePreviousFile) {
  TempDir dir;
  CargoPlan plan;
  plan.Valid = true;
  plan.Count = 1;

  // No plan: nothing written, success.
  EXPECT_TRUE(SaveCargoPlanTo(dir.File("a/cargo.json"), nullptr).ok());
  EXPECT_FALSE(common::FileExists(dir.File("a")));

  // The folder cannot be created under a plain file.
  dir.Write("blocker", "x");
  auto st = SaveCargoPlanTo(dir.File("blocker/sub/cargo.json"), &plan);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("create cargo dir " + dir.File("blocker/sub") + ": ", 0), 0u)
      << st.error().Message();
  LoadingPlan lp;
  auto st2 = SaveLoadingPlanTo(dir.File("blocker/sub/loading_plan.json"), &lp);
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().Message().rfind("create loading plan dir ", 0), 0u);

  // A value JSON cannot hold fails before anything is written.
  ASSERT_TRUE(SaveCargoPlanTo(dir.File("cargo.json"), &plan).ok());
  const std::string before = dir.Read("cargo.json");
  CargoPlan bad = plan;
  bad.Diameter = std::numeric_limits<double>::quiet_NaN();
  auto st3 = SaveCargoPlanTo(dir.File("cargo.json"), &bad);
  ASSERT_FALSE(st3.ok());
  EXPECT_EQ(st3.error().Message(), "marshal cargo plan: unsupported value: NaN");
  EXPECT_EQ(dir.Read("cargo.json"), before);
  EXPECT_EQ(FormatCargoChat(&bad), "vantor cargo clear");

  // The rename target is a folder: the temp file goes away, the folder stays.
  ASSERT_EQ(mkdir(dir.File("loading_plan.json").c_str(), 0755), 0);
  auto st4 = SaveLoadingPlanTo(dir.File("loading_plan.json"), &lp);
  ASSERT_FALSE(st4.ok());
  EXPECT_EQ(st4.error().Message().rfind("atomic rename loading plan: ", 0), 0u)
      << st4.error().Message();
  EXPECT_FALSE(common::FileExists(dir.File("loading_plan.json.tmp")));
}

TEST(CargoFilesTest, DefaultPathsLieInTheDataFolder) {
  common::testing::ScopedHome home;
  EXPECT_EQ(DefaultCargoPath(), home.path() + "/crane.data/cargo.json");
  EXPECT_EQ(DefaultLoadingPlanPath(), home.path() + "/crane.data/loading_plan.json");
  LoadingPlan plan = twoStepPlan();
  ASSERT_TRUE(SaveLoadingPlan(&plan).ok());
  auto back = LoadLoadingPlan();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plan);
}

TEST(CargoChatTest, PayloadsDecodeToCompactJson) {
  EXPECT_EQ(FormatCargoChat(nullptr), "vantor cargo clear");
  EXPECT_EQ(FormatPlanChat(nullptr), "vantor plan clear");
  LoadingPlan invalid = twoStepPlan();
  invalid.Valid = false;
  EXPECT_EQ(FormatPlanChat(&invalid), "vantor plan clear");

  CargoPlan cargo;
  cargo.Valid = true;
  cargo.Alignment = kAlignCenter;
  cargo.LoadingPlan = twoStepPlan();
  const std::string text = FormatCargoChat(&cargo);
  const std::string prefix = "vantor cargo json ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u);
  auto raw = common::Base64Decode(text.substr(prefix.size()));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(' '), std::string::npos);  // compact: no blanks between tokens
  EXPECT_NE(raw->find("\"alignment\":\"居中\""), std::string::npos);
  EXPECT_NE(raw->find("\"loading_plan\":{\"valid\":true"), std::string::npos);
  auto back = CargoPlanFromJson(*ParseJsonText(*raw));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cargo);

  const LoadingPlan plan = twoStepPlan();
  const std::string ptext = FormatPlanChat(&plan);
  ASSERT_EQ(ptext.rfind("vantor plan json ", 0), 0u);
  auto praw = common::Base64Decode(ptext.substr(17));
  ASSERT_TRUE(praw.ok());
  EXPECT_EQ(*LoadingPlanFromJson(*ParseJsonText(*praw)), plan);
}

TEST(LoadingProgressTest, StartStepAndCounters) {
  EXPECT_EQ(SetStartStep(nullptr, 1).error().Message(), "no active cylinder loading plan");
  LoadingPlan empty;
  empty.Valid = true;
  EXPECT_EQ(SetStartStep(&empty, 1).error().Message(), "no active cylinder loading plan");
  EXPECT_EQ(CountCompletedSteps(nullptr), 0);
  EXPECT_EQ(FirstIncompleteStepIndex(nullptr), 0);
  EXPECT_FALSE(HasUnfinishedProgress(nullptr));

  LoadingPlan p = twoStepPlan();
  EXPECT_FALSE(HasUnfinishedProgress(&p));
  EXPECT_EQ(SetStartStep(&p, 4).error().Message(), "step number 4 out of range (valid: 1..3)");
  EXPECT_EQ(SetStartStep(&p, 0).error().Message(), "step number 0 out of range (valid: 1..3)");

  ASSERT_TRUE(SetStartStep(&p, 3).ok());
  EXPECT_TRUE(p.Steps[0].Grabbed && p.Steps[0].Completed && p.Steps[1].Completed);
  EXPECT_FALSE(p.Steps[2].Grabbed || p.Steps[2].Completed);
  EXPECT_EQ(p.CompletedSteps, 2);
  EXPECT_EQ(p.CurrentStep, 3);
  EXPECT_EQ(CountCompletedSteps(&p), 2);
  EXPECT_EQ(FirstIncompleteStepIndex(&p), 2);
  EXPECT_TRUE(HasUnfinishedProgress(&p));

  ASSERT_TRUE(SetStartStep(&p, 1).ok());
  EXPECT_EQ(p.CurrentStep, 1);
  EXPECT_EQ(p.CompletedSteps, 0);
  EXPECT_EQ(CountCompletedSteps(&p), 0);
  EXPECT_FALSE(HasUnfinishedProgress(&p));
  p.Steps[0].Grabbed = true;
  EXPECT_TRUE(HasUnfinishedProgress(&p));

  // Every step done but the plan not marked completed: still unfinished.
  for (auto& s : p.Steps) s.Completed = true;
  EXPECT_EQ(FirstIncompleteStepIndex(&p), 3);
  EXPECT_TRUE(HasUnfinishedProgress(&p));
  p.Completed = true;
  EXPECT_FALSE(HasUnfinishedProgress(&p));

  ResetProgress(&p);
  EXPECT_EQ(p, twoStepPlan());
}

}  // namespace
}  // namespace crane
