// The real corvex binary on 127.0.0.1, talked to by python3 socket clients
// (hub_peer.py beside this file).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/text.h"

namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;
using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so the log can be polled before the
// shell has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// corvex with its log and standard output in files of its own folder, which
// is also its working directory, HOME, and (below tmp/) its TMPDIR.
class Corvex {
 public:
  // Keeps a reference to `dir`, so the TempDir must outlive this object; the tests declare it
  // first for that reason.
  Corvex(const TempDir& dir, std::vector<std::string> args,
         const std::string& exe = common::testing::BinaryPath("corvex"),
         const std::string& tmpdir = "", const std::string& shell_prefix = "")
      : dir_(dir) {
    std::filesystem::create_directories(dir.File("tmp"));
    ChildProcess::Options o;
    // With -c, the shell takes the next argument as $0 and the rest as $@: exe becomes $0,
    // "-listen" $1 and the port $2. exec replaces the shell by corvex, so signals and the exit
    // status are corvex's own. shell_prefix runs before that, so a limit it sets is inherited.
    o.args = {"-c",
              shell_prefix + "exec \"$0\" \"$@\" >\"$CORVEX_TEST_OUT\" 2>\"$CORVEX_TEST_ERR\"",
              exe};
    for (auto& a : args) o.args.push_back(a);
    o.env = {{"HOME", dir.path()},
             {"TMPDIR", tmpdir.empty() ? dir.File("tmp") : tmpdir},
             {"CORVEX_TEST_OUT", dir.File("out.txt")},
             {"CORVEX_TEST_ERR", dir.File("log.txt")}};
    o.cwd = dir.path();
    proc_ = std::make_unique<ChildProcess>("/bin/sh", o);
  }

  std::string Log() const { return ReadAll(dir_.File("log.txt")); }
  // Rereads the whole log every 20 ms. The text is looked for before the clock is checked, so even
  // a timeout of zero gets one look.
  bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Log().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return proc_->Wait(timeout); }
  void Signal(int sig) { proc_->Signal(sig); }

 private:
  const TempDir& dir_;
  std::unique_ptr<ChildProcess> proc_;
};

std::string PeerScript() {
  return std::string(CORVEX_TEST_DIR) + "/hub_peer.py";
}

// Runs one scenario of hub_peer.py; its output, with "PASS" on success.
std::string RunPeer(const std::string& scenario, int port) {
  // stderr is merged in so that a Python traceback shows up in the failed comparison with
  // "PASS\n".
  ChildProcess py("/usr/bin/python3",
                  {.args = {PeerScript(), scenario, std::to_string(port)}, .merge_stderr = true});
  py.Drain(0ms);
  auto code = py.Wait(120s);
  py.Drain(100ms);
  // A timeout leaves `code` empty, which is not equal to 0 and is reported as status -1; any
  // appended status makes the exact comparison in the tests fail.
  return py.Output() + (code == 0 ? "" : "\nexit status " + std::to_string(code.value_or(-1)));
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, not by the needle's length, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Gives each test a corvex of its own on a fresh port, so the counts taken from the log start at
// zero.
class CorvexRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = common::testing::FreeTcpPort();
    corvex_ =
        std::make_unique<Corvex>(dir_, std::vector<std::string>{"-listen", std::to_string(port_)});
    // Peers must not connect before the port is open. A failure here makes gtest skip the test
    // body.
    ASSERT_TRUE(corvex_->WaitLog("listen on port " + std::to_string(port_))) << corvex_->Log();
  }

  // Declared before corvex_ and therefore destroyed after it, as Corvex refers to this folder.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Corvex> corvex_;
};

