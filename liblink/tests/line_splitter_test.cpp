/*
 * Feeds chunks to a splitter with a cap of eight bytes and checks the lines delivered, the drops
 * reported and the bytes still held.
 */
#include "liblink/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace liblink {
namespace {

class LineSplitterTest : public ::testing::Test {
 protected:
  void Feed(std::string_view data) {
    splitter_.Feed(
        data, [&](const std::string& l) { lines_.push_back(l); },
        [&](size_t bytes) { drops_.push_back(bytes); });
  }
  LineSplitter splitter_{8};
  std::vector<std::string> lines_;
  std::vector<size_t> drops_;
};

TEST_F(LineSplitterTest, LinesSplitAcrossReadsKeepTheirCr) {
  Feed("ab");
  Feed("c\r\nde\n\nf");
  EXPECT_EQ(lines_, (std::vector<std::string>{"abc\r", "de", ""}));
  // The final "f" has no LF yet and stays held.
  EXPECT_EQ(splitter_.Pending(), 1u);
}

TEST_F(LineSplitterTest, LineAtTheCapPasses) {
  // Eight bytes equal the cap, and only more than the cap is dropped; the LF does not count.
  Feed("12345678\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"12345678"}));
  EXPECT_TRUE(drops_.empty());
}

TEST_F(LineSplitterTest, OverlongLineInOneReadIsDropped) {
  Feed("123456789\nok\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(drops_, (std::vector<size_t>{9}));
}

TEST_F(LineSplitterTest, OverlongLineAcrossReadsIsSkippedToItsLf) {
  Feed("12345");
  Feed("6789");  // crosses the cap: dropped, nothing held
  EXPECT_EQ(splitter_.Pending(), 0u);
  Feed("abcdefghijklmnop");
  Feed("qr\nnext\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"next"}));
  // The drop is reported once, at 5 + 4 = 9 bytes; the later pieces are skipped without another
  // report.
  EXPECT_EQ(drops_.size(), 1u);
}

}  // namespace
}  // namespace liblink
