// cargo.json / loading_plan.json: files, hub texts and the progress
// operations of a plan.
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

// A missing fixture records a failure and yields an empty string, so the calling test runs on and
// fails again at its first load. ASSERT macros cannot be used here because they need a function
// that returns void.
std::string fixture(const std::string& name) {
  auto text = common::ReadFile(std::string(CARGO_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

// Runs python3's own json reader over a file and prints its top-level keys in order.
std::string pythonKeys(const std::string& path, const std::string& expr) {
  // `expr` is pasted into a single-quoted shell word, so it may hold double quotes but no single
  // quote, and `path` is unquoted, so it must hold no blanks. Joining stderr to the output makes a
  // Python traceback appear in the failed comparison.
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(\",\".join(" +
      expr + "))' " + path + " 2>&1";
  std::string out;
  // If the shell cannot be started, the result stays empty and the caller's comparison fails.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Holds three steps, numbered 1 to 3, with no progress set. The range messages below depend on
// that count, and the reset test uses a fresh copy as the clean state.
LoadingPlan twoStepPlan() {
  LoadingPlan p;
  p.Valid = true;
  p.Steps.resize(3);
  for (int i = 0; i < 3; ++i) p.Steps[i].StepNumber = i + 1;
  return p;
}

// Loads both fixtures, saves them to other paths and compares the bytes, so a change in key order,
// indentation or number format fails here. The fixtures must therefore be kept in exactly the form
// the writer produces.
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
  // This is the double just above 0.3 and needs 17 significant digits. An exact comparison shows
  // that the reader does not round it.
  EXPECT_EQ(cargo->Cylinders.at(2).LocalV, 0.30000000000000004);
  EXPECT_EQ(cargo->TruckCenterVantor[1], -800);
  EXPECT_EQ(cargo->Timestamp, "2025-03-14T09:26:53.589793238+08:00");
  ASSERT_TRUE(cargo->LoadingPlan.has_value());
  // The field loads as empty, yet the byte comparison below still needs the save to write back the
  // form the fixture holds.
  EXPECT_EQ(cargo->LoadingPlan->Timestamp, "");  // the zero time
  EXPECT_EQ(cargo->LoadingPlan->CurrentStep, 2);
  EXPECT_TRUE(cargo->LoadingPlan->Steps.at(0).Grabbed);
  EXPECT_EQ(cargo->LoadingPlan->Steps.at(0).Cylinders.at(1).SlotDesc,
            "负X正Y角 (-0.5D, +0.5D) [Q2]");
  EXPECT_TRUE(plan->Completed);
  EXPECT_EQ(plan->Timestamp, "2024-12-31T23:59:59.5Z");

  // The `out` folder does not exist yet, so both saves also depend on the writer creating it.
  ASSERT_TRUE(SaveCargoPlanTo(dir.File("out/cargo.json"), &*cargo).ok());
  ASSERT_TRUE(SaveLoadingPlanTo(dir.File("out/loading_plan.json"), &*plan).ok());
  EXPECT_EQ(dir.Read("out/cargo.json"), cargo_text);
  EXPECT_EQ(dir.Read("out/loading_plan.json"), plan_text);
  EXPECT_FALSE(common::FileExists(dir.File("out/cargo.json.tmp")));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("out").c_str(), &st), 0);
  // The process mask can only be read by setting it, so it is set to 0 and put back at once. With
  // a mask of 022 the folder must be 0755, with 077 it must be 0700.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

// Checks the saved file with a reader that shares no code with the writer. Python dictionaries
// keep insertion order, so the joined keys show the order in the file.
TEST(CargoJsonTest, PythonReadsKeysInOrder) {
  TempDir dir;
  dir.Write("in.json", fixture("cargo_plan.json"));
  auto cargo = LoadCargoPlanFrom(dir.File("in.json"));
  ASSERT_TRUE(cargo.ok());
  const std::string path = dir.File("cargo.json");
  ASSERT_TRUE(SaveCargoPlanTo(path, &*cargo).ok());
  // There is no key for the double rows of layer 2: this fixture loads them as 0 and the writer
  // leaves them out.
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
  // `repr` prints the shortest digits that give the same double back, so any loss of precision in
  // the file would show.
  EXPECT_EQ(pythonKeys(path, "[repr(d[\"cylinders\"][2][\"local_v\"]), repr(d[\"height\"])]"),
            "0.30000000000000004,1200.5");
}

TEST(CargoFilesTest, MalformedFileFailsClearlyAndLeavesItUntouched) {
  TempDir dir;
  const std::string path = dir.File("cargo.json");
  // The doubled comma stands on the third line of the text, which is the line the message must
  // name.
  const std::string broken = "{\n  \"valid\": true,\n  \"count\": 3,,\n}";
  dir.Write("cargo.json", broken);
  auto got = LoadCargoPlanFrom(path);
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  // `rfind` with position 0 can only match at the start, so this is a prefix test. The parser's
  // wording after the line number is left open.
  EXPECT_EQ(msg.rfind("unmarshal cargo plan from " + path + ": parse error at line 3", 0), 0u)
      << msg;
  EXPECT_EQ(dir.Read("cargo.json"), broken);

  // The JSON is well formed but a value has the wrong type, so the message names the field by its
  // path, index included, instead of a line.
  dir.Write("loading_plan.json", R"({"steps":[{"grabbed":"yes"}]})");
  auto plan = LoadLoadingPlanFrom(dir.File("loading_plan.json"));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "unmarshal loading plan from " + dir.File("loading_plan.json") +
                                        ": cannot read \"yes\" as steps[0].grabbed: want bool");

  // In turn: no text, a cut-off word, a cut-off literal, valid JSON that is not an object, and two
  // documents in one file.
  for (const char* text : {"", "nul", "{\"valid\": tru}", "\"cargo\"", "{} {}"}) {
    dir.Write("x.json", text);
    EXPECT_FALSE(LoadCargoPlanFrom(dir.File("x.json")).ok()) << text;
  }
  auto missing = LoadCargoPlanFrom(dir.File("none.json"));
  ASSERT_FALSE(missing.ok());
  // The separate kind lets a caller tell an absent file from a broken one.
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
  // `blocker` is a plain file, so the save fails at the folder step, before any temp file could be
  // opened.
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
  // `bad` stays marked valid, so the NaN alone causes both the save error and the clear message
  // from the chat text, which has no way to return an error.
  bad.Diameter = std::numeric_limits<double>::quiet_NaN();
  auto st3 = SaveCargoPlanTo(dir.File("cargo.json"), &bad);
  ASSERT_FALSE(st3.ok());
  EXPECT_EQ(st3.error().Message(), "marshal cargo plan: unsupported value: NaN");
  EXPECT_EQ(dir.Read("cargo.json"), before);
  EXPECT_EQ(FormatCargoChat(&bad), "vantor cargo clear");

  // The rename target is a folder: the temp file goes away, the folder stays.
  ASSERT_EQ(mkdir(dir.File("loading_plan.json").c_str(), 0755), 0);
  // Writing the temp file succeeds here and only the last step fails, since a file cannot be
  // renamed over a folder.
  auto st4 = SaveLoadingPlanTo(dir.File("loading_plan.json"), &lp);
  ASSERT_FALSE(st4.ok());
  EXPECT_EQ(st4.error().Message().rfind("atomic rename loading plan: ", 0), 0u)
      << st4.error().Message();
  EXPECT_FALSE(common::FileExists(dir.File("loading_plan.json.tmp")));
}

// The scoped home must be set up before the default paths are used, because the save and load
// below take no path and go to the data folder under it.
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
  // The plan still has its steps; clearing the valid flag alone makes it format like a null plan.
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
  // This holds only while no text value in the plan contains a blank, so leave the description
  // empty here.
  EXPECT_EQ(raw->find(' '), std::string::npos);  // compact: no blanks between tokens
  EXPECT_NE(raw->find("\"alignment\":\"居中\""), std::string::npos);
  EXPECT_NE(raw->find("\"loading_plan\":{\"valid\":true"), std::string::npos);
  auto back = CargoPlanFromCraneJson(*ParseJsonText(*raw));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cargo);

  const LoadingPlan plan = twoStepPlan();
  const std::string ptext = FormatPlanChat(&plan);
  ASSERT_EQ(ptext.rfind("vantor plan json ", 0), 0u);
  // 17 is the length of the prefix checked above, including its final blank.
  auto praw = common::Base64Decode(ptext.substr(17));
  ASSERT_TRUE(praw.ok());
  EXPECT_EQ(*LoadingPlanFromCraneJson(*ParseJsonText(*praw)), plan);
}

