#include "libcommon/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace common {
namespace {

TEST(PathsTest, HomeDataAndTempFollowTheEnvironment) {
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/x/home", 1);
  EXPECT_EQ(HomeDir(), "/x/home");
  EXPECT_EQ(DataDir(), "/x/home/crane.data");
  unsetenv("HOME");
  EXPECT_FALSE(HomeDir().empty());  // from the password database
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);

  setenv("TMPDIR", "/x/tmp", 1);
  EXPECT_EQ(TempDir(), "/x/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST(PathsTest, ExecutableAndJoin) {
  EXPECT_EQ(ProgramName(), "common_tests");
  EXPECT_TRUE(FileExists(ExecutableDir() + "/common_tests"));
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(JoinPath("a", "/b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace common
