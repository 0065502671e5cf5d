// The time stamps of crane's files: RFC 3339 text with the offset kept.
#include "libcargo/json_time.h"

#include <gtest/gtest.h>

namespace cargo {
namespace {

// Runs each text through ParseRfc3339 and, if it is accepted, through FormatRfc3339. The written
// form may differ from the input: trailing zeros of the fraction go, and +00:00 becomes Z. Ten
// fraction digits, hour 24 and a missing offset are refused.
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
  // 01:00 at one hour ahead of UTC is midnight UTC, so the offset has to be subtracted to reach 0.
  EXPECT_EQ(ParseRfc3339("1970-01-01T01:00:00+01:00")->unix_seconds, 0);
  const WallTime now = WallTime::Now();
  EXPECT_FALSE(now.IsZero());
  // Formatting must lose nothing that equality of two WallTime values looks at.
  EXPECT_EQ(*ParseRfc3339(FormatRfc3339(now)), now);
}

}  // namespace
}  // namespace cargo
