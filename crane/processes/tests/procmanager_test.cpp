// The process manager with real children: a stand-in program copied into a
// temporary folder under the companion programs' names.
#include "crane/processes/procmanager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crane/testing/log_capture.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so callers can poll for a file
// that does not exist yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path) && Slurp(path).find("fds=") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool Gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever adopted it.
  if (::kill(pid, 0) != 0) return true;
  // If the process vanishes between the probe and this read, the text is empty and the answer is
  // false; the next poll then sees the probe fail.
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // search runs from the end. In "42 (corvex) Z 1" the last ')' is at index 10 and the state
  // letter at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// For processes whose end the test cannot join, such as a grandchild that is reaped by whoever
// adopted it.
bool WaitGone(pid_t pid, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// base/ holds the programs; the test runs in work/ (empty) with PATH on an
// empty folder, so nothing outside the temp folder can be found.
class ProcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = tmp.path() + "/base";
    work = tmp.path() + "/work";
    fs::create_directories(base);
    fs::create_directories(work);
    fs::create_directories(tmp.path() + "/empty");
    oldCwd = fs::current_path();
    fs::current_path(work);
    // The value is copied before setenv replaces it, because the pointer from getenv need not stay
    // valid after that.
    if (const char* p = std::getenv("PATH")) oldPath = p;
    ::setenv("PATH", (tmp.path() + "/empty").c_str(), 1);
  }
  void TearDown() override {
    for (const char* n : {"STUB_CORVEX", "STUB_PELLOR", "STUB_VANTOR"}) ::unsetenv(n);
    ::setenv("PATH", oldPath.c_str(), 1);
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time tmp goes.
    fs::current_path(oldCwd);
  }
  void Install(const std::string& name) {
    fs::copy_file(common::testing::BinaryPath("crane_procmanager_child"), base + "/" + name,
                  fs::copy_options::overwrite_existing);
  }
  // Short pauses keep the tests quick. The 300 ms grace is also the lower bound that the
  // forced-kill test measures, so the two have to change together.
  ProcessManagerOptions Options(bool hide) {
    ProcessManagerOptions o;
    o.hideSub = hide;
    o.baseDir = base;
    o.firstPause = 30ms;
    o.pause = 20ms;
    o.stopGrace = 300ms;
    return o;
  }
  // Reads the pid out of the status text: five characters past "PID: " the digits begin, and atoi
  // stops at the closing parenthesis. A stopped child gives 0, which callers must rule out before
  // using it as a pid.
  pid_t PidOf(ProcessManager& pm, size_t i) {
    auto line = pm.GetProcInfo().at(i);
    auto at = line.find("PID: ");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 5);
  }

  common::testing::TempDir tmp;
  std::string base, work, oldPath;
  fs::path oldCwd;
  // Declared last and so destroyed first among the members, but still after a test's manager,
  // which is a local of the test body. Lines logged during the manager's destruction therefore
  // still land here.
  testing::LogCapture logs;
};