TEST_F(CorvexRelay, RegistrationFormsAndRelayLines) {
  EXPECT_EQ(RunPeer("registration", port_), "PASS\n");
  std::string log = corvex_->Log();
  // The number is the length in bytes: 8 + 1 + 8 + 1 + 8 = 26 for this registration and 8 + 1 + 8
  // = 17 for the shorter one, both without a line end. The relayed line has 17 characters as well
  // but counts 18, because its LF belongs to the chunk.
  EXPECT_NE(log.find("(26)--->00000000 0001e240 00000600\n"), std::string::npos);
  EXPECT_NE(log.find("(17)--->00000000 0001e240\n"), std::string::npos);
  EXPECT_NE(log.find("(18)--->f00002c8 aGVsbG8=\n"), std::string::npos);
  EXPECT_NE(log.find("------------------Added new connection"), std::string::npos);
}

TEST_F(CorvexRelay, RoutesByTheClassWindowWithoutEcho) {
  EXPECT_EQ(RunPeer("routing", port_), "PASS\n");
}

TEST_F(CorvexRelay, AChunkOfSeveralLinesGoesByItsFirstLine) {
  EXPECT_EQ(RunPeer("multiline", port_), "PASS\n");
}

TEST_F(CorvexRelay, LinesInTheRegistrationReadAreRelayed) {
  EXPECT_EQ(RunPeer("same_read", port_), "PASS\n");
  // The first line takes 18 of the 36 bytes with its LF; the remainder starts with 00000464, which
  // shows that both lines went out as one chunk.
  EXPECT_NE(corvex_->Log().find("(36)--->f00002c8 Zmlyc3Q=\n00000464"), std::string::npos);
}

TEST_F(CorvexRelay, OverLongLineIsDroppedAndTheConnectionStays) {
  EXPECT_EQ(RunPeer("overlong", port_), "PASS\n");
  std::string log = corvex_->Log();
  // The framer has three texts for this error, chosen by how the line fell into reads. TCP may cut
  // the stream differently on each run, so the sum is checked: one dropped line, one error.
  size_t errors = Count(log, "---aaa-------------ERROR line is too long.") +
                  Count(log, "----bbb------------ERROR line is too long.") +
                  Count(log, "-----ccc-----------ERROR line is too long.");
  EXPECT_EQ(errors, 1u) << log.substr(0, 4000);
  // A relayed chunk's log line shows its first 64 bytes, then "...".
  EXPECT_TRUE(corvex_->WaitLog("(65536)--->f00002c8 " + std::string(55, 'B') + "...\n"))
      << corvex_->Log().substr(0, 4000);
}

TEST_F(CorvexRelay, LinesThatStraddleReadsArriveWholeAndAreLoggedByTheirHead) {
  EXPECT_EQ(RunPeer("straddle", port_), "PASS\n");
  // Again a head of 64 bytes: "f00002c8 " takes 9, "000039 " takes 7, and 48 times N fills the
  // rest. The count in front is that of the whole chunk.
  EXPECT_TRUE(corvex_->WaitLog("(32768)--->f00002c8 000039 " + std::string(48, 'N') + "...\n"))
      << corvex_->Log().substr(0, 4000);
  EXPECT_NE(corvex_->Log().find("(18)--->f00002c8 YWZ0ZXI=\n"), std::string::npos);
}

// A plain connection to corvex, closed at once.
void ConnectAndClose(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
}

TEST_F(CorvexRelay, ClientThatNeverReadsIsDroppedWhileOthersGetEveryLine) {
  EXPECT_EQ(RunPeer("overflow", port_), "PASS\n");
  std::string log = corvex_->Log();
  // The needle stops at the colon because the client's port differs from run to run.
  EXPECT_EQ(Count(log, "------------------full 127.0.0.1:"), 1u);
  // The dropped client left the set when it was dropped: its leaving notice
  // is ignored, the sender's and the healthy receiver's are not. Leaving
  // notices are taken in order, so once a later client's is in, all are.
  ASSERT_TRUE(common::testing::WaitUntil([&] {
    return Count(corvex_->Log(), "receive closed.") == 3;
  })) << corvex_->Log();
  ConnectAndClose(port_);
  ASSERT_TRUE(common::testing::WaitUntil([&] {
    // Four readers have ended by now, but three notices are expected: the sender's, the healthy
    // receiver's and that of the connection just closed. The >= lets the wait finish on a surplus
    // too, which the exact check after it then reports.
    return Count(corvex_->Log(), "receive closed.") == 4 &&
           Count(corvex_->Log(), "------------------A connection has terminated") >= 3;
  })) << corvex_->Log();
  EXPECT_EQ(Count(corvex_->Log(), "------------------A connection has terminated"), 3u);
}

