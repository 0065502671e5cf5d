// The crane's load and hook texts, through the command interpreter as they
// arrive, and the load progress derived from a plan's flags.
#include "vantor/document/load_progress.h"

#include <gtest/gtest.h>

#include "libcommon/base64.h"
#include "vantor/document/cargo.h"
#include "vantor/document/tests/live_test_util.h"

namespace vantor {
namespace {

using testing::DocFixture;
using testing::LogCapture;

// A plan of `cyl.size()` steps; step k holds the cylinders cyl[k].
LoadingPlan makePlan(const std::vector<std::vector<int>>& cyl) {
  LoadingPlan p;
  p.Valid = true;
  p.TotalSteps = static_cast<int>(cyl.size());
  for (size_t k = 0; k < cyl.size(); ++k) {
    LoadingStep s;
    // Steps are numbered from 1, while the index k starts at 0.
    s.StepNumber = static_cast<int>(k + 1);
    s.BagCount = static_cast<int>(cyl[k].size());
    s.Shape = "直线型";
    s.CylinderIndices = cyl[k];
    p.Steps.push_back(s);
    // The total is summed from the steps: {1,2}, {3,4}, {5,6}, {7} give 4 steps and 7 cylinders.
    p.TotalCylinders += s.BagCount;
  }
  return p;
}

// Wraps the plan as the text command would carry it, so the tests load it through the interpreter
// and not by writing to the scene.
std::string planText(const LoadingPlan& p) {
  return "vantor plan json " + common::Base64Encode(LoadingPlanToVantorJson(p).dump());
}

class LoadTest : public DocFixture {
 protected:
  // Each test starts with a loaded plan of 4 steps and 7 cylinders. A fatal failure here keeps the
  // test body from running without it.
  void SetUp() override {
    ASSERT_EQ(doc.ExecCommand(planText(makePlan({{1, 2}, {3, 4}, {5, 6}, {7}}))),
              "loading plan loaded (4 steps)");
  }
  LoadProgress Load() {
    return doc.Inspect([](const Scene& s) { return s.Load; });
  }
  HookStatus Hooks() {
    return doc.Inspect([](const Scene& s) { return s.Hooks; });
  }
};

TEST_F(LoadTest, GrabAndPlaceByStepNumberUseThePlan) {
  // Sets the shape that step 3 does not use, so the change to line after the grab can be seen.
  doc.ExecCommand("hooks shape square");
  const VersionSet v0 = doc.Versions();
  // The text names only the step; its cylinders 5 and 6 and its line shape come from the plan.
  EXPECT_EQ(doc.ExecCommand("vnx load grab 3"), "load step 3 grabbed (2 cylinders: [5 6])");
  LoadProgress l = Load();
  EXPECT_EQ(l.State, "grabbed");
  EXPECT_EQ(l.CurrentStep, 3);
  EXPECT_EQ(l.GrabbedIndices, (std::vector<int>{5, 6}));
  EXPECT_EQ(l.BagCount, 2);
  EXPECT_TRUE(l.Running);
  EXPECT_EQ(Hooks().Shape, "line");
  EXPECT_EQ(doc.Versions().status, v0.status + 1);
  // A grab shows in status alone, while a place also raises the scene counter.
  EXPECT_EQ(doc.Versions().scene, v0.scene);

  // Placing moves the grabbed indices to the placed list. Steps 1 and 2 are not assumed done, so
  // the total is 2 and not 6.
  EXPECT_EQ(doc.ExecCommand("vnx load place 3"), "load step 3 placed (total placed: 2)");
  l = Load();
  EXPECT_EQ(l.State, "placed");
  EXPECT_TRUE(l.GrabbedIndices.empty());
  EXPECT_EQ(l.PlacedIndices, (std::vector<int>{5, 6}));
  EXPECT_TRUE(l.Running);
  EXPECT_EQ(doc.Versions().scene, v0.scene + 1);

  // The crane's own texts with their cylinder lists; indices stay unique.
  doc.ExecCommand("crane ack load PLACED step=4 bags=2 cylinders=6,7 x=1.0 y=2.0 z=3.0");
  // Cylinder 6 was placed already, so only 7 is added.
  EXPECT_EQ(Load().PlacedIndices, (std::vector<int>{5, 6, 7}));
}

// Plays a run as the crane reports it, from start through step, grab, place and abort to restart,
// then completion and reset.
TEST_F(LoadTest, CraneAcknowledgementsDriveTheRun) {
  LogCapture log;
  EXPECT_EQ(doc.ExecCommand("crane ack load OK started mode=auto"), "load started (total: 4)");
  EXPECT_EQ(Load().State, "started");
  EXPECT_TRUE(
      log.Contains("[vantor] Load workflow started ack received (state=started, placed=0)"));
  EXPECT_EQ(doc.ExecCommand("crane ack load STEP step=1 total=4 layer=1 shape=口字形 bags=2 "
                            "cylinders=1,2 x=1.0 y=2.0 z=3.0"),
            "load step 1/4 (bags: 2)");
  LoadProgress l = Load();
  EXPECT_EQ(l.State, "grabbing");
  // The shape comes from the crane's text here and replaces the one the plan gives for this step.
  EXPECT_EQ(l.Shape, "口字形");
  doc.ExecCommand("crane ack load GRABBED step=1 bags=2 cylinders=1,2");
  EXPECT_EQ(Load().GrabbedIndices, (std::vector<int>{1, 2}));

  // A mild start keeps a run under way; a restart begins afresh.
  doc.ExecCommand("crane ack load OK started mode=step");
  EXPECT_EQ(Load().State, "grabbed");
  doc.ExecCommand("crane ack load PLACED step=1 bags=2 cylinders=1,2 x=1.0 y=2.0 z=3.0");
  EXPECT_EQ(doc.ExecCommand("crane ack load ABORTED fault=218 reason=x"), "load stopped");
  l = Load();
  EXPECT_EQ(l.State, "idle");
  EXPECT_FALSE(l.Running);
  // An abort ends the run but keeps what was already placed; only the restart below empties that
  // list.
  EXPECT_EQ(l.PlacedIndices, (std::vector<int>{1, 2}));
  EXPECT_EQ(doc.ExecCommand("crane ack load OK restarted"), "load started (total: 4)");
  EXPECT_TRUE(Load().PlacedIndices.empty());

  // Unknown words after ok and unknown actions change nothing.
  const VersionSet v = doc.Versions();
  const int changes = Changes();
  EXPECT_EQ(doc.ExecCommand("crane ack load OK step=on"), "load ack ok step=on");
  EXPECT_EQ(doc.ExecCommand("crane ack load WAIT_STEP idx=1 total=4 desc=\"x\""),
            "unknown load action: wait_step");
  // A status report from the crane is treated as a question: the reply gives the state held here.
  // The step is back at 0 after the restart, while bags still shows the 2 of the last step.
  EXPECT_EQ(doc.ExecCommand("crane ack load status running=0 idle"),
            "load: state=started step=0/4 bags=2 grabbed=[] placed=0 pcs");
  EXPECT_EQ(doc.Versions(), v);
  EXPECT_EQ(Changes(), changes);

  // "ok" alone completes the run with every planned cylinder.
  EXPECT_EQ(doc.ExecCommand("load ok"), "load completed (7 cylinders placed)");
  EXPECT_EQ(Load().State, "completed");
  EXPECT_EQ(doc.ExecCommand("vantor load reset"), "load reset");
  l = Load();
  EXPECT_EQ(l.State, "idle");
  EXPECT_EQ(l.LastUpdated, WallTime{});
}

TEST_F(LoadTest, BadArgumentsReadAsZero) {
  // A step that is no number becomes 0. In the cylinder list the empty and non-numeric parts are
  // dropped, which leaves just 3.
  EXPECT_EQ(doc.ExecCommand("load grab step=x cylinders=a,,3,b"),
            "load step 0 grabbed (1 cylinders: [3])");
  // A step beyond the plan is accepted but has no cylinders to look up.
  EXPECT_EQ(doc.ExecCommand("load grab 99"), "load step 99 grabbed (0 cylinders: [])");
  EXPECT_EQ(doc.ExecCommand("load transform"), "load transformed (square)");
  EXPECT_EQ(Hooks().Shape, "square");
}

TEST_F(DocFixture, HookReports) {
  LogCapture log;
  EXPECT_EQ(doc.ExecCommand("hooks"), "hooks: no hardware feedback (shape=line)");
  EXPECT_EQ(doc.ExecCommand("vantor hooks 1,1,0,0 pos=1.0,2.0,30.5,40.0"), "hooks holding=2/4");
  EXPECT_TRUE(
      log.Contains("[vantor] Grab hooks updated: holding=2/4 shape=line [true,true,false,false] "
                   "pos=[1.0,2.0,30.5,40.0]mm"));
  // Only three position parts: the stored positions stay.
  EXPECT_EQ(doc.ExecCommand("hooks 1,ON,0,x pos=1,2,3"), "hooks holding=2/4");
  HookStatus h = doc.Inspect([](const Scene& s) { return s.Hooks; });
  EXPECT_EQ(h.Positions, (std::array<double, 4>{1, 2, 30.5, 40}));

  // Movement below 0.5 mm is stored but raises nothing.
  const VersionSet v = doc.Versions();
  const int changes = Changes();
  // The first hook moves from 1.0 to 1.4, which is 0.4 and below the limit, so frequent small
  // reports do not wake the clients.
  EXPECT_EQ(doc.ExecCommand("hooks 1,1,0,0 pos=1.4,2,30.5,40"), "hooks holding=2/4");
  EXPECT_EQ(doc.Versions(), v);
  EXPECT_EQ(Changes(), changes);
  h = doc.Inspect([](const Scene& s) { return s.Hooks; });
  EXPECT_DOUBLE_EQ(h.Positions[0], 1.4);
  // 1.9 lies 0.5 from the stored 1.4 and 0.9 from the 1.0 that was last announced, and it counts
  // as a movement.
  EXPECT_EQ(doc.ExecCommand("hooks 1,1,0,0 pos=1.9,2,30.5,40"), "hooks holding=2/4");
  EXPECT_EQ(doc.Versions().status, v.status + 1);

  EXPECT_EQ(doc.ExecCommand("hooks status"),
            "hooks: holding=2/4 shape=line [true,true,false,false] pos=[1.9,2.0,30.5,40.0]mm");
  // Four flags are required; three give the usage text and do not count as a partial update.
  EXPECT_EQ(doc.ExecCommand("hooks 1,1,0"),
            "usage: vantor hooks <h1,h2,h3,h4> [pos=<p1,p2,p3,p4>] [shape=<line|square>] | "
            "shape <line|square>");
  // RECT is another word for square, and a bare shape query then confirms what is stored. A word
  // that is not known is refused and changes nothing.
  EXPECT_EQ(doc.ExecCommand("hooks shape RECT"), "hooks shape=square");
  EXPECT_EQ(doc.ExecCommand("hooks shape round"),
            "invalid hook shape \"round\" (expected line|square)");
  EXPECT_EQ(doc.ExecCommand("hooks shape"), "hooks shape=square");
  // Clearing also returns the shape from square to the default line.
  EXPECT_EQ(doc.ExecCommand("hooks clear"), "hooks cleared");
  EXPECT_EQ(doc.ExecCommand("hooks"), "hooks: no hardware feedback (shape=line)");
}

TEST(HookShapeTest, Words) {
  // A nullptr marks a word that must be refused. Blanks around the word and its case are ignored,
  // and the Chinese names are accepted beside the short letters.
  const std::pair<const char*, const char*> cases[] = {
      {" Line ", "line"},   {"l", "line"},        {"直线排列", "line"}, {"R", "square"},
      {"口字形", "square"}, {"square", "square"}, {"", nullptr},        {"round", nullptr},
  };
  for (const auto& [in, want] : cases) {
    std::string got;
    EXPECT_EQ(normalizeHookShape(in, &got), want != nullptr) << in;
    // The output is checked only for accepted words.
    if (want) {
      EXPECT_EQ(got, want) << in;
    }
  }
}

// Derives the progress from the plan's flags alone, step by step through grabbed, placed, idle,
// completed and an invalid plan.
TEST(SyncLoadTest, PlanFlagsGiveTheProgress) {
  Scene s = NewScene();
  LoadingPlan p = makePlan({{1, 2}, {3, 4}, {5, 6}, {7}});
  p.Steps[0].Completed = p.Steps[1].Completed = true;
  p.Steps[2].Grabbed = true;
  // The scene gets its own copy, so later edits to p take effect only when a new copy is stored
  // and synced again.
  s.Plan = std::make_shared<LoadingPlan>(p);
  SyncLoadFromPlan(s);
  EXPECT_EQ(s.Load.State, "grabbed");
  // The grabbed step 3 is the current one, and the placed list joins the cylinders of completed
  // steps 1 and 2.
  EXPECT_EQ(s.Load.CurrentStep, 3);
  EXPECT_EQ(s.Load.TotalSteps, 4);
  EXPECT_EQ(s.Load.GrabbedIndices, (std::vector<int>{5, 6}));
  EXPECT_EQ(s.Load.PlacedIndices, (std::vector<int>{1, 2, 3, 4}));
  // Flags describe progress but do not start a run.
  EXPECT_FALSE(s.Load.Running);

  p.Steps[2].Grabbed = false;
  s.Plan = std::make_shared<LoadingPlan>(p);
  SyncLoadFromPlan(s);
  EXPECT_EQ(s.Load.State, "placed");
  // With nothing grabbed, the last completed step becomes the current one.
  EXPECT_EQ(s.Load.CurrentStep, 2);

  p.Completed = true;
  for (auto& st : p.Steps) st.Completed = false;
  s.Plan = std::make_shared<LoadingPlan>(p);
  SyncLoadFromPlan(s);
  EXPECT_EQ(s.Load.State, "idle");  // completed flag but nothing placed

  for (auto& st : p.Steps) st.Completed = true;
  s.Plan = std::make_shared<LoadingPlan>(p);
  SyncLoadFromPlan(s);
  EXPECT_EQ(s.Load.State, "completed");
  EXPECT_EQ(s.Load.PlacedIndices, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // Changes the scene's own plan this time. Its steps are still flagged completed, but an invalid
  // plan resets the progress and empties the placed list.
  s.Plan->Valid = false;
  SyncLoadFromPlan(s);
  EXPECT_EQ(s.Load.State, "idle");
  EXPECT_TRUE(s.Load.PlacedIndices.empty());
}

}  // namespace
}  // namespace vantor
