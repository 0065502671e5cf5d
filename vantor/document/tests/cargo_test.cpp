// Cargo and loading-plan intake: payloads, saved files, argument parsers.
#include "vantor/document/cargo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "libcommon/base64.h"
#include "libcommon/paths.h"
#include "libcommon/testing/test_support.h"

namespace vantor {
namespace {

// The second cylinder leaves out x, y and z and the first leaves out local_u, so partial records
// are covered. Truck_Length has capitals to exercise key matching, and the timestamp carries a
// fraction and a zone offset.
const char kCargo[] = R"({
  "valid": true, "diameter": 1200, "height": 1500.5, "count": 2, "layers": 1,
  "layer1_cnt": 2, "layer2_cnt": 0, "fence_gap": 50, "Truck_Length": 9000,
  "truck_center_vantor": [1, 2, 3], "timestamp": "2024-05-06T07:08:09.5+08:00",
  "cylinders": [{"index": 1, "layer": 1, "x": 10.5, "y": -200, "z": 3},
                {"index": 2, "layer": 1, "local_u": 7}],
  "loading_plan": {"valid": true, "total_steps": 1,
                   "steps": [{"step_number": 1, "shape": "口字形", "cylinder_indices": [1, 2],
                              "cylinders": [{"slot_desc": "x"}], "description": "d"}]}
})";

TEST(ParseCargoChatPayload, DecodesTheRecord) {
  auto plan = ParseCargoChatPayload(common::Base64Encode(kCargo));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Valid);
  EXPECT_EQ(plan->Diameter, 1200);
  EXPECT_EQ(plan->Height, 1500.5);
  EXPECT_EQ(plan->TruckLength, 9000);  // keys match ignoring case
  EXPECT_EQ(plan->TruckCenterVantor[2], 3);
  // ASSERT and not EXPECT, because the next lines index into the list.
  ASSERT_EQ(plan->Cylinders.size(), 2u);
  EXPECT_EQ(plan->Cylinders[0].X, 10.5);
  EXPECT_EQ(plan->Cylinders[1].LocalU, 7);
  ASSERT_TRUE(plan->LoadingPlan);
  EXPECT_EQ(plan->LoadingPlan->Steps[0].Shape, "口字形");
  EXPECT_EQ(plan->LoadingPlan->Steps[0].CylinderIndices, (std::vector<int>{1, 2}));
  // Round trip through the scene program's own JSON keeps every field read.
  auto again = ParseCargoChatPayload(common::Base64Encode(CargoPlanToVantorJson(*plan).dump()));
  // The two plans are compared through their JSON, so the check covers what the encoder writes,
  // nested plan included.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(CargoPlanToVantorJson(*again), CargoPlanToVantorJson(*plan));
  const auto j = CargoPlanToVantorJson(*plan);
  // Keys absent from the input stay absent from the output. The step's own "description" must not
  // show up at the top level.
  EXPECT_FALSE(j.contains("layer2_double_rows"));
  EXPECT_FALSE(j.contains("description"));
  // A whole number is written without a decimal part, "1200" and not "1200.0".
  EXPECT_EQ(j["diameter"].dump(), "1200");
}

TEST(ParsePayload, Errors) {
  struct Case {
    const char* payload;
    const char* prefix;
  };
  // These strings are named because the cases keep only their c_str() pointers, which must stay
  // valid through the loop.
  const std::string arr = common::Base64Encode("[1,2]");
  const std::string badType = common::Base64Encode(R"({"valid": "yes"})");
  // A fraction in an integer field is an error; 1.5 is not cut to 1.
  const std::string badInt = common::Base64Encode(R"({"total_steps": 1.5})");
  const std::string badTime = common::Base64Encode(R"({"timestamp": "yesterday"})");
  const Case cases[] = {
      {"eyJ2YWxpZCI6dHJ1ZX0", "base64 decode error: "},   // no padding
      {"eyJ2YWxpZCI6dHJ1ZX0*", "base64 decode error: "},  // outside the alphabet
      {arr.c_str(), "json unmarshal error: "},
      {badType.c_str(), "json unmarshal error: "},
      {badInt.c_str(), "json unmarshal error: "},
      {badTime.c_str(), "json unmarshal error: "},
      {"", "json unmarshal error: "},
  };
  for (const Case& c : cases) {
    auto r = ParsePlanChatPayload(c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    // rfind from position 0 is a prefix test, so the detail after the prefix is free to change.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
  // Only "valid": false parses to an invalid plan; the caller decides.
  auto inv = ParseCargoChatPayload(common::Base64Encode(R"({"valid": false})"));
  ASSERT_TRUE(inv.ok());
  EXPECT_FALSE(inv->Valid);
  // A null document or list element decodes to the empty record.
  auto null = ParseCargoChatPayload(common::Base64Encode(R"(null)"));
  ASSERT_TRUE(null.ok()) << null.error().Message();
  EXPECT_FALSE(null->Valid);
  auto nullStep = ParsePlanChatPayload(common::Base64Encode(R"({"steps": [null, {"layer": 2}]})"));
  ASSERT_TRUE(nullStep.ok()) << nullStep.error().Message();
  // The null step keeps its place in the list, so the step with layer 2 stays at index 1.
  ASSERT_EQ(nullStep->Steps.size(), 2u);
  EXPECT_EQ(nullStep->Steps[1].Layer, 2);
}

TEST(ParseKVParams, LowerKeysLastWins) {
  // "Step=3" and "step=4" fold to one key and the later value stays. "flag" has no equals sign and
  // is dropped, while "a=b=c" is split at the first one only.
  auto m = ParseKVParams({"Step=3", "BAGS=2", "flag", "a=b=c", "step=4"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"step", "4"}, {"bags", "2"}, {"a", "b=c"}}));
  EXPECT_TRUE(ParseKVParams({}).empty());
}

