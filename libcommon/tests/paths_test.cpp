/*
 * Checks the directory lookups against changed environment variables, each change confined to its
 * own block, and then the executable's location and the joining rules.
 */
#include "libcommon/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "libcommon/testing/test_support.h"

namespace common {
namespace {

TEST(PathsTest, HomeDataAndTempFollowTheEnvironment) {
  using testing::ScopedEnv;
  {
    ScopedEnv home("HOME", "/x/home");
    EXPECT_EQ(HomeDir(), "/x/home");
    EXPECT_EQ(DataDir(), "/x/home/crane.data");
  }
  {
    // nullopt stands for an unset variable, which is a different case from an empty one.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(HomeDir().empty());  // from the password database
  }
  {
    ScopedEnv tmp("TMPDIR", "/x/tmp");
    EXPECT_EQ(TempDir(), "/x/tmp");
  }
  {
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TempDir(), "/tmp");
  }
}

TEST(PathsTest, ExecutableAndJoin) {
  EXPECT_EQ(ProgramName(), "common_tests");
  EXPECT_TRUE(FileExists(ExecutableDir() + "/common_tests"));
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  // An absolute second part replaces the first instead of being appended.
  EXPECT_EQ(JoinPath("a", "/b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace common
