// vantor's JSON of the records and its lenient reading of crane's.
#include "libcargo/vantor_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libcommon/json_file.h"

namespace cargo {
namespace {

// Checks vantor's writer by exact text and key order, and its reader by what ends up in the
// record. The reader fills a record the caller passes in and returns a status, so the tests can
// look at the fields even after a failure. This helper only turns literals into Json: a literal
// that does not parse fails the test and yields a null value, which the record readers accept as
// an empty record.
Json parse(const char* text) {
  auto j = common::ParseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// Collects the keys in iteration order. The expected lists below are not alphabetical, so they
// hold only while Json keeps keys in the order they were added.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// No fence_gap, layer1_center_gap or layer2_settle appears, and both lists are [] rather than
// null.
TEST(VantorJsonTest, ClearedRecordsWriteEmptyListsAndNoCraneOnlyKeys) {
  EXPECT_EQ(common::DumpJson(CargoPlanToVantorJson(CargoPlan{}), -1),
            "{\"valid\":false,\"diameter\":0,\"height\":0,\"count\":0,\"layers\":0,"
            "\"layer1_cnt\":0,\"layer2_cnt\":0,\"layer1_cols\":0,\"layer1_rows\":0,"
            "\"layer2_cols\":0,\"layer2_rows\":0,\"cylinders\":[],\"truck_length\":0,"
            "\"truck_width\":0,\"truck_fence_h\":0,\"truck_floor_h\":0,\"truck_yaw_deg\":0,"
            "\"truck_center_vantor\":[0,0,0],\"truck_center_crane\":[0,0,0],"
            "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(common::DumpJson(LoadingPlanToVantorJson(LoadingPlan{}), -1),
            "{\"valid\":false,\"diameter\":0,\"height\":0,\"rope_length\":0,"
            "\"total_cylinders\":0,\"total_steps\":0,\"layers\":0,\"layer1_steps\":0,"
            "\"layer2_steps\":0,\"alignment\":\"\",\"steps\":[],"
            "\"timestamp\":\"0001-01-01T00:00:00Z\"}");
}

// Sets the fields that are left out when zero, empty or false, so that their keys appear and their
// places can be checked.
TEST(VantorJsonTest, FullRecordsKeepVantorsKeyOrder) {
  CargoPlan c;
  c.Layer2DoubleRows = 1;
  c.Layer2SingleRows = 2;
  c.Alignment = "居中";
  // The crane-only fields get real values here and in the plan and step below. Their absence from
  // the key lists then shows that the writer drops them, not that they were zero.
  c.FenceGap = 50;
  c.Layer1CenterGap = 100;
  c.Cylinders.resize(1);
  c.Timestamp = "2024-05-06T07:08:09.5+08:00";
  c.Description = "d";
  LoadingPlan& p = c.LoadingPlan.emplace();
  p.Layer2Settle = 200;
  p.Steps.resize(1);
  p.Steps[0].Cylinders.resize(1);
  p.Steps[0].Description = "s";
  p.Steps[0].Grabbed = p.Steps[0].Completed = true;
  p.Description = "p";
  p.CompletedSteps = p.CurrentStep = 1;
  p.Completed = true;
  const Json j = CargoPlanToVantorJson(c);
  // In the cargo record alignment comes near the end, after description, while in the plan it
  // stands before steps.
  EXPECT_EQ(keys(j), (std::vector<std::string>{
                         "valid", "diameter", "height", "count", "layers", "layer1_cnt",
                         "layer2_cnt", "layer1_cols", "layer1_rows", "layer2_cols", "layer2_rows",
                         "layer2_double_rows", "layer2_single_rows", "cylinders", "truck_length",
                         "truck_width", "truck_fence_h", "truck_floor_h", "truck_yaw_deg",
                         "truck_center_vantor", "truck_center_crane", "timestamp", "description",
                         "alignment", "loading_plan"}));
  EXPECT_EQ(j["timestamp"], "2024-05-06T07:08:09.5+08:00");
  EXPECT_EQ(keys(j["loading_plan"]),
            (std::vector<std::string>{"valid", "diameter", "height", "rope_length",
                                      "total_cylinders", "total_steps", "layers", "layer1_steps",
                                      "layer2_steps", "alignment", "steps", "timestamp",
                                      "description", "completed_steps", "current_step",
                                      "completed"}));
  EXPECT_EQ(keys(j["loading_plan"]["steps"][0]),
            (std::vector<std::string>{
                "step_number", "layer", "shape", "orientation", "bag_count", "cylinder_indices",
                "spreader_local_u", "spreader_local_v", "spreader_crane_x", "spreader_crane_y",
                "spreader_crane_z", "spreader_vantor_x", "spreader_vantor_y", "spreader_vantor_z",
                "description", "grabbed", "completed"}));
}

// The input mixes crane-only keys of the wrong type, keys in odd case and repeated keys, and still
// has to read without an error.
TEST(VantorJsonTest, LenientReadingMatchesKeysIgnoringCaseAndSkipsCraneOnlyKeys) {
  // crane-only keys with values of any type, keys in other cases, a later
  // key overriding an earlier one, and a time crane itself would refuse.
  const Json j = parse(R"({
    "VALID": true, "Count": 1, "count": 4, "fence_gap": "wide", "layer1_center_gap": [],
    "timestamp": "2024-02-30T25:00:00.1234567891Z",
    "cylinders": [{"Index": 3, "LOCAL_V": 0.25}, null],
    "loading_plan": {"layer2_settle": "x", "Steps": [{"cylinders": "x", "Cylinder_Indices": [2, null]}]},
    "Loading_Plan": {"valid": true}
  })");
  CargoPlan c;
  ASSERT_TRUE(CargoPlanFromVantorJson(j, &c).ok());
  EXPECT_TRUE(c.Valid);
  // "Count" gave 1 first and "count" then gave 4; both reach the same field, so the later one
  // stays.
  EXPECT_EQ(c.Count, 4);
  EXPECT_EQ(c.FenceGap, 0);
  // Day 30 of February, hour 25 and ten fraction digits pass, because only the shape of the text
  // is checked.
  EXPECT_EQ(c.Timestamp, "2024-02-30T25:00:00.1234567891Z");
  ASSERT_EQ(c.Cylinders.size(), 2u);
  EXPECT_EQ(c.Cylinders[0].Index, 3);
  EXPECT_EQ(c.Cylinders[0].LocalV, 0.25);
  // A null list element still takes its place in the list, as a default record.
  EXPECT_EQ(c.Cylinders[1], CylinderCargo{});
  // The second loading_plan key decodes onto the plan the first one made.
  ASSERT_TRUE(c.LoadingPlan.has_value());
  EXPECT_TRUE(c.LoadingPlan->Valid);
  // This step came from the first plan key. The second one has no steps key and so leaves the list
  // alone.
  ASSERT_EQ(c.LoadingPlan->Steps.size(), 1u);
  // The null element becomes 0 instead of being dropped, so the positions of the others hold.
  EXPECT_EQ(c.LoadingPlan->Steps[0].CylinderIndices, (std::vector<int>{2, 0}));
  EXPECT_TRUE(c.LoadingPlan->Steps[0].Cylinders.empty());
  EXPECT_EQ(c.LoadingPlan->Layer2Settle, 0);

  // The written time is the text as read.
  EXPECT_EQ(CargoPlanToVantorJson(c)["timestamp"], "2024-02-30T25:00:00.1234567891Z");
  // A null plan key drops the plan.
  ASSERT_TRUE(CargoPlanFromVantorJson(parse(R"({"loading_plan": null})"), &c).ok());
  EXPECT_FALSE(c.LoadingPlan.has_value());
}

// Every input also carries a good count of 2, which must arrive despite the error.
TEST(VantorJsonTest, WrongTypesFailButTheOtherKeysTakeEffect) {
  struct Case {
    const char* json;
    const char* error;
  };
  // In the first case the bad key stands before count, in the others after it, so the error
  // neither stops the loop nor undoes earlier fields. Errors inside nested records name the
  // innermost record, as in CylinderCargo.x, without the path that leads there.
  const Case cases[] = {
      {R"({"valid": "yes", "count": 2})",
       "cannot unmarshal string into CargoPlan.valid of type bool"},
      {R"({"count": 2, "layers": 1.5})", "cannot unmarshal number into CargoPlan.layers of type int"},
      {R"({"count": 2, "cylinders": [{"x": "far"}]})",
       "cannot unmarshal string into CylinderCargo.x of type number"},
      {R"({"count": 2, "truck_center_crane": {}})",
       "cannot unmarshal object into CargoPlan.truck_center_crane of type array of 3 numbers"},
      {R"({"count": 2, "timestamp": "yesterday"})",
       "parsing time \"yesterday\" as RFC 3339 date-time in CargoPlan.timestamp"},
      {R"({"count": 2, "loading_plan": {"steps": [{"grabbed": 1}]}})",
       "cannot unmarshal number into LoadingStep.grabbed of type bool"},
      {R"({"count": 2, "loading_plan": []})", "cannot unmarshal array into LoadingPlan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    CargoPlan p;
    auto st = CargoPlanFromVantorJson(parse(c.json), &p);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(p.Count, 2);
  }
  // When the top value is not an object there are no fields to read, so the message names only the
  // record.
  CargoPlan p;
  auto st = CargoPlanFromVantorJson(parse("[1]"), &p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "cannot unmarshal array into CargoPlan");
}

}  // namespace
}  // namespace cargo
