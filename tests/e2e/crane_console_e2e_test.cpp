// The crane program end to end: the real `plc` simulator and `corvex` relay
// on free loopback ports, crane started with a crane.json of those addresses
// in a temporary working folder and HOME, its console driven through standard
// input in line mode, and a python hub client on crane's relay line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "libcommon/testing/test_support.h"

namespace {

using common::testing::BinaryPath;
using common::testing::ChildProcess;
using common::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kLine = 4242;

class Plc {
 public:
  Plc() : child_(BinaryPath("plc"), {.args = {"--port", "0", "--fast"}}) {
    static const std::string kListening = "[PLC Modbus TCP] Listening on 0.0.0.0:";
    if (auto line = child_.WaitForLine(kListening, 10s))
      port_ = std::atoi(line->c_str() + line->find(kListening) + kListening.size());
  }
  int port() const { return port_; }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// corvex on a free port; its folder is its working directory, HOME and TMPDIR.
class Corvex {
 public:
  explicit Corvex(const TempDir& dir)
      : port_(common::testing::FreeTcpPort()),
        child_(BinaryPath("corvex"), {.args = {"-listen", std::to_string(port_)},
                                      .env = {{"HOME", dir.path()}, {"TMPDIR", dir.path()}},
                                      .cwd = dir.path(),
                                      .merge_stderr = true}) {
    ready_ = child_.WaitForLine("listen on port " + std::to_string(port_), 10s).has_value();
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  ChildProcess child_;
  bool ready_ = false;
};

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
std::unique_ptr<ChildProcess> StartCrane(const TempDir& dir, int plcPort, int hubPort,
                                         std::vector<std::string> args = {}) {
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
                "  \"auto_proc\": false,\n"
                "  \"modbus_poll_ms\": 50,\n"
                "  \"limits_poll_ms\": 500,\n"
                "  \"modbus_timeout_ms\": 500\n"
                "}\n");
  std::filesystem::create_directories(dir.File("home"));
  return std::make_unique<ChildProcess>(BinaryPath("crane"),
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
  ASSERT_TRUE(crane->WaitForLine("[Main] Crane system ready. Type 'help' for command list.", 20s))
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
