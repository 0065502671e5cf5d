// The console's place, truck, plan and load commands on real files in a
// temporary HOME (cargo.json, loading_plan.json, reference.json), without a
// PLC link.
#include <string>

#include "crane/planner/cargo.h"
#include "crane/machine/cargo_settings.h"
#include "crane/console/console_commands_load.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/load_start_args.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/console/tests/console_commands_fixture.h"
#include "libcommon/base64.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Types each command into the console reader and checks the reply, the stored settings and the
// plans read back from disk. The commands build on each other: place writes a layout, plan turns
// it into loading steps, and truck drop lowers what is there. A test that needs a scan or load
// workflow, or a hub, stores one in the reader first, and without a hub the results go to disk
// alone. SetUp gives every fixture test the same settings, since commands change them. The last
// test calls the parser of the load start words directly, with no console.
class CargoCommandsTest : public ConsoleFixture {
 protected:
  // The settings are set through free functions and not through the reader, so a value changed by
  // one test could reach the next. PlaceSettings, for example, ends with a gap of 80 and the
  // positive direction, while AlignmentWordAppliesToOneRunOnly counts on 50 and negative.
  void SetUp() override {
    ConsoleFixture::SetUp();
    SetRopeLength(300);
    SetLayer2Settle(200);
    SetPlanAlignment(kAlignNegative);
    SetLoadAlignment(kAlignNegative);
    SetLoadMargin(50);
    SetLayer1CenterGap(100);
  }
  // Goes back to the disk, so a test sees what a command saved and not what it held in memory. A
  // load error becomes a default layout, so check Valid before relying on the other fields.
  CargoPlan SavedCargo() {
    auto c = LoadCargoPlan();
    return c.ok() ? *c : CargoPlan{};
  }
  // A failed read and a cleared plan look alike here, as both end in a plan that is not Valid. A
  // test that goes on to use Steps must assert Valid first.
  LoadingPlan SavedPlan() {
    auto p = LoadLoadingPlan();
    return p.ok() ? *p : LoadingPlan{};
  }
  // A carriage built by hand, so the truck commands have a result without a scan. Only the floor
  // height varies, because it is the distance truck drop is expected to lower: 1200 mm in one test
  // and 800 mm in another.
  static TruckResult Truck(double floorHeight) {
    TruckResult t;
    t.Valid = true;
    t.Length = 9000;
    t.Width = 2500;
    t.FenceHeight = 1400;
    t.FloorHeight = floorHeight;
    t.CraneX = 5000;
    t.CraneY = 100;
    t.CraneZ = 1200;
    t.CraneZRaw = 12000;
    // X runs 1000, 2000, 3000, 4000, so the status output can be matched to a corner by its X
    // alone.
    for (int i = 0; i < 4; ++i) t.CornersBottomCrane[i] = {1000.0 * (i + 1), 2.0, 3.0};
    return t;
  }
};

// Both size limits are exclusive: 100mm is refused here, while PlaceOnTheStandardWagon accepts
// 100.1mm. Quantity has no default either, so two distances without a count are reported as
// missing parameters.
TEST_F(CargoCommandsTest, PlaceRefusals) {
  struct Case {
    const char* line;
    const char* first;  // the first line printed
  };
  const Case cases[] = {
      {"place",
       "[Error] Missing parameters for cylinder placement (Modbus not connected to read PLC "
       "registers 1110, 1111, 1114, 1115, 1230).\n[Usage] Cylinder placement commands:\n"},
      {"place 1200mm 1500mm",
       "[Error] Missing parameters for cylinder placement.\n[Usage] Cylinder placement "
       "commands:\n"},
      {"place sideways", "[Error] Missing parameters for cylinder placement.\n"},
      {"place 100mm 1500mm 6",
       "[Error] Cylinder diameter \"100mm\" = 100.0 mm is too small: must be greater than 100 "
       "mm\n"},
      {"place 1200mm 90mm 6",
       "[Error] Cylinder height \"90mm\" = 90.0 mm is too small: must be greater than 100 mm\n"},
      {"place 1200mm tall 6", "[Error] Invalid cylinder height \"tall\": "},
      {"place 1200mm 1500mm 0",
       "[Error] Invalid cylinder quantity \"0\": must be positive integer\n"},
      {"place 1200mm 1500mm 6 sideways",
       "[Error] Invalid parameter \"sideways\": expected fence gap (m / mm / unitless 0.1mm) or "
       "align (negative|positive|center)\n"},
      {"place gap -5mm",
       "[Error] Invalid gap format. Usage: place gap <distance> (e.g. 50mm, 0.05m, 500 = 50mm in "
       "0.1mm units)\n"},
      {"place align up",
       "[Error] Invalid alignment. Usage: place align <negative|positive|center|0|1> "
       "(0=靠负方向, 1=靠正方向)\n"},
  };
  // Only the start of each reply is compared, because usage text or the parser's own detail may
  // follow it.
  for (const auto& c : cases) EXPECT_THAT(Run(c.line), StartsWith(c.first)) << c.line;
  // HOME is new for this test, so a layout file at this point could only come from one of the
  // refused lines. One check after the loop therefore covers all rows.
  EXPECT_FALSE(common::FileExists(DefaultCargoPath()));
}

