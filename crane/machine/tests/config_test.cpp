/*
 * Checks how crane.json text becomes a Config and the values behind the global getters. A test
 * writes the file into a temporary working directory, loads it through LoadConfigFrom or
 * LoadConfig, and compares the Config, the getters or the log lines caught by LogCapture.
 * DecodeConfig is also run alone on top of DefaultConfig, so that decoding is seen without the
 * derivations that follow a load. The getters take no Config and answer for the latest load, so
 * each check has to come right after its own load.
 */
#include "crane/machine/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "libcommon/logger.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using common::testing::TempDir;

// Collects log lines without their time stamps (the text after the first
// "[" of each line).
class LogCapture {
 public:
  // The sink keeps a raw this, so the capture has to live until its destructor takes the sink away
  // again.
  LogCapture() {
    common::Logger::Get().SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      auto p = line.find('[');
      // Text before the bracket is dropped, so "12:00 [Config] x" is kept as "[Config] x" and
      // whole lines can be compared; a line without a bracket is kept as it is.
      lines_.push_back(p == std::string::npos ? line : line.substr(p));
    });
  }
  // Clears the sink and does not put an earlier one back, so of two captures alive at once only
  // the later one receives lines.
  ~LogCapture() { common::Logger::Get().SetSink(nullptr); }
  // Returns a copy made under the lock, so the caller can walk it while more lines come in.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs each test from its own working directory with HOME in a temp folder.
class ConfigTest : public ::testing::Test {
 protected:
  // The tests load the relative name "crane.json", so the directory change has to happen before
  // any load.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time cwd_ goes away.
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  // Loads one crane.json text from the working directory.
  Config LoadText(const std::string& text) {
    cwd_.Write("crane.json", text);
    return LoadConfigFrom({"crane.json"});
  }

  // Declared first, so HOME is replaced before the other members exist and is given back after
  // they are gone; the default RefFile path depends on it.
  common::testing::ScopedHome home_;
  // exe_dir_ plays the second place in the search list, after the working directory.
  TempDir cwd_, exe_dir_;
  std::string old_cwd_;
};

// Neither path exists. A missing file gives no "Skipping" line, only the one summary line, which
// tells it apart from a file that is there but broken.
TEST_F(ConfigTest, NoFileUsesDefaults) {
  LogCapture log;
  Config c = LoadConfigFrom({"crane.json", exe_dir_.File("crane.json")});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[Config] Using default configuration (Modbus: 127.0.0.1:502, Hub: "
                             "127.0.0.1:8888, RefZ: -1000.0 mm, PlanAlignment: negative, "
                             "LoadAlignment: negative, LoadMargin: 50.0 mm, L1CenterGap: 100.0 "
                             "mm, RopeLength: 300.0 mm)"});
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
  EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
  EXPECT_EQ(GetRopeLength(), 300.0);
  EXPECT_EQ(GetLoadMargin(), 50.0);
  EXPECT_EQ(GetLayer1CenterGap(), 100.0);
  EXPECT_EQ(c.DefaultRefZMm, -1000.0);
  EXPECT_EQ(c.RefFile, home_.path() + "/crane.data/reference.json");
  EXPECT_EQ(c.ModbusRegCount, 28);
  EXPECT_EQ(c.LimitsRegCount, 53);
  EXPECT_EQ(c.LoadDirReg, 1116);
  EXPECT_EQ(c.LoadTimeoutSec, 3600);
  EXPECT_TRUE(c.HideSub);
  EXPECT_TRUE(c.AutoProc);
  EXPECT_FALSE(c.LoadDir.has_value());
}

TEST_F(ConfigTest, LoadedFileLogsEveryDerivation) {
  // Inputs are chosen so that the derived value differs from the written one: margin -5 and settle
  // -1 become 0.0, rope_length 2.5 is in metres and becomes 2500.0 mm, and load_dir_reg 0 ends as
  // register 1116.
  cwd_.Write("crane.json", R"({"modbus_addr": "127.0.0.1:1502", "plan_alignment": "positive",
    "load_alignment": "center", "load_margin_mm": -5, "layer1_center_gap_mm": 80,
    "rope_length": 2.5, "layer2_settle_mm": -1, "load_dir_reg": 0})");
  LogCapture log;
  LoadConfig();
  const Config& c = AppConfig();
  EXPECT_EQ(c.ModbusAddr, "127.0.0.1:1502");
  // Vectors compare element by element, so the order of the log lines is pinned along with their
  // text.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[Config] Loaded configuration from crane.json",
                             "[Config] Cylinder grab alignment: positive (靠正方向)",
                             "[Config] Wagon bag loading direction: center (居中, cached "
                             "load_dir=0, plc_reg=1116)",
                             "[Config] Wagon load fence gap: 0.0 mm",
                             "[Config] Wagon layer-1 center gap: 80.0 mm",
                             "[Config] Sling rope length: 2500.0 mm (2.500 m)",
                             "[Config] Layer-2 settle: 0.0 mm",
                         }));
  EXPECT_EQ(GetPlanAlignment(), kAlignPositive);
  EXPECT_EQ(GetLoadAlignment(), kAlignCenter);
  EXPECT_EQ(GetRopeLength(), 2500.0);
}