TEST_F(CorvexRelay, GarbageNeitherCrashesNorDisturbsOtherLines) {
  EXPECT_EQ(RunPeer("garbage", port_), "PASS\n");
  // A class that is not hexadecimal is logged with its text, while the scenario's PASS covers the
  // other clients.
  EXPECT_NE(corvex_->Log().find("convert hex err: zzzzzzzz bad class"), std::string::npos);
}

// Clients stay connected (hub_peer.py idle) while corvex shuts down.
class IdlePeers {
 public:
  explicit IdlePeers(int port)
      : py_("/usr/bin/python3", {.args = {PeerScript(), "idle", std::to_string(port)}}) {}
  // Must be true before corvex is stopped, or the shutdown could run with fewer clients than
  // ExpectOrderlyShutdown counts. The connections last as long as the Python process held in py_.
  bool Connected() { return py_.WaitForLine("CONNECTED", 10s).has_value(); }

 private:
  ChildProcess py_;
};

// Expects the complete log of a corvex that has exited while the idle peers were connected. Each
// end message must lie between the first "Shutting down...." and the last "Bye".
void ExpectOrderlyShutdown(const std::string& log) {
  size_t start = log.find("Shutting down....");
  size_t bye = log.rfind("Bye");
  // ASSERT_NE leaves this helper alone, not the calling test; that is enough to keep npos from
  // being used as a position below.
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(bye, std::string::npos) << log;
  // The listener and the manager end on tasks of their own, in either order.
  for (const char* s : {"listener closed.", "manager closed.", "thread count=0"}) {
    size_t p = log.find(s, start);
    EXPECT_TRUE(p != std::string::npos && p < bye) << s << " in\n" << log;
  }
  // Three idle connections give three of each: the manager's notice, the reader's end and the
  // writer's end.
  EXPECT_EQ(Count(log, "------------------A connection has terminated"), 3u) << log;
  EXPECT_EQ(Count(log, "receive closed."), 3u);
  EXPECT_EQ(Count(log, "send closed."), 3u);
}