// No scan workflow is stored in the reader, so place has no carriage to work with and falls back
// to the standard wagon, saying so first.
TEST_F(CargoCommandsTest, PlaceOnTheStandardWagon) {
  std::string out = Run("place 1200mm 1500mm 6 0");
  EXPECT_THAT(out, StartsWith("[Place] Notice: No scanned truck carriage found. Using standard "
                              "freight wagon (L: 12.0m, W: 2.4m, Fence: 1.5m). Run 'scan' to "
                              "calibrate real wagon.\n"));
  EXPECT_THAT(out, HasSubstr("[Hub] Notice: corvex not connected; cylinder placement saved to "
                             "disk (will show once connected)\n"));
  CargoPlan cargo = SavedCargo();
  EXPECT_TRUE(cargo.Valid);
  EXPECT_EQ(cargo.Count, 6);
  EXPECT_EQ(cargo.FenceGap, 0);  // "0" is a distance here, not a direction
  // The layout is kept in millimetres: the 12.0 m and 2.4 m of the notice are saved as 12000 and
  // 2400.
  EXPECT_EQ(cargo.TruckLength, 12000);
  EXPECT_EQ(cargo.TruckWidth, 2400);
  // Placing makes a layout only. The loading steps stay absent until plan is run.
  EXPECT_FALSE(SavedPlan().Valid);
  EXPECT_THAT(Run("place status"), Not(HasSubstr("No active cylinder placement plan")));
  // Just above the minimum size is accepted.
  EXPECT_THAT(Run("place 100.1mm 1500mm 1"), Not(HasSubstr("[Error]")));
}

// The typed word goes into the saved layout but not into the stored setting. The second run has no
// word, so it shows the setting again: negative, not the positive of the run before.
TEST_F(CargoCommandsTest, AlignmentWordAppliesToOneRunOnly) {
  Run("place 1200mm 1500mm 6 positive");
  EXPECT_EQ(SavedCargo().Alignment, kAlignPositive);
  EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
  Run("place 1200mm 1500mm 6");
  EXPECT_EQ(SavedCargo().Alignment, kAlignNegative);
  // Neither line typed a gap, so the 50 mm margin from SetUp is used.
  EXPECT_EQ(SavedCargo().FenceGap, 50);
}

// Each setting is typed and then asked for without a value, so both the change and the stored
// result are seen. The replies are compared whole, which ties this test to their exact wording.
TEST_F(CargoCommandsTest, PlaceSettings) {
  EXPECT_EQ(Run("place gap 80mm"), "[Config] Wagon placement fence gap set to: 80.0 mm\n");
  EXPECT_EQ(GetLoadMargin(), 80);
  EXPECT_EQ(Run("place gap"),
            "[Config] Wagon placement fence gap: 80.0 mm (configured via crane.json, default: 50.0 "
            "mm / 第一个抓放距离围栏)\n");
  EXPECT_EQ(Run("place midgap 0.2m"),
            "[Config] Wagon Layer-1 center gap (底层中缝) set to: 200.0 mm\n");
  // After align a bare digit is a direction, so 1 means positive here, while plan reads a bare 1
  // as a distance. The register is reported offline because the reader has no Modbus client.
  EXPECT_EQ(Run("place align 1"),
            "[Config] Wagon bag loading direction set to: 靠正方向 (cached load_dir=1 -> "
            "0=靠负方向, 1=靠正方向; PLC reg 1116 offline)\n");
  EXPECT_EQ(GetLoadAlignment(), kAlignPositive);
  EXPECT_EQ(Run("place align"),
            "[Config] Wagon bag loading direction: 靠正方向 (cached load_dir=1 -> 0=靠负方向, "
            "1=靠正方向; PLC reg 1116 offline, default: 0/靠负方向)\n");
}

