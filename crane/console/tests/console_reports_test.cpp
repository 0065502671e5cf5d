// The console's help, set usage, status and Modbus reports, with the
// components they read built for real and the PLC played by a libmodbus
// server on 127.0.0.1.
#include "crane/console/console_reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "crane/console/console_reader.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/processes/procmanager.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/console/tests/console_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Returns the first match, or an empty string when there is none, so a missing line fails the
// caller's pattern or non-empty check.
std::string Find(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

// The reader starts with no components, and each test stores only those its report should show, so
// a section's presence or absence can be tied to them. Reports are read back as whole lines
// through cap.
class ReportsTest : public ::testing::Test {
 protected:
  // A client of the test server, polling fast, connected and polled once.
  std::shared_ptr<ModbusClient> ConnectedClient(uint16_t limitsCount = 53) {
    ModbusClientOptions o;
    o.addr = plc.addr();
    o.poll_ms = 20;
    o.limits_reg_count = limitsCount;
    o.limits_poll_ms = 20;
    auto mb = std::make_shared<ModbusClient>(o);
    mb->SetTimeoutMs(500);
    mb->Start();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Waits for motion data with hooks and for a limits read, because the reports print both.
    // After three seconds the loop gives up and the client is returned anyway, so a caller has to
    // check IsConnected itself.
    while (std::chrono::steady_clock::now() < deadline &&
           !(mb->GetStats().SuccessCount >= 2 && mb->GetMotionData().motion.HasHooks &&
             mb->GetLimitsData().last_read)) {
      std::this_thread::sleep_for(10ms);
    }
    return mb;
  }
  // A client of a port nobody listens on, after one failed transaction.
  std::shared_ptr<ModbusClient> DeadClient() {
    // This client is never started, so no background polling adds to its counters: the single read
    // fails and the error count stays at exactly one.
    ModbusClientOptions o;
    o.addr = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
    auto mb = std::make_shared<ModbusClient>(o);
    mb->SetTimeoutMs(200);
    (void)mb->ReadInt16(1000);
    return mb;
  }

  common::testing::ScopedHome home;
  testing::LibmodbusServer plc;
  testing::ConsoleCapture cap;
};

TEST_F(ReportsTest, HelpAndSetUsageAreFixedTexts) {
  printHelp(cap.reader);
  auto help = cap.Take();
  ASSERT_EQ(help.size(), 37u);
  EXPECT_EQ(help[0], "");
  EXPECT_EQ(help[1], "--- Available Commands ---");
  for (size_t i = 2; i < help.size(); ++i) EXPECT_EQ(help[i].rfind("  ", 0), 0u) << help[i];
  EXPECT_EQ(help[2],
            "  status                        : View system state, Modbus & Hub connection health");
  EXPECT_EQ(help[14],
            "  plan [rope_length] [settle]   : Calculate optimal cylinder loading plan (min grabs, "
            "1~4 bags, 口字形/直线型)");
  EXPECT_EQ(help[36], "  quit                          : Gracefully exit application");

  printSetUsage(cap.reader);
  auto usage = cap.Take();
  ASSERT_EQ(usage.size(), 9u);
  EXPECT_EQ(usage[0], "[Usage] set commands:");
  EXPECT_EQ(usage[8],
            "  set dest <x> <y> <z>      : Set all 3 axes target destination positions "
            "simultaneously");
}

TEST_F(ReportsTest, StatusWithoutComponentsHasOnlyTitleAndClosing) {
  printStatus(cap.reader);
  EXPECT_EQ(cap.Take(),
            (std::vector<std::string>{"", "=================== SYSTEM STATUS ===================",
                                      std::string(53, '=')}));
}

TEST_F(ReportsTest, StatusWithLinkDownAndIdleWorkflows) {
  auto sm = std::make_shared<StateMachine>();
  // The reason text given here is what the report must repeat as its Fault Reason line.
  sm->TransitionTo(State::FAULT, "Modbus consecutive poll errors exceeded limit");
  auto mb = DeadClient();
  auto print = cap.reader.Printer();
  auto hub = std::make_shared<HubManager>("127.0.0.1:1", 3, sm, mb);
  // Replaces the hub's connection check, so the report shows false without depending on a real
  // connection attempt.
  hub->isConnFn = [] { return false; };
  auto scan = std::make_shared<ScanWorkflow>(mb, sm, print);
  auto grab = std::make_shared<GrabManager>(mb, std::nullopt, 0, 0, print);
  // The bare pointers do not keep grab, scan and sm alive; the shared pointers held by this test
  // do.
  auto load = NewLoadWorkflow(mb, std::nullopt, grab.get(), scan.get(), sm.get(), print);
  cap.reader.sm = sm;
  cap.reader.mb = mb;
  cap.reader.hub = hub;
  cap.reader.scanWf = scan;
  cap.reader.grabMgr = grab;
  cap.reader.loadWf = load;
  // Discards whatever building the components may have printed, because the full output is
  // compared below.
  cap.Take();

  printStatus(cap.reader);
  auto lines = cap.Take();
  const std::string rule(53, '-');
  // Comparing the whole list fixes the order of the sections and their rules as well as the text.
  // The ranges follow from start and count: 500 + 28 - 1 = 527 and 1000 + 53 - 1 = 1052. The rates
  // are the client's defaults, as DeadClient sets none.
  const std::vector<std::string> want = {
      "",
      "=================== SYSTEM STATUS ===================",
      "  State Machine : FAULT (Duration: 0s)",
      "  Fault Reason  : Modbus consecutive poll errors exceeded limit",
      rule,
      "  Modbus TCP    : " + mb->GetAddr(),
      "    Connected   : false",
      "    Motion Regs : 500~527 (Count: 28, Rate: 200ms)",
      "    Limits Regs : 1000~1052 (Count: 53, Rate: 5000ms, Read-Only)",
      "    Success Poll: 0",
      "    Error Poll  : 1 (Consecutive: 1)",  // the failed dial
      "    Last Error  : " + mb->GetStats().LastError,
      rule,
      "  corvex      : 127.0.0.1:1 (Relay Line: 3)",
      "    Connected   : false",
      rule,
      "  Scan Workflow : IDLE (Last mode: truck, Waiting for next start)",
      rule,
      "  Load Workflow : IDLE",
      rule,
      "  Grab Workflow : IDLE",
      std::string(53, '='),
  };
  // The expected list takes its error text from the same field, so an empty error would match
  // unnoticed without this check.
  EXPECT_FALSE(mb->GetStats().LastError.empty());
  EXPECT_EQ(lines, want);
}

TEST_F(ReportsTest, StatusWithLinkUpShowsLatencyReferencePointAndChildren) {
  plc.SetInt32(1042, 1000);  // the PLC's reference point, whole mm
  plc.SetInt32(1048, 2000);
  // Z changes sign on the way to the report: 500 here is shown as -500.0, while X and Y keep
  // theirs.
  plc.SetInt32(1050, 500);
  auto mb = ConnectedClient();
  ASSERT_TRUE(mb->IsConnected());
  cap.reader.mb = mb;
  ProcessManagerOptions po;
  // Keeps the manager's base directory inside the temporary home.
  po.baseDir = home.path();
  cap.reader.pm = std::make_shared<ProcessManager>(po);  // nothing started

  printStatus(cap.reader);
  auto lines = cap.Take();
  EXPECT_TRUE(Has(lines, "    Connected   : true"));
  EXPECT_TRUE(Has(lines, "    Motion Regs : 500~527 (Count: 28, Rate: 20ms)"));
  // Latency and poll time differ from run to run, so only their format is checked.
  EXPECT_TRUE(std::regex_match(Find(lines, "    Last Latency: "),
                               std::regex(R"(    Last Latency: [0-9.]+(µs|ms|s))")));
  EXPECT_TRUE(std::regex_match(Find(lines, "    Last Poll   : "),
                               std::regex(R"(    Last Poll   : \d\d:\d\d:\d\d\.\d\d\d)")));
  EXPECT_FALSE(HasPrefix(lines, "    Last Error"));
  EXPECT_TRUE(Has(lines, "    Ref Point   : (X: 1000.0, Y: 2000.0, Z: -500.0 mm)"));
  EXPECT_TRUE(Has(lines, "  Child Processes:"));
  EXPECT_TRUE(Has(lines, "    corvex      : STOPPED"));
  EXPECT_TRUE(Has(lines, "    vantor      : STOPPED"));
  // The reader also holds this client, so polling would go on after the local pointer is gone;
  // stop it while the server is still up.
  mb->Stop();
}

TEST_F(ReportsTest, ModbusReportWithLinkUpShowsDestinationsHooksLimitsAndParameters) {
  plc.SetRegister(506, 12345);                        // X position (low word)
  // Negative values travel as 16-bit two's complement: -150 is stored as 65386 and must be read
  // back as signed, giving -15.0 mm/s.
  plc.SetRegister(500, static_cast<uint16_t>(-150));  // X velocity
  plc.SetRegister(502, 25);
  plc.SetInt32(1504, 25000);  // X destination as the PLC holds it
  // The hook positions lie ten registers apart, at 536, 546, 556 and 566. They get 5 to 8, which
  // is 0.5 to 0.8 mm, so the report counts 4/4 as holding.
  for (uint16_t h = 0; h < 4; ++h) plc.SetInt32(536 + 10 * h, 5 + h);  // hooks below 2.0 mm
  // The maximum sits in the lower register pair, but the report prints the minimum first.
  plc.SetInt32(1000, 50000);                                           // limits: X max, X min
  plc.SetInt32(1002, -1000);
  plc.SetInt32(1040, 30000);  // Y middle
  plc.SetRegister(1110, 800);
  plc.SetRegister(1230, 12);
  plc.SetRegister(1115, static_cast<uint16_t>(-5));
  plc.SetRegister(1117, 7);
  // Refuses only reads that start at 1134, so one parameter fails while its neighbours must still
  // show their values.
  plc.SetRefuseRead([](uint16_t addr, uint16_t) { return addr == 1134; });
  auto mb = ConnectedClient();
  ASSERT_TRUE(mb->IsConnected());
  cap.reader.mb = mb;

  printModbusData(cap.reader);
  auto lines = cap.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], std::string(33, '=') + " MODBUS MOTION DATA " + std::string(33, '='));
  EXPECT_EQ(lines[2],
            "Target: " + plc.addr() + " | Slave ID: 1 | Motion: 500~527 | Dest: 1504/1514/1524");
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(R"(Status: Connected=true \| RTT: \S+ \| Updated: \d\d:\d\d:\d\d\.\d{3})")));
  EXPECT_EQ(lines[5],
            " Axis |     Position (506/516/526) |      Dest (1504/1514/1524) |   Velocity "
            "(500/510/520) | ReqFreq (502/512/522)");
  // One row covers the scaling: 12345 is 1234.5 mm and 25000 is 2500.0 mm, while the frequency is
  // printed unscaled.
  EXPECT_EQ(lines[7],
            " X    |          12345 ( 1234.5mm) |          25000 ( 2500.0mm) |        -150 ( "
            "-15.0mm/s) |                25 Hz");
  EXPECT_TRUE(Has(lines,
                  "Grab Hook Motors (530~567, Threshold: < 2.0 mm => Holding | Currently "
                  "Holding: 4/4)"));
  EXPECT_TRUE(Has(lines,
                  " H1   |              5 (    0.5mm) | HOLDING (有袋)               |  "
                  "         0 (   0.0mm/s) |                 0 Hz"));
  EXPECT_TRUE(
      Has(lines, std::string(27, '=') + " SOFTWARE LIMITS (5000ms RO) " + std::string(26, '=')));
  EXPECT_TRUE(Has(lines, " X      |          -1000 ( -100.0mm) |          50000 ( 5000.0mm)"));
  EXPECT_TRUE(Has(lines, " Y-Mid  |          30000 ( 3000.0mm) | (Reg 1040 INT32)"));
  EXPECT_TRUE(Has(lines,
                  "  袋子直径 (Reg 1110):    800 mm  |  袋子高度 (Reg 1111):      0 mm  |  "
                  "装袋数量 (Reg 1230):     12"));
  EXPECT_TRUE(Has(lines, "  围栏间隙 (Reg 1115):     -5 mm"));
  // The prefix stops at the opening bracket, leaving the wording of the read error open.
  std::string tighten = Find(lines,
                             "  底层缩紧 (Reg 1117):      7  |  二层缩紧 (Reg 1118):      0  "
                             "|  缩紧距离 (Reg 1134): ERR(");
  EXPECT_FALSE(tighten.empty());
  EXPECT_EQ(lines.back(), std::string(82, '='));
  mb->Stop();
}

