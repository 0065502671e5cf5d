// The truck result record as JSON, and the time stamps of crane's files.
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
  t.CornersTop[3] = {1, 2.5, -3};
  const std::string compact = common::DumpJson(TruckResultToJson(t), -1);
  for (const char* key :
       {"head_dir", "neg_end_height", "pos_end_height", "neg_cab_points", "pos_cab_points"}) {
    EXPECT_EQ(compact.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(compact.rfind("{\"valid\":true,\"length\":12000.5,\"width\":0,\"fence_height\":0,", 0),
            0u);
  EXPECT_NE(compact.find("\"crane_x_raw\":-123456,"), std::string::npos);
  EXPECT_NE(compact.find("{\"x\":1,\"y\":2.5,\"z\":-3}]"), std::string::npos);
  EXPECT_NE(compact.find("\"timestamp\":\"0001-01-01T00:00:00Z\"}"), std::string::npos);

  t.HeadDir = "+X";
  t.NegEndHeight = 2100.5;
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

  auto bad = TruckResultFromJson(*ParseJsonText(R"({"crane_x_raw":2147483648})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot read 2147483648 as crane_x_raw: want 32-bit integer");
}

TEST(WallTimeTest, Rfc3339Forms) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2025-03-14T09:26:53.589793238+08:00", "2025-03-14T09:26:53.589793238+08:00"},
      {"2024-02-29T23:59:59.500-05:30", "2024-02-29T23:59:59.5-05:30"},
      {"1969-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.000000001Z"},
      {"2024-12-31T23:59:59+00:00", "2024-12-31T23:59:59Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-01-01 00:00:00Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-01-01T00:00:00.1234567891Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T00:00:00Zjunk", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRfc3339(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(t.ok());
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(FormatRfc3339(*t), c.written);
  }
  EXPECT_EQ(ParseRfc3339("1970-01-01T01:00:00+01:00")->unix_seconds, 0);
  const WallTime now = WallTime::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(*ParseRfc3339(FormatRfc3339(now)), now);
}

}  // namespace
}  // namespace crane