TEST_F(CargoCommandsTest, PlanAfterPlacement) {
  // Must come before the first plan, since it checks the reply to a step query when there is no
  // plan at all.
  EXPECT_EQ(Run("plan step 1"), "[Error] No active loading plan. Run 'plan' first.\n");
  Run("place 1200mm 1500mm 6");
  std::string out = Run("plan");
  EXPECT_THAT(out, Not(HasSubstr("[Error]")));
  LoadingPlan plan = SavedPlan();
  // The steps are used further down, so the test stops here if planning saved nothing usable.
  ASSERT_TRUE(plan.Valid);
  ASSERT_FALSE(plan.Steps.empty());
  // The layout on disk carries the plan too.
  ASSERT_TRUE(SavedCargo().LoadingPlan.has_value());
  EXPECT_TRUE(SavedCargo().LoadingPlan->Valid);

  std::string step = Run("plan step 1");
  EXPECT_THAT(step, HasSubstr("LOADING STEP #1 ="));
  EXPECT_THAT(step, HasSubstr("  Status          : PENDING\n"));
  EXPECT_THAT(step, HasSubstr("  Grabbed Cyls    : ["));
  // Steps count from 1, so 0 is refused as an invalid number just like a word. 99 is a proper
  // number and gets the range error instead.
  for (const char* bad : {"plan step 0", "plan step two"}) {
    EXPECT_THAT(Run(bad), StartsWith("[Error] Invalid step number \"")) << bad;
  }
  // The total comes from the saved plan, so the test does not depend on how many steps the planner
  // makes for six cylinders.
  EXPECT_EQ(Run("plan step 99"), "[Error] Step #99 out of range (total steps: " +
                                     std::to_string(plan.Steps.size()) + ")\n");
  EXPECT_EQ(Run("plan send"), "[Hub] Warning: corvex is not currently connected\n");

  EXPECT_EQ(Run("plan clear"), "[OK] Cylinder loading plan cleared\n");
  EXPECT_FALSE(SavedPlan().Valid);
  EXPECT_THAT(Run("plan status"), HasSubstr("[Plan] No active cylinder loading plan."));
}

TEST_F(CargoCommandsTest, PlanParameters) {
  // Without a layout a setting is only stored.
  EXPECT_EQ(Run("plan rope 400mm"), "[Config] Sling rope length set to 400.0 mm (0.400 m)\n");
  // 0 falls back to 300 mm; a bare 1 is 0.1 mm, not a direction.
  EXPECT_THAT(Run("plan 0"), StartsWith("[Config] Sling rope length set to 300.0 mm (0.300 m)\n"));
  // In metres 0.1 mm is 0.0001, which three decimals show as 0.000.
  EXPECT_THAT(Run("plan 1"), StartsWith("[Config] Sling rope length set to 0.1 mm (0.000 m)\n"));
  // Still the direction from SetUp, which shows that the bare 1 was not taken as an alignment.
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
  // Zero is accepted and replaced by the default, but a negative length is an error.
  EXPECT_EQ(Run("plan rope -5mm"),
            "[Error] Invalid rope length \"-5mm\": rope length must be non-negative (got -5.0 "
            "mm)\n");

  Run("place 1200mm 1500mm 6");
  // Distances are taken by position, the first as rope length and the second as settle, while the
  // direction is recognised by its word.
  std::string out = Run("plan 300mm 150mm positive");
  EXPECT_THAT(out, StartsWith("[Config] Sling rope length set to 300.0 mm (0.300 m)\n"
                              "[Config] Layer-2 settle set to 150.0 mm\n"
                              "[Config] Cylinder grab alignment (conveyor direction) set to: "
                              "靠正方向\n"));
  // Unlike the word after place, a direction given to plan is stored and holds for later runs.
  EXPECT_EQ(GetPlanAlignment(), kAlignPositive);
  EXPECT_EQ(SavedPlan().Layer2Settle, 150);

  // A third distance stops before planning; what was set stays.
  Run("plan clear");
  EXPECT_EQ(Run("plan 250mm 100mm 200mm"),
            "[Config] Sling rope length set to 250.0 mm (0.250 m)\n"
            "[Config] Layer-2 settle set to 100.0 mm\n"
            "[Error] Too many parameters: \"200mm\". Usage: plan [rope_length] [settle] [align]\n");
  EXPECT_EQ(GetRopeLength(), 250);
  // The plan was cleared just before, so finding none here proves that the refused line did not
  // compute a new one.
  EXPECT_FALSE(SavedPlan().Valid);
  EXPECT_THAT(Run("plan 300mm -1"), HasSubstr("(type 'plan help' for usage)\n"));
  EXPECT_EQ(
      Run("plan fast"),
      "[Error] Unknown plan subcommand or invalid rope length: \"fast\" (type 'plan help' for "
      "usage)\n");
}

