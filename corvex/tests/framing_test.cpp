#include "corvex/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvex {
namespace {

class FramerTest : public ::testing::Test {
 protected:
  // One read of `data` (at most kReadSize bytes).
  void Read(const std::string& data) {
    ASSERT_LE(data.size(), kReadSize);
    auto buf = LineFramer::NewReadBuffer();
    memcpy(buf.get(), data.data(), data.size());
    auto out = framer_.Push(std::move(buf), data.size());
    if (out.chunk) chunks_.emplace_back(out.chunk->view());
    if (out.error) errors_.emplace_back(out.error);
  }
  // `n` bytes of 'x' spread over full-size reads, the last one ending with `end`.
  void ReadLong(size_t n, const std::string& end = "") {
    std::string all(n, 'x');
    all += end;
    for (size_t off = 0; off < all.size(); off += kReadSize) Read(all.substr(off, kReadSize));
  }

  LineFramer framer_;
  std::vector<std::string> chunks_, errors_;
};

TEST_F(FramerTest, ChunkIsEverythingOneReadCompletes) {
  Read("a1\nb2\n");
  Read("hel");
  Read("lo\nwor");
  Read("ld\n");
  EXPECT_EQ(chunks_, (std::vector<std::string>{"a1\nb2\n", "hello\n", "world\n"}));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(framer_.pending(), 0u);
}

TEST_F(FramerTest, CrLfAndBinaryBytesPassUnchanged) {
  std::string bin("00000400 \x01\x00\xff\r\n", 14);
  Read(bin);
  ASSERT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(chunks_[0], bin);
}

TEST_F(FramerTest, SixtyFourKibWithLfIsOneChunk) {
  ReadLong(kMaxLine - 1, "\n");
  ASSERT_EQ(chunks_.size(), 1u);
  EXPECT_EQ(chunks_[0].size(), kMaxLine);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FramerTest, TooLongLinesAreDroppedWithTheirTextAndFramingGoesOn) {
  struct Case {
    const char* name;
    size_t pending;    // bytes sent without LF first
    std::string last;  // then this read
    const char* error;
    std::string next_chunk;  // what the read after the error yields
  } cases[] = {
      // pending + a read ending in LF exceeds the limit
      {"aaa", kMaxLine - 10, std::string(10, 'y') + "\n", kTooLongAfterPending, "ok\n"},
      // the limit reached without any LF
      {"bbb", kMaxLine - 10, std::string(10, 'y'), kTooLongWithoutLf, "ok\n"},
      // the read's last LF lies past the limit: its tail goes too
      {"ccc", kMaxLine - 10, std::string(10, 'y') + "\ntail", kTooLongBeforeLf, "ok\n"},
  };
  for (const auto& c : cases) {
    framer_ = LineFramer();
    chunks_.clear();
    errors_.clear();
    ReadLong(c.pending);
    Read(c.last);
    Read("ok\n");
    EXPECT_EQ(errors_, std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(chunks_, std::vector<std::string>{c.next_chunk}) << c.name;
  }
}

TEST_F(FramerTest, RemainderOfADroppedLineStartsANewLine) {
  ReadLong(kMaxLine + 100, "\nnext\n");
  EXPECT_EQ(errors_, std::vector<std::string>{kTooLongWithoutLf});
  EXPECT_EQ(chunks_, std::vector<std::string>{std::string(100, 'x') + "\nnext\n"});
}

// Reading straight behind the pending bytes must frame exactly like
// copying each read: same chunks, same errors, same pending count.
TEST(FramerInPlace, FramesExactlyLikeCopiedReads) {
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(seed >> 33);
  };
  for (int round = 0; round < 40; ++round) {
    // Lines of mixed lengths, some beyond the limit, some without an end.
    std::string stream;
    while (stream.size() < 6 * kMaxLine) {
      size_t kind = next() % 8;
      size_t len = kind == 0 ? kMaxLine + next() % 5000 : kind < 3 ? next() % 40000 : next() % 5000;
      stream.append(len, static_cast<char>('a' + next() % 26));
      stream.push_back('\n');
    }
    LineFramer copied, in_place;
    std::vector<std::string> want;
    std::vector<Chunk> got;  // kept, so that a later read overwriting one shows
    for (size_t off = 0; off < stream.size();) {
      size_t n = std::min(stream.size() - off, 1 + next() % kReadSize);
      if (round % 4 == 0) n = std::min(stream.size() - off, kReadSize);  // full reads
      auto buf = LineFramer::NewReadBuffer();
      memcpy(buf.get(), stream.data() + off, n);
      auto a = copied.Push(std::move(buf), n);
      memcpy(in_place.ReadTarget(), stream.data() + off, n);
      auto b = in_place.Commit(n);
      ASSERT_EQ(a.chunk.has_value(), b.chunk.has_value()) << round << " at " << off;
      if (a.chunk) {
        want.emplace_back(a.chunk->view());
        got.push_back(*b.chunk);
      }
      ASSERT_EQ(a.error, b.error) << round << " at " << off;
      ASSERT_EQ(copied.pending(), in_place.pending()) << round << " at " << off;
      off += n;
    }
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(want[i], got[i].view()) << round << " #" << i;
  }
}

}  // namespace
}  // namespace corvex
