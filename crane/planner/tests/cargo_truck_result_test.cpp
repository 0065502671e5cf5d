// The truck result record as JSON.
#include <gtest/gtest.h>

#include <string>

#include "crane/planner/json_fields.h"
#include "crane/planner/json_time.h"
#include "crane/planner/truck_result.h"
#include "libcommon/json_file.h"

namespace crane {
namespace {

TEST(TruckResultJsonTest, HeadAndEndKeysOnlyWhenSet) {
  TruckResult t;
  t.Valid = true;
  t.Length = 12000.5;
  t.CraneXRaw = -123456;
  // The last corner of the last corner array is set, so the search below can include the closing
  // bracket.
  t.CornersTop[3] = {1, 2.5, -3};
  const std::string compact = common::DumpJson(TruckResultToJson(t), -1);
  for (const char* key :
       {"head_dir", "neg_end_height", "pos_end_height", "neg_cab_points", "pos_cab_points"}) {
    EXPECT_EQ(compact.find(key), std::string::npos) << key;
  }
  // rfind from position 0 can match only at the very start, so this pins the key order as well as
  // whole numbers written without a decimal part.
  EXPECT_EQ(compact.rfind("{\"valid\":true,\"length\":12000.5,\"width\":0,\"fence_height\":0,", 0),
            0u);
  EXPECT_NE(compact.find("\"crane_x_raw\":-123456,"), std::string::npos);
  EXPECT_NE(compact.find("{\"x\":1,\"y\":2.5,\"z\":-3}]"), std::string::npos);
  // An unset time is still written, as year 1, and is the last key.
  EXPECT_NE(compact.find("\"timestamp\":\"0001-01-01T00:00:00Z\"}"), std::string::npos);

  t.HeadDir = "+X";
  t.NegEndHeight = 2100.5;
  // Five billion does not fit in 32 bits, so the count must pass through as a 64-bit integer.
  t.PosCabPoints = 5000000000LL;
  t.Timestamp = *ParseRfc3339("2026-12-21T10:46:23.25+01:00");
  auto back = TruckResultFromJson(TruckResultToJson(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

TEST(TruckResultJsonTest, MissingKeysStayZeroAndWrongTypesFail) {
  auto t =
      TruckResultFromJson(*ParseJsonText(R"({"valid":true,"yaw_deg":90,"corners_top":[{"x":5}]})"));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Valid);
  EXPECT_EQ(t->YawDeg, 90);
  EXPECT_EQ(t->CornersTop[0].X, 5);
  EXPECT_EQ(t->Length, 0);
  EXPECT_TRUE(t->Timestamp.IsZero());

  // The value is one above the largest int32; it must fail and name its key, not wrap to a
  // negative number.
  auto bad = TruckResultFromJson(*ParseJsonText(R"({"crane_x_raw":2147483648})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot read 2147483648 as crane_x_raw: want 32-bit integer");
}

}  // namespace
}  // namespace crane
