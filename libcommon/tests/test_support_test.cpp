/*
 * Tests the test helpers themselves: a child process driven through its pipes, its clean-up on
 * destruction, a free port, and a temporary directory that vanishes with its object.
 */
#include "libcommon/testing/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace common::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, TalksThroughPipesAndReportsExit) {
  // The shell blocks in read until the test writes a line, so "got it" proves that input reached
  // it.
  ChildProcess p("/bin/sh", {.args = {"-c", "echo hello; echo oops >&2; read x; echo got $x; exit 3"}});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.ReadLine(5s), "hello");
  EXPECT_TRUE(p.WaitForErrLine("oops", 5s).has_value());
  ASSERT_TRUE(p.WriteStdin("it\n"));
  EXPECT_EQ(p.WaitForLine("got", 5s), "got it");
  EXPECT_EQ(p.Wait(5s), 3);
  EXPECT_EQ(p.ReadLine(100ms), std::nullopt);  // EOF, no hang
}

TEST(ChildProcessTest, DestructorStopsAStuckChild) {
  int pid;
  {
    ChildProcess p("/bin/sleep", {.args = {"60"}});
    ASSERT_TRUE(p.started());
    pid = p.pid();
  }
  // A zombie would still accept signal 0, so failure here means the child was collected too.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
}

TEST(TestSupportTest, FreePortAndTempDir) {
  int port = FreeTcpPort();
  EXPECT_GT(port, 1024);
  std::string path;
  {
    TempDir d;
    path = d.path();
    d.Write("sub/a.txt", "x");
    EXPECT_EQ(d.Read("sub/a.txt"), "x");
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace common::testing
