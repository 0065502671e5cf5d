// Spawning and stopping real children (/bin/sh stand-ins).
#include "libcommon/platform/process.h"
#include "libcommon/testing/wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace common::platform {
namespace {

using namespace std::chrono_literals;

// Reads until end of file or an error. End of file comes only when every copy of the write end is
// closed, so a child that keeps its output open holds the caller here.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProcessTest, OwnGroupArgsEnvAndStdoutPipe) {
  SpawnOptions o;
  // After -c and the script, the shell takes the next argument as $0. So "one two" arrives as one
  // word, $1 is empty, and the expected line has two spaces before v.
  o.args = {"-c", "echo \"$0 $1 $KIT_VAR $(ps -o pgid= $$ | tr -d ' ') $$\"", "one two"};
  o.env = {{"KIT_VAR", "v"}};
  o.out = Stdio::kPipe;
  auto p = Process::Spawn("/bin/sh", o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::string line = ReadAll((*p)->stdoutFd());
  const std::string pid = std::to_string((*p)->pid());
  // The same number twice means the child's group id equals its pid: it leads its own group.
  EXPECT_EQ(line, "one two  v " + pid + " " + pid + "\n");
  EXPECT_EQ((*p)->Wait(5s), 0);
  EXPECT_FALSE((*p)->Signal(SIGTERM));  // collected: the pid is no longer ours
}

TEST(ProcessTest, StopIsPoliteFirstThenKillsTheGroup) {
  SpawnOptions o;
  // The shell ignores TERM and the sleep inherits that, so only SIGKILL ends either of them. The
  // printed pid lets the test follow the grandchild.
  o.args = {"-c", "trap '' TERM; sleep 30 & echo $!; wait"};
  o.out = Stdio::kPipe;
  auto p = Process::Spawn("/bin/sh", o);
  ASSERT_TRUE(p.ok());
  char buf[32] = {};
  ASSERT_GT(::read((*p)->stdoutFd(), buf, sizeof buf - 1), 0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(buf));
  // The 100 ms of grace run out, and SIGKILL (9) gives 137.
  EXPECT_EQ((*p)->Stop(100ms), 128 + SIGKILL);
  // The grandchild was in the group; it is gone or a zombie of init's.
  const auto gone = [grandchild] {
    // Signal 0 only probes for the pid. A zombie still answers it, hence the look at the state
    // letter in /proc.
    if (::kill(grandchild, 0) != 0) return true;
    char state = 0;
    FILE* f = std::fopen(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    const bool zombie = std::fscanf(f, "%*d %*s %c", &state) == 1 && state == 'Z';
    std::fclose(f);
    return zombie;
  };
  EXPECT_TRUE(testing::WaitUntil(gone, 5s));

  auto polite = Process::Spawn("/bin/sh", SpawnOptions{{"-c", "sleep 30"}});
  ASSERT_TRUE(polite.ok());
  // A plain sleep dies of SIGTERM (15), giving 143 well within the grace time.
  EXPECT_EQ((*polite)->Stop(5s), 128 + SIGTERM);
}

TEST(ProcessTest, MissingExecutableIsAnError) {
  auto p = Process::Spawn("/nonexistent/prog", SpawnOptions{});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("start /nonexistent/prog"), std::string::npos);
}

TEST(ProcessTest, WaitTimesOutWhileTheChildRuns) {
  auto p = Process::Spawn("/bin/sh", SpawnOptions{{"-c", "sleep 30"}});
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->Wait(20ms).has_value());
  EXPECT_FALSE((*p)->ExitStatus().has_value());
}  // the destructor kills and collects it

}  // namespace
}  // namespace common::platform