TEST_F(ConfigTest, WorkingDirectoryFirstAndBrokenFileSkipped) {
  cwd_.Write("crane.json", R"({"hub_line_no": 1})");
  exe_dir_.Write("crane.json", R"({"hub_line_no": 2})");
  // Both files are valid, so the first in the list wins with 1 and the 2 of the second is not
  // merged in.
  EXPECT_EQ(LoadConfigFrom({"crane.json", exe_dir_.File("crane.json")}).HubLineNo, 1u);

  // A trailing comma and no closing brace make this invalid JSON, so the search has to go on to
  // the second file and its 2.
  cwd_.Write("crane.json", R"({"hub_line_no": 1,)");
  LogCapture log;
  Config c = LoadConfigFrom({"crane.json", exe_dir_.File("crane.json")});
  EXPECT_EQ(c.HubLineNo, 2u);
  auto lines = log.Lines();
  // Stops here if lines are missing, as the checks below index 0 and 1; more lines may follow,
  // since a loaded file also logs its derived values.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[Config] Skipping crane.json: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "[Config] Loaded configuration from " + exe_dir_.File("crane.json"));

  // The same file reached twice is tried once.
  LogCapture log2;
  // One path is relative and one is absolute, so comparing them as plain text would not find the
  // duplicate. The file is still the broken one from above, so each try would leave its own
  // "Skipping" line.
  LoadConfigFrom({"crane.json", cwd_.File("crane.json")});
  int skips = 0;
  // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0 to
  // the count.
  for (const auto& l : log2.Lines()) skips += l.rfind("[Config] Skipping", 0) == 0;
  EXPECT_EQ(skips, 1);
}

TEST_F(ConfigTest, BadValueFailsTheFileButKeepsItsOtherKeys) {
  LogCapture log;
  // Only modbus_poll_ms is wrong. It keeps its default 200, while hub_line_no 7 and load_margin_mm
  // 60 after it still count, so decoding must go on past a bad key.
  Config c = LoadText(R"({"modbus_addr": "127.0.0.1:1502", "modbus_poll_ms": "fast",
    "hub_line_no": 7, "load_margin_mm": 60})");
  EXPECT_EQ(c.ModbusAddr, "127.0.0.1:1502");
  EXPECT_EQ(c.HubLineNo, 7u);
  EXPECT_EQ(c.ModbusPollMs, 200);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Config] Skipping crane.json: cannot decode \"modbus_poll_ms\": want an integer, got "
            "string");
  // The default path shows the values in force, those of the failed file included.
  EXPECT_EQ(lines[1].rfind("[Config] Using default configuration (Modbus: 127.0.0.1:1502,", 0), 0u);
  EXPECT_NE(lines[1].find("LoadMargin: 60.0 mm"), std::string::npos);
  // The count raise is not made on the default path.
  EXPECT_EQ(LoadText(R"({"limits_reg_count": 12, "debug": 1})").LimitsRegCount, 12);
}

// Calls DecodeConfig directly. An empty return text means success, and the check runs after a
// refusal too, to show that the field kept its default: poll 100.5 leaves 200 and frequency 40000
// leaves 25.
TEST_F(ConfigTest, DecodeRules) {
  struct Case {
    const char* json;
    bool ok;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"MODBUS_ADDR": "127.0.0.5:1502", "Hub_Line_No": 9})", true,
       [](const Config& c) {
         // The keys were written as MODBUS_ADDR and Hub_Line_No, so key names match without regard
         // to case.
         EXPECT_EQ(c.ModbusAddr, "127.0.0.5:1502");
         EXPECT_EQ(c.HubLineNo, 9u);
       }},
      {R"({"modbus_unit_id": 300})", false, [](const Config& c) { EXPECT_EQ(c.ModbusUnitID, 1); }},
      {R"({"load_trigger_reg": -1})", false,
       [](const Config& c) { EXPECT_EQ(c.LoadTriggerReg, 1223); }},
      {R"({"modbus_poll_ms": 100.5})", false,
       [](const Config& c) { EXPECT_EQ(c.ModbusPollMs, 200); }},
      {R"({"default_freq": 40000})", false, [](const Config& c) { EXPECT_EQ(c.DefaultFreq, 25); }},
      {R"({"debug": "yes"})", false, [](const Config&) {}},
      {R"({"debug": true, "unknown_key": [1, 2]})", true,
       [](const Config& c) { EXPECT_TRUE(c.Debug); }},
      {R"({"ref_z_mm": null, "modbus_addr": null})", true,
       [](const Config& c) {
         // A null counts as if the key were not there: the optional stays empty and the address
         // keeps its default, with no problem reported.
         EXPECT_FALSE(c.RefZMm.has_value());
         EXPECT_EQ(c.ModbusAddr, "127.0.0.1:502");
       }},
      {R"({"load_axis_timeout_sec": 0})", true,
       [](const Config& c) { EXPECT_EQ(c.LoadAxisTimeoutSec, 0); }},
      {R"([1, 2])", false, [](const Config&) {}},
      {"null", true, [](const Config&) {}},
  };
  for (const auto& tc : cases) {
    // DecodeConfig writes into the Config it is given, so each case needs a fresh one or values of
    // an earlier case would show through.
    Config c = DefaultConfig();
    std::string problem = DecodeConfig(tc.json, c);
    EXPECT_EQ(problem.empty(), tc.ok) << tc.json << ": " << problem;
    tc.check(c);
  }
}

