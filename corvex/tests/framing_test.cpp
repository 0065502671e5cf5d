#include "corvex/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace corvex {
namespace {

class FramerTest : public ::testing::Test {
 protected:
  // One read of `data` (at most kReadSize bytes); its buffer goes to
  // `*buffer` when asked for.
  void Read(const std::string& data, std::weak_ptr<char[]>* buffer = nullptr) {
    ASSERT_LE(data.size(), kReadSize);
    auto buf = LineFramer::NewReadBuffer();
    memcpy(buf.get(), data.data(), data.size());
    if (buffer) *buffer = buf;
    auto out = framer_.Push(std::move(buf), data.size());
    for (const auto& c : {out.chunk, out.rest}) {
      if (!c) continue;
      chunks_.push_back(c->Text());
      made_.push_back(*c);
    }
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
  std::vector<Chunk> made_;  // the chunks themselves, as the writers get them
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

// A line that is not too long is never dropped for the company it came in:
// pending bytes and a read's lines that would make more than the limit
// together are handed out as the pending line, then the read's further lines.
TEST_F(FramerTest, LinesWithinTheLimitAreKeptWhenPendingAndReadExceedItTogether) {
  const std::string more = std::string(20, 'm') + "\n" + std::string(30, 'n') + "\n";
  struct Case {
    const char* name;
    std::string last;                 // the read after kMaxLine - 40 pending bytes
    std::vector<std::string> chunks;  // what it completes (the pending line 'x' * (kMaxLine - 40) + ...)
    size_t pending;                   // bytes left waiting
  } cases[] = {
      {"read ends in LF", "end\n" + more, {"end\n", more}, 0},
      {"read ends in a tail", "end\n" + more + "tail", {"end\n", more}, 4},
      {"only the pending line", "end\ntail" + std::string(40, 't'), {"end\n"}, 44},
  };
  for (const auto& c : cases) {
    framer_ = LineFramer();
    chunks_.clear();
    errors_.clear();
    ReadLong(kMaxLine - 40);
    Read(c.last);
    EXPECT_TRUE(errors_.empty()) << c.name;
    ASSERT_EQ(chunks_.size(), c.chunks.size()) << c.name;
    EXPECT_EQ(chunks_[0], std::string(kMaxLine - 40, 'x') + c.chunks[0]) << c.name;
    for (size_t i = 1; i < c.chunks.size(); ++i) EXPECT_EQ(chunks_[i], c.chunks[i]) << c.name;
    EXPECT_EQ(framer_.pending(), c.pending) << c.name;
  }
  Read("ok\n");  // the last case's tail waits for its LF like any line
  EXPECT_EQ(chunks_.back(), "tail" + std::string(40, 't') + "ok\n");
}

// A line that straddles two reads is sent from both read buffers as they
// are; only a start too short to hold the chunk's head is copied.
TEST_F(FramerTest, LineAcrossTwoReadsIsSentFromBothReadBuffers) {
  std::string stream = "f00002c8 lead\n";  // puts the line ends off the read boundaries
  std::vector<std::string> lines = {stream};
  for (char fill : {'a', 'b', 'c', 'd'}) {
    std::string l = "f00002c8 " + std::string(kReadSize - 10, fill) + "\n";
    lines.push_back(l);
    stream += l;
  }
  std::vector<std::weak_ptr<char[]>> reads;
  for (size_t off = 0; off < stream.size(); off += kReadSize) {
    Read(stream.substr(off, kReadSize), &reads.emplace_back());
  }
  EXPECT_EQ(chunks_, lines);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(framer_.pending(), 0u);
  for (size_t i = 1; i < made_.size(); ++i) {
    const Chunk& c = made_[i];
    ASSERT_TRUE(c.split()) << i;
    EXPECT_EQ(c.buf.get(), reads[i - 1].lock().get()) << i;
    EXPECT_EQ(c.next.get(), reads[i].lock().get()) << i;
    EXPECT_GE(c.head().size(), kMinSplitHead) << i;
  }
  // A read buffer lives as long as a chunk or the pending start holds it.
  made_.clear();
  for (const auto& r : reads) EXPECT_TRUE(r.expired());

  struct Case {
    size_t start;  // bytes of the line in the first read
    bool split;
  } cases[] = {
      {1, false}, {kMinSplitHead - 1, false}, {kMinSplitHead, true}, {kReadSize - 1, true}};
  for (const auto& c : cases) {
    framer_ = LineFramer();
    chunks_.clear();
    made_.clear();
    const std::string line = std::string(c.start, 's') + "end\n";
    Read(std::string(kReadSize - c.start - 1, 'p') + "\n" + line.substr(0, c.start));
    Read(line.substr(c.start) + "more\n");
    ASSERT_EQ(chunks_.size(), 2u) << c.start;
    EXPECT_EQ(chunks_[1], line + "more\n") << c.start;
    EXPECT_EQ(made_[1].split(), c.split) << c.start;
    char head[64];
    const size_t n = made_[1].CopyHead(head, sizeof head);
    EXPECT_EQ(std::string(head, n), chunks_[1].substr(0, 64)) << c.start;
  }
}

TEST_F(FramerTest, RemainderOfADroppedLineStartsANewLine) {
  ReadLong(kMaxLine + 100, "\nnext\n");
  EXPECT_EQ(errors_, std::vector<std::string>{kTooLongWithoutLf});
  EXPECT_EQ(chunks_, std::vector<std::string>{std::string(100, 'x') + "\nnext\n"});
}

}  // namespace
}  // namespace corvex