TEST(CorvexProcess, SettingsPortAndCtrlCShutdown) {
  TempDir dir;
  int port = common::testing::FreeTcpPort();
  // No -listen is passed, so the port can come from this file alone, and its lower-case key must
  // be matched.
  dir.Write("corvex.json", "{\"port\": " + std::to_string(port) + "}");
  Corvex corvex(dir, {});
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port))) << corvex.Log();
  std::string log = corvex.Log();
  for (const std::string& line : std::vector<std::string>{
           "=========================================\n", "conf.Name=corvex\n", "conf.Index=0\n",
           "conf.Debug=false\n", "conf.Port=" + std::to_string(port) + "\n", "conf.Hide=false\n",
           dir.File("tmp") + "/corvex.txt\n", "version_name="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  IdlePeers peers(port);
  ASSERT_TRUE(peers.Connected());
  corvex.Signal(SIGINT);
  // Waiting for this line makes sure that the second signal arrives during the shutdown and not
  // before it.
  ASSERT_TRUE(corvex.WaitLog("Shutting down...."));
  corvex.Signal(SIGINT);  // a second Ctrl+C while shutting down changes nothing
  EXPECT_EQ(corvex.Wait(15s), 0);
  ExpectOrderlyShutdown(corvex.Log());
}

// A parent stops corvex with a termination request: it ends at once, by the
// signal as before, with every line logged up to then on disk.
TEST(CorvexProcess, TerminationEndsAtOnceWithTheLogComplete) {
  TempDir dir;
  const int port = common::testing::FreeTcpPort();
  Corvex corvex(dir, {"-listen", std::to_string(port)});
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port))) << corvex.Log();
  ChildProcess peer("/usr/bin/python3",
                    {.args = {PeerScript(), "relayed", std::to_string(port)}, .merge_stderr = true});
  // RELAYED tells that the last line has gone through corvex, so the signal cannot overtake it.
  ASSERT_TRUE(peer.WaitForLine("RELAYED", 30s).has_value()) << peer.Output();
  corvex.Signal(SIGTERM);  // the last line was logged before it was relayed
  // 128 + 15 = 143 stands for an end by the signal itself; an orderly shutdown would give 0.
  EXPECT_EQ(corvex.Wait(10s), 128 + SIGTERM);
  const std::string log = corvex.Log();
  // Read once, without WaitLog: the process is gone, so nothing can be added to the log any more.
  EXPECT_NE(log.find("(18)--->f00002c8 bGFzdA=="), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down...."), std::string::npos) << log;
  // The peer stays until its standard input closes, so it has to be released before its status can
  // be waited for.
  peer.CloseStdin();
  EXPECT_EQ(peer.Wait(10s), 0) << peer.Output();
}

TEST(CorvexProcess, DeletingTheStopFileShutsDownAndNothingElseDoes) {
  TempDir dir;
  int port = common::testing::FreeTcpPort();
  Corvex corvex(dir, {"-listen", std::to_string(port)});
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port)));
  IdlePeers peers(port);
  ASSERT_TRUE(peers.Connected());

  const std::string stop = dir.File("tmp/corvex.txt"), other = dir.File("tmp/other.txt");
  // None of the next steps deletes the stop file: it is written, written again, moved away and
  // moved back, and then a different file is removed. The watcher must see a removal with exactly
  // the stop file's path.
  dir.Write("tmp/corvex.txt", "x");
  dir.Write("tmp/other.txt", "x");
  dir.Write("tmp/corvex.txt", "changed");
  std::rename(stop.c_str(), dir.File("tmp/moved.txt").c_str());
  std::rename(dir.File("tmp/moved.txt").c_str(), stop.c_str());
  std::remove(other.c_str());
  // The absence of a shutdown cannot be waited for, so a wrong one gets 300 ms to appear in the
  // log.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(corvex.Log().find("Shutting down"), std::string::npos);

  std::remove(stop.c_str());
  EXPECT_EQ(corvex.Wait(15s), 0);
  ExpectOrderlyShutdown(corvex.Log());
}

TEST(CorvexProcess, ListenSwitchWinsAndKeepsItsLow16Bits) {
  TempDir dir;
  int port = common::testing::FreeTcpPort();
  // Port 1 would show up if the file won over the switch; Hide, which no switch sets here, must
  // still come from the file.
  dir.Write("corvex.json", "{\"Port\": 1, \"Hide\": true}");
  // For port 40000 the switch is 105536, whose low 16 bits are 40000 again.
  Corvex corvex(dir, {"-listen", std::to_string(65536 + port)});
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port))) << corvex.Log();
  EXPECT_NE(corvex.Log().find("conf.Hide=true"), std::string::npos);
  EXPECT_EQ(RunPeer("multiline", port), "PASS\n");
}