TEST_F(CargoCommandsTest, PlaceClearEmptiesBothFiles) {
  // Has neither a PLC port nor a state machine. It serves only as the holder of the last layout
  // and plan, which live in memory beside the files and must be emptied with them.
  auto scan = std::make_shared<ScanWorkflow>(std::shared_ptr<PlcPort>(), nullptr, reader.Printer());
  reader.scanWf.store(scan);
  Run("place 1200mm 1500mm 6");
  Run("plan");
  // Shows that plan handed its result to the workflow. Without this check the emptiness tests
  // below would pass even if place clear left the workflow alone.
  ASSERT_TRUE(scan->GetLastLoadingPlan().has_value());
  EXPECT_EQ(Run("place clear"), "[OK] Cylinder placement and loading plan cleared\n");
  EXPECT_FALSE(SavedCargo().Valid);
  EXPECT_FALSE(SavedPlan().Valid);
  EXPECT_FALSE(scan->GetLastCargo().has_value());
  EXPECT_FALSE(scan->GetLastLoadingPlan().has_value());
  EXPECT_THAT(Run("place status"), StartsWith("[Place] No active cylinder placement plan."));
  EXPECT_THAT(Run("load status"), StartsWith("[Load] No active loading plan."));
}

TEST_F(CargoCommandsTest, TruckCommands) {
  EXPECT_EQ(Run("truck"),
            "[Usage] truck commands:\n"
            "  truck status : View last detected carriage coordinates and corners\n"
            "  truck drop   : Lower carriage mathematical coordinates to ground level (translates "
            "carriage floor to ground)\n");
  EXPECT_EQ(Run("truck Lift"),
            "[Error] Unknown truck subcommand: \"Lift\" (type 'truck help' for usage)\n");
  // With no scan workflow stored, status reports an empty result and not an error, whereas truck
  // drop does report a missing workflow.
  EXPECT_EQ(Run("truck status"),
            "[Truck] No carriage result stored yet. Run 'scan' to detect carriage.\n");

  auto scan = std::make_shared<ScanWorkflow>(std::shared_ptr<PlcPort>(), nullptr, reader.Printer());
  reader.scanWf.store(scan);
  // Stands in for a finished scan. From here on the same status command prints the carriage, and
  // place uses its size in place of the standard wagon.
  scan->SetLastTruck(Truck(1200));
  std::string status = Run("truck status");
  EXPECT_THAT(status, StartsWith("[Truck] Valid: true, Length: 9000.0 mm, Width: 2500.0 mm, "
                                 "FenceH: 1400.0 mm, FloorH: 1200.0 mm, Yaw: 0.00 deg (LoadAlign: "
                                 "靠负方向, internal var load_dir=0)\n"));
  EXPECT_THAT(status, HasSubstr("[Truck] Floor 4 Corners (Crane mm):\n  [1] X:   1000.0, Y:      "
                                "2.0, Z:      3.0 mm\n"));
  EXPECT_THAT(status, HasSubstr("  [4] X:   4000.0,"));

  // Besides checking that the carriage is used, this gives the drop below a layout to lower. The
  // centre printed is CraneX, CraneY and CraneZ of the stored result.
  std::string place = Run("place 1200mm 1500mm 4");
  EXPECT_THAT(place, StartsWith("[Place] Using detected carriage: Size=(L: 9000.0 mm, W: 2500.0 "
                                "mm), Fence=1400.0 mm, Yaw=0.00°, Center=(5000.0, 100.0, 1200.0 "
                                "mm)\n"));
  std::string drop = Run("truck drop");
  EXPECT_THAT(drop, HasSubstr("[OK] Carriage successfully lowered to ground:\n"
                              "  Lowered Distance : 1200.0 mm (1.200 m)\n"));
  EXPECT_THAT(drop, HasSubstr("  Updated Cargo    : Cylinders lowered by 1200.0 mm (saved to "
                              "disk)\n"));
  // The first drop has already brought the floor to the ground, so a repeat must answer with a
  // notice and not lower the carriage a second time.
  EXPECT_THAT(Run("truck drop"), StartsWith("[Notice] "));
}