// Runs the whole load to pin the rules that combine or correct keys. A limits_reg_count of 12 is
// raised to 53 with start 1000 but stays 12 with start 1002, and 0 stays 0. A rope_length_mm of 4
// is read as metres and gives 4000, while 12 stays 12 mm. A load timeout of 50 is lifted to the
// axis timeout of 120.
TEST_F(ConfigTest, PostLoadDerivations) {
  struct Case {
    const char* json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"limits_start_addr": 1000, "limits_reg_count": 12})",
       [](const Config& c) { EXPECT_EQ(c.LimitsRegCount, 53); }},
      {R"({"limits_start_addr": 1002, "limits_reg_count": 12})",
       [](const Config& c) { EXPECT_EQ(c.LimitsRegCount, 12); }},
      {R"({"limits_reg_count": 0})", [](const Config& c) { EXPECT_EQ(c.LimitsRegCount, 0); }},
      {R"({"rope_length": 2.5})", [](const Config& c) { EXPECT_EQ(c.RopeLengthMm, 2500.0); }},
      {R"({"rope_length_mm": 4})", [](const Config& c) { EXPECT_EQ(c.RopeLengthMm, 4000.0); }},
      {R"({"rope_length_mm": 12})", [](const Config& c) { EXPECT_EQ(c.RopeLengthMm, 12.0); }},
      {R"({"rope_length_mm": 0})", [](const Config& c) { EXPECT_EQ(c.RopeLengthMm, 300.0); }},
      {R"({"rope_length_mm": 500, "rope_length": 0})",
       [](const Config& c) { EXPECT_EQ(c.RopeLengthMm, 300.0); }},
      {R"({"load_dir": 0, "load_alignment": "positive"})",
       [](const Config& c) {
         // An explicit load_dir beats load_alignment: 0 means negative even though the file also
         // says "positive".
         EXPECT_EQ(c.LoadAlignment, "negative");
         EXPECT_EQ(GetLoadAlignment(), kAlignNegative);
         EXPECT_EQ(GetInternalLoadDir(), 0);
       }},
      {R"({"load_dir": 3})",
       [](const Config& c) {
         // load_dir 3 ends as positive, and the cached direction is brought down to 1.
         EXPECT_EQ(c.LoadAlignment, "positive");
         EXPECT_EQ(GetInternalLoadDir(), 1);
       }},
      {R"({"load_alignment": "", "cargo_alignment": "center"})",
       [](const Config&) { EXPECT_EQ(GetLoadAlignment(), kAlignCenter); }},
      {R"({"plan_alignment": "sideways"})",
       [](const Config& c) {
         // The Config keeps the unknown word as written; only the getter falls back to negative.
         EXPECT_EQ(c.PlanAlignment, "sideways");
         EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
       }},
      {R"({"ref_z_mm": -750})", [](const Config& c) { EXPECT_EQ(c.DefaultRefZMm, -750.0); }},
      {R"({"ref_z_mm": null, "default_ref_z_mm": -900})",
       [](const Config& c) { EXPECT_EQ(c.DefaultRefZMm, -900.0); }},
      {R"({"load_timeout_sec": 0})", [](const Config& c) { EXPECT_EQ(c.LoadTimeoutSec, 0); }},
      {R"({"load_timeout_sec": 50, "load_axis_timeout_sec": 120})",
       [](const Config& c) { EXPECT_EQ(c.LoadTimeoutSec, 120); }},
      {R"({"load_axis_timeout_sec": 0})",
       [](const Config& c) { EXPECT_EQ(c.LoadTimeoutSec, 3600); }},
      {R"({"soft_limit_margin_mm": -5})",
       [](const Config& c) { EXPECT_EQ(c.SoftLimitMarginMm, -5.0); }},
  };
  for (const auto& tc : cases) {
    // Adds the JSON text to any failure reported inside the check, which does not know its own
    // case.
    SCOPED_TRACE(tc.json);
    tc.check(LoadText(tc.json));
  }
}

TEST_F(ConfigTest, RefFileGoesToTheReferenceStore) {
  // Static, so the lambda can write to it without a capture; cleared at once because it keeps its
  // value if the test is run again in the same process.
  static std::string got;
  got.clear();
  SetReferencePathSetter([](const std::string& p) { got = p; });
  LoadText(R"({"ref_file": "/data/ref.json"})");
  EXPECT_EQ(got, "/data/ref.json");
  // Cleared first, so the path of the load above cannot be taken for the result of this one.
  got.clear();
  LoadText(R"({"ref_file": ""})");
  EXPECT_EQ(got, "");
  // The setter outlasts the fixture, so it is removed to keep later loads from writing to got.
  SetReferencePathSetter(nullptr);
}

}  // namespace
}  // namespace crane
