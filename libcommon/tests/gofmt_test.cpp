/*
 * Compares the duration, quoting, list and printf helpers with the exact text that Go would print.
 */
#include "libcommon/gofmt.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono;

TEST(GoFormatTest, DurationsPrintLikeGo) {
  // Under a second the largest fitting unit is used; from a second up, zero units below the
  // largest are kept, as in "1h0m0s". Trailing zeros of a fraction go: 2350 ms is "2.35s".
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(850), "850ms"},
      {microseconds(1234567), "1.234567s"},
      {milliseconds(1234), "1.234s"},
      {seconds(45), "45s"},
      {milliseconds(2350), "2.35s"},
      {seconds(90), "1m30s"},
      {seconds(125), "2m5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {milliseconds(-1500), "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(GoFormatTest, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\ncr\r"), "\"tab\\tnl\\ncr\\r\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("靠负方向"), "\"靠负方向\"");  // printable UTF-8 kept
  // The literal is split because "\xffa" would be read as one hex escape.
  EXPECT_EQ(Quote("\xff"
                  "a"),
            "\"\\xffa\"");  // invalid byte escaped
  // The length is given explicitly, as a NUL would otherwise end the string at once.
  EXPECT_EQ(Quote(std::string("\0", 1)), "\"\\x00\"");
}

TEST(GoFormatTest, ListsBoolsAndSprintf) {
  EXPECT_EQ(FormatIntList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(FormatIntList(std::vector<int>{}), "[]");
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
  // The result has 2002 characters, so a long text must not be cut.
  std::string big(2000, 'x');
  EXPECT_EQ(Sprintf("%s-%d", big.c_str(), 7), big + "-7");
}

}  // namespace
}  // namespace common
