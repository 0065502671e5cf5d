#include "libfunc/console_windows.h"

#include <gtest/gtest.h>

namespace func {
namespace {

TEST(ConsoleWindows, HideShowAndCloseKeepTheStreamsAndReportSuccess) {
  ConsoleClose();
  EXPECT_FALSE(ConsoleAttached());
  EXPECT_TRUE(HideConsole());
  EXPECT_TRUE(HideConsole());  // a second hide binds nothing anew
  EXPECT_TRUE(ConsoleAttached());
  ConsoleClose();
  EXPECT_FALSE(ConsoleAttached());
  EXPECT_TRUE(ShowConsole());  // after close: a console of its own again
  EXPECT_TRUE(ConsoleAttached());
  EXPECT_TRUE(ConsoleOpen());
  ConsoleClose();
}

}  // namespace
}  // namespace func