TEST_F(ProcManagerTest, StartsEachChildWithOneArgumentAndStopsThemInReverse) {
  for (const char* n : {"corvex", "pellor", "vantor"}) Install(n);
  ProcessManager pm(Options(true));
  pm.StartAll();
  auto info = pm.GetProcInfo();
  ASSERT_EQ(info.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = i == 0 ? "corvex" : i == 1 ? "pellor" : "vantor";
    // rfind with position 0 is a prefix test. The name is padded to 12 columns, so "corvex" gets
    // six spaces before the colon.
    EXPECT_EQ(info[i].rfind(name + std::string(12 - name.size(), ' ') + ": RUNNING (PID: ", 0), 0u)
        << info[i];
    ASSERT_TRUE(WaitForFile(base + "/" + name + ".report")) << name;  // cwd is the exe's folder
    EXPECT_EQ(Slurp(base + "/" + name + ".report"),
              "argc=2\narg=-hide\npgid_is_pid=1\nstdin=/dev/null\nstdout=/dev/null\n"
              "stderr=/dev/null\nfds=3\n");
    EXPECT_EQ(logs.Count("[ProcMgr] Starting " + name + ": " + base + "/" + name +
                         " [-hide] (WorkDir: " + base + ")"),
              1);
    EXPECT_EQ(logs.Count("[ProcMgr] " + name + " started successfully (PID: "), 1);
  }
  EXPECT_EQ(
      logs.Count("[ProcMgr] Starting child processes in BACKGROUND (hidden terminal) mode..."), 1);

  pm.StopAll();
  std::vector<std::string> stops;
  for (const auto& l : logs.Lines()) {
    if (l.find("[ProcMgr] Closing ") != std::string::npos ||
        l.find("closed cleanly.") != std::string::npos || l.find("Shutting") != std::string::npos ||
        l.find("All child") != std::string::npos) {
      // Cuts off whatever the logger puts before the tag, so that whole lines can be compared
      // below.
      stops.push_back(l.substr(l.find("[ProcMgr]")));
    }
  }
  // One opening line, two lines for each of the three children, and one closing line: 1 + 3 * 2 +
  // 1 = 8. The Closing lines are thus at indexes 1, 3 and 5.
  ASSERT_EQ(stops.size(), 8u);
  EXPECT_EQ(stops[0], "[ProcMgr] Shutting down child processes...");
  EXPECT_EQ(stops[1].rfind("[ProcMgr] Closing vantor (PID: ", 0), 0u);
  EXPECT_EQ(stops[2], "[ProcMgr] vantor closed cleanly.");
  EXPECT_EQ(stops[3].rfind("[ProcMgr] Closing pellor (PID: ", 0), 0u);
  EXPECT_EQ(stops[5].rfind("[ProcMgr] Closing corvex (PID: ", 0), 0u);
  EXPECT_EQ(stops[7], "[ProcMgr] All child processes closed.");
  for (const auto& l : pm.GetProcInfo()) EXPECT_NE(l.find(": STOPPED"), std::string::npos) << l;
  // Waited for, not counted, so the test does not depend on the exit line being logged before
  // StopAll returns.
  EXPECT_TRUE(logs.WaitFor("[ProcMgr] corvex (PID: ", 2s));
}

TEST_F(ProcManagerTest, MissingChildIsSkippedAtOnceAndReportedStopped) {
  Install("corvex");
  Install("vantor");
  auto o = Options(false);
  o.pause = 400ms;  // pellor's pause would show if it were taken
  ProcessManager pm(o);
  auto t0 = std::chrono::steady_clock::now();
  pm.StartAll();
  auto took = std::chrono::steady_clock::now() - t0;
  // The pauses taken add up to 430 ms and the limit is 780 ms. With pellor's pause as well, the
  // total would be at least 830 ms and the check would fail.
  EXPECT_LT(took, 30ms + 400ms + 350ms);  // corvex's and vantor's pauses only
  EXPECT_EQ(logs.Count("[ProcMgr] Starting child processes in DEBUG (visible terminal) mode..."),
            1);
  // The bare name and "." are findExe's answer for a program it did not find.
  EXPECT_EQ(logs.Count("[ProcMgr] Starting pellor: pellor [-debug] (WorkDir: .)"), 1);
  EXPECT_EQ(logs.Count("[ProcMgr] ERROR: Failed to start pellor: "), 1);
  auto info = pm.GetProcInfo();
  EXPECT_EQ(info[1], "pellor      : STOPPED");
  EXPECT_NE(info[2].find("RUNNING"), std::string::npos);
  ASSERT_TRUE(WaitForFile(base + "/vantor.report"));
  EXPECT_NE(Slurp(base + "/vantor.report").find("arg=-debug\n"), std::string::npos);
  pm.StopAll();
  EXPECT_EQ(logs.Count("Closing pellor"), 0);
}

