/*
 * Table-like checks of the ASCII helpers and of the escaping of text meant for display, with
 * stress on bytes outside ASCII.
 */
#include "libcommon/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TextTest, ToLowerAsciiLeavesNonAsciiAlone) {
  EXPECT_EQ(ToLowerAscii("MiXeD 12 ÄÖ"), "mixed 12 ÄÖ");
}

TEST(TextTest, TrimAscii) {
  EXPECT_EQ(TrimAscii(" \t\r\n\v\fa b \n"), "a b");
  EXPECT_EQ(TrimAscii("   "), "");
  EXPECT_EQ(TrimAscii("口字形"), "口字形");
}

// The literal "\xc2\x9b" "2J" is split because a hex escape would swallow the 2. The case with a
// NUL passes its length, or the string would end at "a".
TEST(TextTest, VisibleTextEscapesControlsAndKeepsUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[2J\x1b[r\x1b[H", "\\x1b[2J\\x1b[r\\x1b[H"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"a\tb\r\nc\x7f", "a\\x09b\\x0d\\x0ac\\x7f"},
      {"装车 ok", "装车 ok"},
      {"\xc2\x9b" "2J", "\\u009b2J"},         // C1 CSI in its UTF-8 form
      {"\xff\xc3", "\\xff\\xc3"},              // not UTF-8, cut sequence at the end
      {"\xe0\x80\x80", "\\xe0\\x80\\x80"},     // overlong
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace common
