/*
 * These tests drive the process-wide logger through its sink, its clock setting and its batched
 * writer, and judge it by the lines that come out. Since Logger::Get() is shared, the sink tests
 * put a null sink back before they end. The writer tests point descriptor 2 at a temporary file,
 * log through Logf and then read that file back. The exit test does its logging in a child
 * process, so its settings don't reach the other tests.
 */
#include "libcommon/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"

namespace common {
namespace {

TEST(LoggerTest, StampedLinesGoToTheSink) {
  std::vector<std::string> lines;
  Logger::Get().SetSink([&](const std::string& l) { lines.push_back(l); });
  Logf("[Main] started %d", 3);
  Logger::Get().SetClock(LogClock::kSeconds);
  Logf("hub up\n");
  Logf("chunk\n\n");
  Logger::Get().SetClock(LogClock::kMicroseconds);
  // The sink holds a reference to the local vector, so it must go before the test returns; doing
  // it ahead of the assertions covers an early return too.
  Logger::Get().SetSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  // Only the last line feed ends the line; the one before it is kept.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), " chunk\n");
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[Main\] started 3)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hub up)")))
      << lines[1];
}

TEST(LoggerTest, ThrowingSinkFallsBackToStderr) {
  // The test passes if the exception doesn't escape Logf; the text on standard error isn't
  // checked.
  Logger::Get().SetSink([](const std::string&) { throw std::runtime_error("boom"); });
  Logf("still logged");
  Logger::Get().SetSink(nullptr);
  SUCCEED();
}

// Points standard error at a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // Text still buffered belongs to the old target, so it is pushed out before the descriptor
    // changes.
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    fflush(stderr);
    // The saved copy goes back over descriptor 2, which also closes the file there.
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Many threads against a buffer that fills again and again: every line
// arrives whole, stamped, once, and in each thread's order; Flush returns
// only once what was logged before it is in the file.
TEST(LoggerTest, BatchedWriterKeepsEveryLineInOrder) {
  testing::TempDir dir;
  const std::string path = dir.File("stderr.log");
  constexpr int kThreads = 4, kLines = 5000;
  {
    StderrToFile redirect(path);
    ASSERT_TRUE(Logger::Get().StartBatchedWriter(4096));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // The padding cycles through 0 to 96 characters, so lines of many lengths meet the end of
        // the 4096-byte buffer.
        for (int i = 0; i < kLines; ++i) Logf("t%d line %d %s", t, i, std::string(i % 97, 'x').c_str());
      });
    }
    for (auto& th : threads) th.join();
    Logf("last before flush");
    Logger::Get().Flush();
    const auto flushed = ReadLines(path);
    ASSERT_FALSE(flushed.empty());
    EXPECT_NE(flushed.back().find("last before flush"), std::string::npos) << flushed.back();
    Logf("after flush");
    Logger::Get().StopBatchedWriter();
    Logf("direct again");
  }
  const auto lines = ReadLines(path);
  // 4 * 5000 thread lines plus the three logged by the main thread make 20003.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 3));
  std::map<int, int> next;
  const std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} t(\d) line (\d+) (x*))");
  // The last three lines are the main thread's and don't fit the pattern.
  for (size_t i = 0; i < lines.size() - 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    const int t = std::stoi(m[1]), n = std::stoi(m[2]);
    // A missing thread starts at 0 in the map, so a lost, repeated or swapped line breaks the
    // count at once.
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order at " << lines[i];
    ASSERT_EQ(m[3].length(), static_cast<size_t>(n % 97));
    next[t] = n + 1;
  }
  EXPECT_NE(lines[lines.size() - 2].find("after flush"), std::string::npos);
  EXPECT_NE(lines.back().find("direct again"), std::string::npos);
}

// A program that ends with lines still buffered has them on disk at exit.
TEST(LoggerDeathTest, BatchedLinesAreWrittenAtExit) {
  testing::TempDir dir;
  const std::string path = dir.File("exit.log");
  // std::exit runs no destructors of locals, so in the child the redirection stays in force and
  // the directory isn't removed before the parent reads it.
  EXPECT_EXIT(
      {
        StderrToFile redirect(path);
        Logger::Get().SetClock(LogClock::kSeconds);
        Logger::Get().StartBatchedWriter();
        for (int i = 0; i < 1000; ++i) Logf("line %d", i);
        Logf("Bye");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Bye)")))
      << lines.back();
}

}  // namespace
}  // namespace common
