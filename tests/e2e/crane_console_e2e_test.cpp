// The crane program end to end: the real `plc` simulator and `corvex` relay
// on free loopback ports, crane started with a crane.json of those addresses
// in a temporary working folder and HOME, its console driven through standard
// input in line mode, and a python hub client on crane's relay line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/program_fixtures.h"

namespace {

using common::testing::BinaryPath;
using common::testing::ChildProcess;
using common::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr int kLine = 4242;

using Plc = common::testing::PlcProcess;

using Corvex = common::testing::CorvexProcess;

class HubPeer {
 public:
  explicit HubPeer(int port)
      : child_("/usr/bin/python3",
               {.args = {std::string(TEST_SOURCE_DIR) + "/tests/e2e/crane_hub_peer.py",
                         std::to_string(port), std::to_string(kLine)}}) {}
  bool Connected() { return child_.WaitForLine("CONNECTED", 10s).has_value(); }
  void Send(const std::string& text) { child_.WriteStdin(text + "\n"); }
  std::optional<std::string> Expect(const std::string& needle, std::chrono::milliseconds t = 15s) {
    return child_.WaitForLine(needle, t);
  }

 private:
  ChildProcess child_;
};

// crane in `dir` with its crane.json; standard error merged into the output.
// `exe` replaces the built crane (a copy with stand-in children beside it).
std::unique_ptr<ChildProcess> StartCrane(const TempDir& dir, int plcPort, int hubPort,
                                         std::vector<std::string> args = {},
                                         bool autoProc = false, std::string exe = "") {
  dir.Write("crane.json",
            "{\n"
            "  \"modbus_addr\": \"127.0.0.1:" +
                std::to_string(plcPort) +
                "\",\n"
                "  \"hub_addr_port\": \"127.0.0.1:" +
                std::to_string(hubPort) +
                "\",\n"
                "  \"hub_line_no\": " +
                std::to_string(kLine) +
                ",\n"
                "  \"auto_proc\": " +
                (autoProc ? std::string("true") : std::string("false")) +
                ",\n"
                "  \"modbus_poll_ms\": 50,\n"
                "  \"limits_poll_ms\": 500,\n"
                "  \"modbus_timeout_ms\": 500\n"
                "}\n");
  std::filesystem::create_directories(dir.File("home"));
  return std::make_unique<ChildProcess>(exe.empty() ? BinaryPath("crane") : exe,
                                        ChildProcess::Options{.args = std::move(args),
                                                              .env = {{"HOME", dir.File("home")}},
                                                              .cwd = dir.path(),
                                                              .merge_stderr = true});
}

TEST(CraneProgram, ConsoleMovesReportsAndTakesRemoteCommands) {
  TempDir dir;
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  Corvex corvex(dir);
  ASSERT_TRUE(corvex.ready());
  HubPeer peer(corvex.port());
  ASSERT_TRUE(peer.Connected());

  auto crane = StartCrane(dir, plc.port(), corvex.port());
  ASSERT_TRUE(crane->WaitForLine(common::testing::kCraneReady, 20s))
      << crane->Output();
  ASSERT_TRUE(crane->WaitForLine("Transition: CONNECTING -> READY", 10s)) << crane->Output();

  crane->WriteStdin("MOVE X 1.5 M 30\n");
  EXPECT_TRUE(crane->WaitForLine(
      "[OK] Axis X moving to 1500.0 mm (raw 15000) at freq 30 Hz (locate triggered)", 10s))
      << crane->Output();

  crane->WriteStdin("status\n");
  EXPECT_TRUE(crane->WaitForLine("  State Machine : READY", 10s)) << crane->Output();

  // The link to corvex comes up a few seconds after start; the first chat
  // from crane shows that the relay has registered it.
  ASSERT_TRUE(crane->WaitForLine("server connected", 15s)) << crane->Output();
  ASSERT_TRUE(peer.Expect("RX "));
  peer.Send("crane pause");
  EXPECT_TRUE(peer.Expect("RX crane ack pause OK"));
  EXPECT_TRUE(crane->WaitForLine("[Hub] Received command: crane pause", 10s)) << crane->Output();
  EXPECT_TRUE(crane->WaitForLine("Transition: READY -> PAUSED", 10s)) << crane->Output();

  // A console forward reaches the relay line as a chat text.
  crane->WriteStdin(".vantor hello\n");
  EXPECT_TRUE(crane->WaitForLine("[Hub] Forwarded command to corvex: vantor hello", 10s));
  EXPECT_TRUE(peer.Expect("RX vantor hello"));

  crane->WriteStdin("quit\n");
  EXPECT_TRUE(crane->WaitForLine("[Main] Received signal interrupt, initiating shutdown...", 10s));
  EXPECT_TRUE(crane->WaitForLine("[Main] Crane system terminated cleanly. Goodbye.", 10s));
  EXPECT_EQ(crane->Wait(10s), 0) << crane->Output();
}

TEST(CraneProgram, TerminateNotificationShutsDown) {
  TempDir dir;
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  // No relay: the hub link keeps retrying a port nobody listens on.
  auto crane = StartCrane(dir, plc.port(), common::testing::FreeTcpPort());
  ASSERT_TRUE(crane->WaitForLine("[Main] Crane system ready.", 20s)) << crane->Output();
  crane->Signal(SIGTERM);
  EXPECT_TRUE(crane->WaitForLine("[Main] Received signal terminated, initiating shutdown...", 10s))
      << crane->Output();
  EXPECT_EQ(crane->Wait(10s), 0) << crane->Output();
}

// Holding register `reg` (0-based) of the PLC as a signed value, read with mbpoll.
std::optional<int> ReadPlcRegister(int port, int reg) {
  ChildProcess mbpoll("/usr/bin/mbpoll",
                      {.args = {"-m", "tcp", "-a", "1", "-r", std::to_string(reg + 1), "-c", "1",
                                "-t", "4", "-1", "-p", std::to_string(port), "127.0.0.1"}});
  const std::string tag = "[" + std::to_string(reg + 1) + "]:";
  auto line = mbpoll.WaitForLine(tag, 10s);
  if (!line) return std::nullopt;
  const int v = std::atoi(line->c_str() + line->find(tag) + tag.size());
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

bool ProcessGone(int pid) {
  // A zombie still answers kill(0); its state letter in /proc says it is dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  const auto paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

// The operator's terminal closes (SIGHUP) during a scan: the same orderly
// shutdown as a terminate. The scan is stopped and the PLC told (1224 = -114),
// the child programs are stopped, and crane ends cleanly.
TEST(CraneProgram, HangUpShutsDownInOrder) {
  TempDir dir;
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  // crane copied beside stand-ins for corvex, vantor and pellor, which it
  // starts from its own folder.
  namespace fs = std::filesystem;
  fs::create_directories(dir.File("bin"));
  fs::copy_file(BinaryPath("crane"), dir.File("bin/crane"));
  for (const char* name : {"corvex", "vantor", "pellor"}) {
    fs::copy_file(BinaryPath("crane_procmanager_child"), dir.File(std::string("bin/") + name));
  }
  auto crane = StartCrane(dir, plc.port(), common::testing::FreeTcpPort(), {}, true,
                          dir.File("bin/crane"));
  ASSERT_TRUE(crane->WaitForLine("[Main] Crane system ready.", 20s)) << crane->Output();
  ASSERT_TRUE(crane->WaitForLine("Transition: CONNECTING -> READY", 10s)) << crane->Output();
  std::vector<int> children;
  for (const char* name : {"corvex", "vantor", "pellor"}) {
    const std::string tag = std::string("[ProcMgr] ") + name + " started successfully (PID: ";
    ASSERT_NE(crane->Output().find(tag), std::string::npos) << crane->Output();
    children.push_back(std::atoi(crane->Output().c_str() + crane->Output().find(tag) + tag.size()));
    EXPECT_FALSE(ProcessGone(children.back())) << name;
  }

  crane->WriteStdin("scan\n");
  ASSERT_TRUE(crane->WaitForLine("[Scan] [Step 1", 10s)) << crane->Output();
  crane->Signal(SIGHUP);
  EXPECT_TRUE(crane->WaitForLine("[Main] Received signal hangup, initiating shutdown...", 10s))
      << crane->Output();
  EXPECT_TRUE(crane->WaitForLine("scan register 1224 set to -114", 10s)) << crane->Output();
  EXPECT_TRUE(crane->WaitForLine("[ProcMgr] All child processes closed.", 10s)) << crane->Output();
  EXPECT_TRUE(crane->WaitForLine("[Main] Crane system terminated cleanly. Goodbye.", 10s));
  EXPECT_EQ(crane->Wait(10s), 0) << crane->Output();
  EXPECT_EQ(ReadPlcRegister(plc.port(), 1224), -114);
  for (int pid : children) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!ProcessGone(pid) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ProcessGone(pid)) << pid;
  }
}

// ~/crane.data is a plain file: crane says so once at start, and every save
// that fails says so too, never "saved".
TEST(CraneProgram, UnwritableDataFolderIsReported) {
  TempDir dir;
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  std::filesystem::create_directories(dir.File("home"));
  dir.Write("home/crane.data", "not a folder");
  auto crane = StartCrane(dir, plc.port(), common::testing::FreeTcpPort());
  ASSERT_TRUE(crane->WaitForLine("[Main] Crane system ready.", 20s)) << crane->Output();
  EXPECT_THAT(crane->Output(),
              HasSubstr("[Main] Warning: data folder cannot be written (" + dir.File("home") +
                        "/crane.data is not a directory): layouts, plans and the reference "
                        "point will not be saved"));
  crane->WriteStdin("place 1200mm 1500mm 6\n");
  EXPECT_TRUE(crane->WaitForLine(
      "[Error] Not saved to disk (the data files keep their previous state): ", 10s))
      << crane->Output();
  EXPECT_TRUE(crane->WaitForLine("cylinder placement kept in memory only", 10s));
  EXPECT_THAT(crane->Output(), HasSubstr("[Cargo] Failed to save "));
  EXPECT_THAT(crane->Output(), Not(HasSubstr("placement saved to disk")));
  crane->WriteStdin("quit\n");
  EXPECT_EQ(crane->Wait(10s), 0) << crane->Output();
}

TEST(CraneProgram, UnknownSwitchEndsWithTheUsage) {
  TempDir dir;
  auto crane = StartCrane(dir, 1, 1, {"-fast"});
  EXPECT_EQ(crane->Wait(10s), 2);
  crane->Drain(100ms);
  EXPECT_THAT(crane->Output(), HasSubstr("flag provided but not defined: -fast"));
  EXPECT_THAT(crane->Output(), HasSubstr("Usage of "));
  EXPECT_THAT(crane->Output(), HasSubstr("debug mode: show child process terminal windows"));
}

}  // namespace
