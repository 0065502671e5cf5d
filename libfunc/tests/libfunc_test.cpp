/*
 * Checks the name derivation on fixed paths and on the running test binary, then the home
 * directory with HOME set and unset.
 */
#include "libfunc/libfunc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libcommon/testing/test_support.h"

namespace func {
namespace {

TEST(AppNameFromPath, DropsFolderAndLastExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/bin/corvex", "corvex"},
      {"/opt/bin/corvex.exe", "corvex"},
      {"/opt/bin/corvex2.exe", "corvex2"},
      {"/x/a.b.c", "a.b"},
      {"corvex", "corvex"},
      {"/x.d/plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppNameFromPath(c.path), c.want) << c.path;
}

TEST(GetAppName, NamesTheTestExecutable) {
  EXPECT_EQ(GetAppName(), "func_tests");
}

// Each test sets HOME as it needs; the old value comes back after it.
class HomeEnv : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it, so the bodies can call setenv and unsetenv
  // freely.
  common::testing::ScopedEnv home_{"HOME"};
};

TEST_F(HomeEnv, HomeVariableWins) {
  setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(GetHomeDir(), "/somewhere/else");
}

TEST_F(HomeEnv, WithoutHomeThePasswordDatabaseAnswers) {
  unsetenv("HOME");
  struct passwd pw, *res = nullptr;
  // The strings in pw point into this buffer, so it must live until the last comparison.
  char buf[4096];
  ASSERT_EQ(getpwuid_r(getuid(), &pw, buf, sizeof buf, &res), 0);
  // getpwuid_r also returns 0 when no entry exists; only a null result tells that.
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(GetHomeDir(), pw.pw_dir);
}

}  // namespace
}  // namespace func