TEST_F(ProcManagerTest, ChildThatEndsByItselfIsSeenAndSkippedAtStop) {
  Install("corvex");
  ::setenv("STUB_CORVEX", "exit", 1);
  ProcessManager pm(Options(true));
  pm.StartAll();
  ASSERT_TRUE(logs.WaitFor("[ProcMgr] corvex (PID: ", 3s));
  EXPECT_EQ(logs.Count(") exited"), 1);
  EXPECT_EQ(pm.GetProcInfo()[0], "corvex      : STOPPED");
  pm.StopAll();
  EXPECT_EQ(logs.Count("Closing"), 0);  // only the first and the last line
  EXPECT_EQ(logs.Count("[ProcMgr] Shutting down child processes..."), 1);
  EXPECT_EQ(logs.Count("[ProcMgr] All child processes closed."), 1);
  pm.StartAll();  // an ended child is not started again
  EXPECT_EQ(logs.Count("[ProcMgr] Starting corvex:"), 1);
}

TEST_F(ProcManagerTest, ChildIgnoringThePoliteStopIsKilledWithItsChildren) {
  Install("vantor");
  ::setenv("STUB_VANTOR", "stubborn", 1);
  ProcessManager pm(Options(true));
  pm.StartAll();
  ASSERT_TRUE(WaitForFile(base + "/vantor.report"));
  std::string gpath = base + "/vantor.grandchild";
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (Slurp(gpath).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  pid_t grandchild = std::atoi(Slurp(gpath).c_str());
  // A pid of 0 would turn the later kill probe on the test's own process group, which always
  // exists, so Gone could not answer for the grandchild.
  ASSERT_GT(grandchild, 0);
  // Index 2 is vantor's place in the start order; children that could not start keep their
  // entries.
  pid_t child = PidOf(pm, 2);
  ASSERT_GT(child, 0);
  auto t0 = std::chrono::steady_clock::now();
  pm.StopAll();
  // Proves that the child was given the whole grace period before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(logs.Count("[ProcMgr] Force killing vantor (PID: " + std::to_string(child) + ")..."),
            1);
  EXPECT_EQ(logs.Count("closed cleanly"), 0);
  EXPECT_TRUE(WaitGone(child));
  // The grandchild ignores SIGTERM too and shares the child's process group, so killing the
  // child's pid alone would leave it running.
  EXPECT_TRUE(WaitGone(grandchild));
  EXPECT_TRUE(logs.WaitFor("[ProcMgr] vantor (PID: ", 2s));
}

TEST_F(ProcManagerTest, DestructorLeavesNoChildBehind) {
  Install("corvex");
  pid_t child;
  {
    ProcessManager pm(Options(true));
    pm.StartAll();
    child = PidOf(pm, 0);
    ASSERT_GT(child, 0);
  }
  // Checked once, without polling: the child must have ended by the time the destructor returns.
  EXPECT_TRUE(Gone(child));
}

// Candidates are added from the last place searched to the first, so each new file has to win over
// those already there. They are plain text files, which shows that findExe asks for a file and not
// for the right to execute it.
TEST_F(ProcManagerTest, FindExeTakesTheFirstFileInSearchOrder) {
  ProcessManager pm(Options(true));
  fs::create_directories(base + "/corvex");  // a folder is no executable
  fs::create_directories(work + "/bin");
  std::ofstream(work + "/bin/corvex") << "x";
  EXPECT_EQ(pm.findExe("corvex"), std::make_pair(work + "/bin/corvex", work + "/bin"));
  std::ofstream(work + "/corvex") << "x";
  EXPECT_EQ(pm.findExe("corvex"), std::make_pair(work + "/corvex", work));
  // This is ../bin as seen from work/; the expected path has the ".." already resolved.
  fs::create_directories(tmp.path() + "/bin");
  std::ofstream(tmp.path() + "/bin/vantor") << "x";
  EXPECT_EQ(pm.findExe("vantor"), std::make_pair(tmp.path() + "/bin/vantor", tmp.path() + "/bin"));
  std::ofstream(base + "/vantor") << "x";
  EXPECT_EQ(pm.findExe("vantor"), std::make_pair(base + "/vantor", base));
  EXPECT_EQ(pm.findExe("pellor"), std::make_pair(std::string("pellor"), std::string(".")));
}

}  // namespace
}  // namespace crane