// With the hub up, every change of the layout or the plan reaches vantor.
TEST_F(CargoCommandsTest, HubTextsWhileConnected) {
  // Both hooks of the hub are replaced below, so the test itself decides whether the link is up
  // and receives each line that would be sent.
  auto hub = NewHubManager("127.0.0.1:1", 7, nullptr, nullptr);
  std::vector<std::string> texts;
  hub->sendFn = [&](const std::string& line) {
    ASSERT_EQ(line.substr(0, 9), "f00002c8 ");
    // Takes off the 9 characters of the prefix and the one character that ends the line. A line of
    // 30 characters leaves 20 of Base64 to decode.
    auto text = common::Base64Decode(line.substr(9, line.size() - 10));
    ASSERT_TRUE(text.ok());
    texts.push_back(*text);
  };
  hub->isConnFn = [] { return true; };
  reader.hub.store(hub);
  auto scan = std::make_shared<ScanWorkflow>(std::shared_ptr<PlcPort>(), nullptr, reader.Printer());
  reader.scanWf.store(scan);
  auto kinds = [&] {
    std::vector<std::string> out;
    // Searching from index 13 skips the blanks after the first two words: in "vantor cargo json
    // ..." it finds the one at 17 and keeps three words. "vantor drop" is only 11 long, so nothing
    // is found and the text is kept whole.
    for (const auto& t : texts) out.push_back(t.substr(0, t.find(' ', 13)));
    // Emptying the list makes each call report only what was sent since the one before.
    texts.clear();
    return out;
  };
  using V = std::vector<std::string>;

  EXPECT_THAT(Run("place 1200mm 1500mm 6"),
              HasSubstr("[Hub] Dispatched cylinder placement simulation to vantor (6 cylinders, "));
  // A new layout makes earlier loading steps meaningless, so a plan clear follows it. The
  // comparison also fixes the order of the two texts.
  EXPECT_EQ(kinds(), (V{"vantor cargo json", "vantor plan clear"}));
  EXPECT_THAT(Run("place send"),
              HasSubstr("[Hub] Re-sent cylinder placement plan to vantor (6 cylinders)\n"));
  EXPECT_EQ(kinds(), (V{"vantor cargo json", "vantor plan clear"}));
  EXPECT_THAT(Run("plan"), HasSubstr("[Hub] Dispatched loading plan to vantor ("));
  // The layout goes out again after the plan, which matches the file on disk, where the layout
  // carries the plan too.
  EXPECT_EQ(kinds(), (V{"vantor plan json", "vantor cargo json"}));
  EXPECT_THAT(Run("plan send"), HasSubstr("[Hub] Re-sent loading plan to vantor ("));
  EXPECT_EQ(kinds(), (V{"vantor plan json"}));

  scan->SetLastTruck(Truck(800));
  // The layout and plan are made anew on the 800 mm carriage, so that the drop has both to lower.
  // Their own texts are then discarded.
  Run("place 1200mm 1500mm 4");
  Run("plan");
  texts.clear();
  std::string drop = Run("truck drop");
  EXPECT_THAT(drop,
              HasSubstr("  Updated Cargo    : Cylinders lowered by 800.0 mm (synced to vantor)\n"));
  EXPECT_THAT(drop,
              HasSubstr("  Updated Plan     : Loading grab points lowered by 800.0 mm (synced "
                        "to vantor)\n"));
  EXPECT_EQ(kinds(), (V{"vantor drop", "vantor cargo json", "vantor plan json"}));

  EXPECT_EQ(Run("plan clear"), "[OK] Cylinder loading plan cleared\n");
  EXPECT_EQ(kinds(), (V{"vantor plan clear"}));
  Run("place clear");
  EXPECT_EQ(kinds(), (V{"vantor cargo clear", "vantor plan clear"}));
  // A failed layout clears vantor's view too.
  EXPECT_THAT(Run("place 2000mm 1500mm 400"),
              HasSubstr("[Error] Cylinder placement calculation failed: "));
  // The place clear above has already sent both clears, so seeing them again shows that the
  // failure sends them whatever was shown before.
  EXPECT_EQ(kinds(), (V{"vantor cargo clear", "vantor plan clear"}));
}

