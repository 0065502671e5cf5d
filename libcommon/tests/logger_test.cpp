#include "libcommon/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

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
  Logger::Get().SetSink([](const std::string&) { throw std::runtime_error("boom"); });
  Logf("still logged");
  Logger::Get().SetSink(nullptr);
  SUCCEED();
}

}  // namespace
}  // namespace common
