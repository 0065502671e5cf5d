// crane's JSON of the records: the written form of cleared records, crane's
// strict reading and its time stamps.
#include "libcargo/crane_json.h"

#include <gtest/gtest.h>

#include <string>

#include "libcommon/json_file.h"

namespace cargo {
namespace {

// Pins down crane's side of the record JSON in both directions. The first test compares the exact
// text written for empty records, the second reads incomplete and wrongly typed input, and the
// third sends time stamps in, through the record and out again. Reading returns either a record or
// an error, so a refused input yields no partly filled record to look at. The error texts are
// compared word for word, so a change of wording in the reader shows up here.
TEST(CraneJsonTest, ClearedRecordsWriteZerosAndNulls) {
  const std::string cargo = common::DumpJson(CargoPlanToCraneJson(CargoPlan{}), -1);
  EXPECT_EQ(
      cargo,
      "{\"valid\":false,\"diameter\":0,\"height\":0,\"count\":0,\"layers\":0,\"layer1_cnt\":0,"
      "\"layer2_cnt\":0,\"layer1_cols\":0,\"layer1_rows\":0,\"layer2_cols\":0,\"layer2_rows\":0,"
      "\"fence_gap\":0,\"layer1_center_gap\":0,\"cylinders\":null,\"truck_length\":0,"
      "\"truck_width\":0,\"truck_fence_h\":0,\"truck_floor_h\":0,\"truck_yaw_deg\":0,"
      "\"truck_center_vantor\":[0,0,0],\"truck_center_crane\":[0,0,0],"
      "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
  // Here an empty alignment is written as "", while the cargo text above has no alignment key at
  // all. The cargo text also leaves out the description and the plan when they are unset.
  const std::string plan = common::DumpJson(LoadingPlanToCraneJson(LoadingPlan{}), -1);
  EXPECT_EQ(plan,
            "{\"valid\":false,\"diameter\":0,\"height\":0,\"rope_length\":0,\"layer2_settle\":0,"
            "\"total_cylinders\":0,\"total_steps\":0,\"layers\":0,\"layer1_steps\":0,"
            "\"layer2_steps\":0,\"alignment\":\"\",\"steps\":null,"
            "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
}

TEST(CraneJsonTest, MissingKeysReadAsZeroAndBadValuesNameTheField) {
  // The unknown key "extra" is skipped whatever its value, and a missing loading_plan leaves the
  // optional empty rather than holding a zeroed plan.
  auto sparse = CargoPlanFromCraneJson(*ParseJsonText(R"({"valid":true,"count":7,"extra":[1,2]})"));
  ASSERT_TRUE(sparse.ok());
  EXPECT_TRUE(sparse->Valid);
  EXPECT_EQ(sparse->Count, 7);
  EXPECT_EQ(sparse->Diameter, 0);
  EXPECT_FALSE(sparse->LoadingPlan.has_value());

  struct Case {
    const char* json;
    const char* error;
  };
  // A path names the list position of a nested record, as in cylinders[1].local_u, but a bad
  // number inside cylinder_indices is reported under the list's own name. 3000000000 is a whole
  // number but exceeds the int maximum of 2147483647, so it fails in the same words as 1.5.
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
    // The text itself must parse, so that the failure below can come only from reading the record.
    auto j = ParseJsonText(c.json);
    ASSERT_TRUE(j.ok());
    auto got = CargoPlanFromCraneJson(*j);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(CraneJsonTest, TimesAreReadStrictlyAndKeptAsCraneWritesThem) {
  struct Case {
    const char* in;
    const char* kept;     // the record's text; nullptr: refused
    const char* written;  // the file's text
  };
  const Case cases[] = {
      {"2024-12-31T23:59:59+00:00", "2024-12-31T23:59:59Z", "2024-12-31T23:59:59Z"},
      {"2024-02-29T23:59:59.500-05:30", "2024-02-29T23:59:59.5-05:30",
       "2024-02-29T23:59:59.5-05:30"},
      {"0001-01-01T00:00:00Z", "", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000+00:00", "", "0001-01-01T00:00:00Z"},
      // The zero instant seen from another zone keeps its offset.
      {"0000-12-31T19:00:00-05:00", "0000-12-31T19:00:00-05:00", "0000-12-31T19:00:00-05:00"},
      {"2023-02-29T00:00:00Z", nullptr, nullptr},
      {"2024-01-01T00:00:00.1234567891Z", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Json j = Json::object();
    j["timestamp"] = c.in;
    // The same stamp sits in the cargo record and in its nested plan, and the object is also read
    // as a plan by itself, so one case covers three readings.
    j["loading_plan"] = j;
    auto cargo = CargoPlanFromCraneJson(j);
    auto plan = LoadingPlanFromCraneJson(j);
    if (c.kept == nullptr) {
      ASSERT_FALSE(cargo.ok());
      // rfind with position 0 tests for a prefix. The rest of the message depends on the kind of
      // fault and is left open.
      EXPECT_EQ(cargo.error().Message().rfind("read timestamp: parsing time ", 0), 0u)
          << cargo.error().Message();
      ASSERT_FALSE(plan.ok());
      continue;
    }
    ASSERT_TRUE(cargo.ok()) << cargo.error().Message();
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(cargo->Timestamp, c.kept);
    EXPECT_EQ(cargo->LoadingPlan->Timestamp, c.kept);
    EXPECT_EQ(plan->Timestamp, c.kept);
    const Json out = CargoPlanToCraneJson(*cargo);
    EXPECT_EQ(out["timestamp"], c.written);
    EXPECT_EQ(out["loading_plan"]["timestamp"], c.written);
    // Writing and reading again must give an equal record. In the zero-time cases the empty text
    // becomes 0001-01-01T00:00:00Z in the file and then empty again.
    EXPECT_EQ(*CargoPlanFromCraneJson(out), *cargo);
  }
}

}  // namespace
}  // namespace cargo