TEST_F(CargoCommandsTest, LoadCommandsWithoutAPlc) {
  // The workflow has no port to a PLC, so its settings and the parsing of its commands can be
  // tested while a start is bound to fail.
  auto lw = NewLoadWorkflow(nullptr, std::nullopt, nullptr, nullptr, nullptr, reader.Printer());
  reader.loadWf.store(lw);
  for (const char* bad : {"load 0", "load -2"}) {
    std::string out = Run(bad);
    EXPECT_THAT(out, StartsWith("[Error] Unknown load subcommand or invalid argument: invalid "
                                "argument \""))
        << bad;
    EXPECT_THAT(out, HasSubstr("\n[Usage] Wagon loading execution commands:\n")) << bad;
  }
  EXPECT_EQ(Run("load step 0"),
            "[Error] Unknown step subcommand \"0\". Usage: load step [on|off|<step_num>]\n");
  EXPECT_EQ(Run("load timeout 90"), "[Config] Wagon loading timeout set to: 1m30s (90s)\n");
  // The typed number is in seconds; the reply's 1m30s is only its display form.
  EXPECT_EQ(lw->GetAxisTimeout(), std::chrono::seconds(90));
  EXPECT_EQ(Run("load timeout"), "[Config] Wagon loading timeout: 1m30s\n");
  EXPECT_EQ(Run("load timeout soon"),
            "[Error] Invalid timeout format. Usage: load timeout <seconds>\n");
  EXPECT_EQ(Run("load stop"), "");
  EXPECT_EQ(Run("load step on"),
            "[Load] Default loading execution mode set to: SINGLE-STEP (单步模式)\n");
  EXPECT_TRUE(lw->GetDefaultStepMode());
  // The 4 alone would be a valid starting step, but one unknown word refuses the whole line.
  EXPECT_EQ(Run("load restart 4 bogus"),
            "[Error] invalid argument \"bogus\": allowed modes are 'step'/'auto', or starting step "
            "number (>= 1)\n");
  EXPECT_THAT(Run("load"), StartsWith("[Error] Failed to start loading workflow: "));
  // With no run waiting for an answer, step is itself a request to start loading, so it fails in
  // the same way as load.
  EXPECT_THAT(Run("step"), StartsWith("[Error] Failed to start loading workflow: "));
  EXPECT_FALSE(lw->IsRunning());
}

TEST(LoadStartArgs, Words) {
  struct Case {
    std::vector<std::string> words;
    bool defaultStep;
    int step;
    bool stepMode;
    bool ok;
  };
  // Without a mode word the default decides, and without a number the step is 0. In the fourth row
  // the blank word is skipped, +5 replaces the earlier 2, and auto overrides a default of true.
  const Case cases[] = {
      {{}, true, 0, true, true},
      {{"auto"}, true, 0, false, true},
      {{"3", "STEP"}, false, 3, true, true},
      {{"2", " ", "+5", "auto"}, true, 5, false, true},
      {{"0"}, false, 0, false, false},
      {{"-2"}, true, 0, false, false},
      {{"step", "x"}, true, 0, false, false},
  };
  for (const auto& c : cases) {
    auto got = parseLoadStartArgs(c.words, c.defaultStep);
    ASSERT_EQ(got.ok(), c.ok) << ::testing::PrintToString(c.words);
    // A refused row has no result to look at, so its step and mode columns carry no meaning.
    if (!c.ok) continue;
    EXPECT_EQ(got->startStep, c.step) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got->stepMode, c.stepMode) << ::testing::PrintToString(c.words);
  }
  // The word is quoted with its blanks, exactly as it was passed in.
  EXPECT_EQ(parseLoadStartArgs({" Go "}, false).error().Message(),
            "invalid argument \" Go \": allowed modes are 'step'/'auto', or starting step number "
            "(>= 1)");
}

}  // namespace
}  // namespace crane