TEST(LoadingProgressTest, StartStepAndCounters) {
  EXPECT_EQ(SetStartStep(nullptr, 1).error().Message(), "no active cylinder loading plan");
  // A valid plan without steps is refused just like a null one.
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

  // Starting at step 3 marks steps 1 and 2 as grabbed and completed and leaves step 3 open.
  // `CurrentStep` counts from 1 and gives 3, while the index of the first incomplete step counts
  // from 0 and gives 2.
  ASSERT_TRUE(SetStartStep(&p, 3).ok());
  EXPECT_TRUE(p.Steps[0].Grabbed && p.Steps[0].Completed && p.Steps[1].Completed);
  EXPECT_FALSE(p.Steps[2].Grabbed || p.Steps[2].Completed);
  EXPECT_EQ(p.CompletedSteps, 2);
  EXPECT_EQ(p.CurrentStep, 3);
  EXPECT_EQ(CountCompletedSteps(&p), 2);
  EXPECT_EQ(FirstIncompleteStepIndex(&p), 2);
  EXPECT_TRUE(HasUnfinishedProgress(&p));

  // Moving the start back must also clear the marks that the earlier call set on steps 1 and 2.
  ASSERT_TRUE(SetStartStep(&p, 1).ok());
  EXPECT_EQ(p.CurrentStep, 1);
  EXPECT_EQ(p.CompletedSteps, 0);
  EXPECT_EQ(CountCompletedSteps(&p), 0);
  EXPECT_FALSE(HasUnfinishedProgress(&p));
  // A step that is grabbed but not completed already counts as progress, even with no completed
  // step.
  p.Steps[0].Grabbed = true;
  EXPECT_TRUE(HasUnfinishedProgress(&p));

  // Every step done but the plan not marked completed: still unfinished.
  for (auto& s : p.Steps) s.Completed = true;
  // With every step completed the index equals the step count, one past the last element, so a
  // caller must check it before indexing.
  EXPECT_EQ(FirstIncompleteStepIndex(&p), 3);
  EXPECT_TRUE(HasUnfinishedProgress(&p));
  p.Completed = true;
  EXPECT_FALSE(HasUnfinishedProgress(&p));

  // The reset has to undo the step marks, both counters and the completed flag, or the comparison
  // with a fresh plan fails.
  ResetProgress(&p);
  EXPECT_EQ(p, twoStepPlan());
}

}  // namespace
}  // namespace crane