TEST(ParseIntList, SkipsWhatDoesNotParse) {
  // Blanks around a number and a leading plus are accepted; "x" and the empty items are skipped
  // without ending the list.
  EXPECT_EQ(ParseIntList("1,  2,x, +3 ,,-4"), (std::vector<int64_t>{1, 2, 3, -4}));
  EXPECT_TRUE(ParseIntList("").empty());
  EXPECT_TRUE(ParseIntList("0x10").empty());
  // The lowest 64-bit value fits, but 9223372036854775808 is one above the highest and is skipped,
  // not clamped. Leading zeros do not mean octal.
  EXPECT_EQ(ParseIntList("-9223372036854775808,9223372036854775808,007"),
            (std::vector<int64_t>{INT64_MIN, 7}));
}

// Moves each test into its own working directory beside a separate home, because the search for
// saved plans looks in both.
class SavedPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(cwd_.path());
  }
  // Runs before the members are destroyed, so the process has already left the folder of cwd_ by
  // then.
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
  }
  void put(const std::string& folder, const std::string& name, const std::string& text) {
    // A failed ASSERT here returns from put only; the calling test is marked failed but goes on.
    ASSERT_TRUE(common::MakeDirs(home_.File(folder)).ok());
    home_.Write(folder + "/" + name, text);
  }
  common::testing::ScopedHome home_;
  common::testing::TempDir cwd_;
  std::filesystem::path oldCwd_;
};

TEST_F(SavedPlans, SearchOrderSkipsUnusableFiles) {
  EXPECT_EQ(LoadSavedCargoPlan(), nullptr);
  // This plan has a cylinder but is marked invalid, so its index 1 must not be the one returned.
  put("crane.date", "cargo.json", R"({"valid": false, "cylinders": [{"index": 1}]})");
  put("crane.data", "cargo.json", R"({"valid": true, "count": 1, "cylinders": [{"index": 9}]})");
  auto p = LoadSavedCargoPlan();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Cylinders[0].Index, 9);

  // A valid plan without cylinders counts as missing; the working
  // directory comes next.
  put("crane.data", "cargo.json", R"({"valid": true, "cylinders": []})");
  cwd_.Write("cargo.json", R"({"valid": true, "cylinders": [{"index": 5}]})");
  p = LoadSavedCargoPlan();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Cylinders[0].Index, 5);

  // A file that is not JSON is passed over like a missing one, and the search goes on to the
  // working directory.
  put("crane.data", "loading_plan.json", "not json");
  cwd_.Write("loading_plan.json", R"({"valid": true, "steps": [{"step_number": 1}]})");
  auto lp = LoadSavedLoadingPlan();
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->Steps.size(), 1u);
}

TEST_F(SavedPlans, WithoutHomeTheSearchStartsInTheWorkingDirectory) {
  setenv("HOME", "", 1);
  auto c = SavedPlanCandidates("cargo.json");
  // An empty HOME does not ensure an empty HomeDir, so the expected list depends on the machine.
  // With a home known, two candidates come before the working directory's file, which puts it at
  // index 2.
  if (common::HomeDir().empty()) {
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], "cargo.json");
  } else {
    // The password database still knows a home folder.
    EXPECT_EQ(c[2], "cargo.json");
  }
}

}  // namespace
}  // namespace vantor