TEST(CorvexProcess, ARenamedCopyReadsItsOwnSettingsAndIndex) {
  TempDir dir;
  int port = common::testing::FreeTcpPort();
  // The settings file and the index follow the name of the executable, so a copy called corvex2
  // reads corvex2.json and gets index 2, whatever Name and Index in it say.
  std::filesystem::copy_file(common::testing::BinaryPath("corvex"), dir.File("corvex2"));
  // Debug is given as a number, which is reported in the line starting with "corvex2.json: "; the
  // value true in the log then comes from -debug. conf.Hide stays false although -hide is passed.
  dir.Write("corvex2.json", "{\"Name\": \"x\", \"Index\": 9, \"Port\": " + std::to_string(port) +
                                ", \"Debug\": 1}");
  Corvex corvex(dir, {"-debug", "-hide"}, dir.File("corvex2"));
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port))) << corvex.Log();
  std::string log = corvex.Log();
  for (const char* line : {"conf.Name=corvex2\n", "conf.Index=2\n", "conf.Debug=true\n",
                           "conf.Hide=false\n", "corvex2.json: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}

TEST(CorvexProcess, StartFailuresEndTheProgramWithAnError) {
  {
    TempDir dir;
    // The port is free, so the missing TMPDIR is what makes the start fail: the stop file's folder
    // cannot be watched.
    Corvex corvex(dir, {"-listen", std::to_string(common::testing::FreeTcpPort())},
                  common::testing::BinaryPath("corvex"), dir.File("no/such/folder"));
    auto code = corvex.Wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(corvex.Log().find("watch " + dir.File("no/such/folder")), std::string::npos)
        << corvex.Log();
  }
  {
    // A port someone else listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0, so the system picks one, and getsockname reads it back. A
    // listener on loopback is enough to make corvex's listen on all interfaces fail.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    TempDir dir;
    Corvex corvex(dir, {"-listen", std::to_string(port)});
    auto code = corvex.Wait(10s);
    // Held open until corvex has ended, and closed before the ASSERT, which would return and leave
    // it open.
    close(fd);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    std::string log = corvex.Log();
    EXPECT_NE(log.find("listen tcp :" + std::to_string(port)), std::string::npos) << log;
    // RelayServer::Start listens before it spawns, so a refused port must leave no trace of a task
    // being counted.
    EXPECT_EQ(log.find("thread count"), std::string::npos) << "the relay must not start";
  }
}

TEST(CorvexProcess, RunningOutOfDescriptorsDoesNotEndTheListener) {
  TempDir dir;
  int port = common::testing::FreeTcpPort();
  Corvex corvex(dir, {"-listen", std::to_string(port)}, common::testing::BinaryPath("corvex"), "",
                "ulimit -n 40; ");
  ASSERT_TRUE(corvex.WaitLog("listen on port " + std::to_string(port)));
  EXPECT_EQ(RunPeer("fdflood", port), "PASS\n");
  std::string log = corvex.Log();
  const std::string lower = common::ToLowerAscii(log);
  EXPECT_NE(lower.find("too many open files"), std::string::npos) << log.substr(0, 3000);
  EXPECT_EQ(log.find("listener closed."), std::string::npos);
}

TEST(CorvexProcess, SwitchErrorsPrintTheSwitchesAndHelpIsNoError) {
  struct Case {
    std::vector<std::string> args;
    // A wrong switch or value ends with 2, and -1 counts as wrong because the port is unsigned.
    // Asking for help ends with 0, but the list of switches goes to standard error in all four
    // cases.
    int code;
  } cases[] = {{{"-bogus"}, 2}, {{"-listen", "x"}, 2}, {{"-listen", "-1"}, 2}, {{"-h"}, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    // Started directly rather than through Corvex, whose shell would send standard error to a file
    // and leave ErrOutput empty.
    ChildProcess p(
        common::testing::BinaryPath("corvex"),
        {.args = c.args, .env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}}, .cwd = dir.path()});
    EXPECT_EQ(p.Wait(10s), c.code) << c.args[0];
    p.Drain(100ms);
    for (const char* help :
         {"run in background without terminal window", "run in background as daemon",
          "run in background", "debug mode: show terminal window",
          "  -listen uint\n    \tlisten Port (default 8888)\n"}) {
      EXPECT_NE(p.ErrOutput().find(help), std::string::npos) << help << "\n" << p.ErrOutput();
    }
  }
}

}  // namespace