TEST_F(ReportsTest, ModbusReportWithLinkDownKeepsRememberedDestinationsOnly) {
  auto mb = DeadClient();
  // Stored only in the client, with no PLC involved; the row must show 4321 as 432.1 mm next to a
  // position of 0.
  mb->SetAxisDestInMemory("y", 4321);
  cap.reader.mb = mb;
  auto hub = std::make_shared<HubManager>("127.0.0.1:1", 1, nullptr, mb);
  // A hub with its own hook threshold is present, yet the hook table must stay out, since it
  // depends on polled hooks.
  hub->SetHookGrabThresholdMm(5);
  cap.reader.hub = hub;
  printModbusData(cap.reader);
  auto lines = cap.Take();
  // Before any successful poll, the round trip and the update time print as zero values.
  EXPECT_TRUE(HasPrefix(lines, "Status: Connected=false | RTT: 0s | Updated: 00:00:00.000"));
  EXPECT_TRUE(
      HasPrefix(lines, " Y    |              0 (    0.0mm) |           4321 (  432.1mm) |"));
  EXPECT_FALSE(HasPrefix(lines, "Grab Hook Motors"));  // no hooks polled
  EXPECT_FALSE(HasPrefix(lines, std::string(23, '=') + " PLC CARGO"));
  // The Y middle row depends on the configured register count, not on a completed read: the
  // default 53 reaches 1040, so it appears with zeros.
  EXPECT_TRUE(Has(lines, " Y-Mid  |              0 (    0.0mm) | (Reg 1040 INT32)"));
}

TEST_F(ReportsTest, YMidRowOnlyWhenTheLimitsBlockReachesIt) {
  // Twelve registers from 1000 end at 1011, well short of the Y middle value at 1040, so its row
  // is left out even with the link up.
  auto mb = ConnectedClient(12);
  cap.reader.mb = mb;
  printModbusData(cap.reader);
  auto lines = cap.Take();
  EXPECT_TRUE(HasPrefix(lines, "Start: 1000 | RegCount: 12 | Last Refreshed: "));
  EXPECT_FALSE(HasPrefix(lines, " Y-Mid"));
  mb->Stop();
}

TEST_F(ReportsTest, ModbusCommandWithoutClient) {
  // The word list includes the command's own name as its first entry.
  cmdModbus(cap.reader, {"modbus"});
  EXPECT_EQ(cap.Take(), (std::vector<std::string>{"[Modbus] Not initialized"}));
}

}  // namespace
}  // namespace crane
