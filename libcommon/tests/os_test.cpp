/*
 * Checks what the system layer reports about the running process, and that waiting on several
 * descriptors returns how many are ready.
 */
#include "libcommon/platform/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "libcommon/paths.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(OsTest, AnswersAboutThisProcess) {
  Result<std::string> exe = ExecutableLink();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*exe, ExecutablePath());
  EXPECT_NE(exe->find("common_tests"), std::string::npos) << *exe;
  Result<std::string> host = HostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
  const size_t limit = OpenFileLimit();  // 0: unlimited
  EXPECT_TRUE(limit == 0 || limit > 3) << limit;
}

TEST(OsTest, WaitReadableCountsTheReadyDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  // A failure becomes -1, which can't be mistaken for a count of 0, 1 or 2.
  auto ready = [&](std::chrono::milliseconds timeout) {
    Result<int> n = WaitReadable({p[0], q[0]}, timeout);
    return n.ok() ? *n : -1;
  };
  EXPECT_EQ(ready(0ms), 0);
  ASSERT_EQ(::write(q[1], "x", 1), 1);
  EXPECT_EQ(ready(10s), 1);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  // The byte in the second pipe was never read, so that pipe is still ready and both count.
  EXPECT_EQ(ready(10s), 2);
  for (int fd : {p[0], p[1], q[0], q[1]}) ::close(fd);
}

}  // namespace
}  // namespace common
