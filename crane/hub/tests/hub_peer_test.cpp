// The hub manager on the real relay: corvex on a free port, a python3 socket
// client on the same relay line standing in for a hub tool, and for the
// machine commands the real `plc --fast` behind a started Modbus client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crane/machine/cargo_settings.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_manager.h"
#include "crane/hub/hub_ports.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/testing/log_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/test_support.h"
#include "liblink/link_client.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/testing/program_fixtures.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using common::testing::ChildProcess;
using common::testing::TempDir;

constexpr uint32_t kLine = 424242;

using common::testing::WaitUntil;

using Corvex = common::testing::CorvexProcess;

// The python client: Send() a chat text (or "RAW <line>"), Expect() the
// next received text that contains `needle`.
class Tool {
 public:
  explicit Tool(int port)
      : proc_("/usr/bin/python3",
              {.args = {std::string(TEST_SOURCE_DIR) + "/crane/hub/tests/hub_chat_client.py",
                        std::to_string(port), std::to_string(kLine)}}) {}
  bool Connected() { return proc_.WaitForLine("CONNECTED", 10s).has_value(); }
  void Send(const std::string& text) { proc_.WriteStdin(text + "\n"); }
  // The received line ("RX <text>" or "RAWRX <line>") holding `needle`.
  std::string Expect(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto line = proc_.WaitForLine(needle, timeout);
    return line ? *line : "MISSING: " + needle;
  }
  // Everything received so far, after reading for `d` more.
  std::string ReadFor(std::chrono::milliseconds d) {
    proc_.Drain(d);
    return proc_.Output();
  }
  // Sends a command and returns the reply line that begins with `reply`.
  std::string Ask(const std::string& text, const std::string& reply) {
    Send(text);
    return Expect("RX " + reply);
  }

 private:
  ChildProcess proc_;
};

using Plc = common::testing::PlcProcess;

class HubPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    corvex_ = std::make_unique<Corvex>(home_);
    tool_ = std::make_unique<Tool>(corvex_->port());
    ASSERT_TRUE(tool_->Connected());
  }
  void TearDown() override {
    if (hub_) hub_->Stop();
    load_.reset();
    grab_.reset();
    scan_.reset();
    hub_.reset();
    if (mb_) mb_->Stop();
  }
  // The manager (and, with a PLC, the Modbus client and workflows) started.
  void StartHub(const Plc* plc) { StartHub(plc != nullptr ? plc->addr() : ""); }
  // With a PLC address: a started Modbus client and the workflows too.
  void StartHub(const std::string& plcAddr) {
    sm_ = std::make_shared<StateMachine>();
    if (!plcAddr.empty()) {
      ModbusClientOptions o;
      o.addr = plcAddr;
      o.poll_ms = 50;
      o.limits_poll_ms = 500;
      mb_ = NewModbusClient(o);
      mb_->SetTimeoutMs(1000);
    }
    HubTiming t;
    t.tick = 150ms;
    t.posRecent = 100ms;
    t.link = &link_;
    hub_ = NewHubManager(corvex_->addr(), kLine, sm_, mb_, t);
    if (mb_) {
      scan_ = std::make_unique<ScanWorkflow>(mb_, sm_, nullptr);
      SetScanHub(*scan_, hub_.get());
      grab_ = NewGrabManager(mb_, HubPortFor(hub_.get()), 0, 0, nullptr);
      load_ = NewLoadWorkflow(mb_, HubPortFor(hub_.get()), grab_.get(), scan_.get(), sm_.get(), nullptr);
      hub_->scanWf = scan_.get();
      hub_->grabMgr = grab_.get();
      hub_->loadWf = load_.get();
      mb_->SetOnMotionUpdate(
          [h = hub_.get()](MotionData m, LimitsData l) { h->OnMotionUpdate(m, l); });
      mb_->Start();
      ASSERT_TRUE(WaitUntil([&] { return mb_->IsConnected(); }));
    }
    hub_->Start();
    // The first report proves the manager registered, so the tool's lines reach it.
    ASSERT_EQ(tool_->Expect("RX crane status state=").rfind("RX", 0), 0u);
  }

  common::testing::ScopedHome home_;
  std::unique_ptr<Corvex> corvex_;
  std::unique_ptr<Tool> tool_;
  liblink::Link link_{liblink::LinkOptions{.pause = 50ms, .dial_timeout = 2s}};
  std::shared_ptr<StateMachine> sm_;
  std::shared_ptr<ModbusClient> mb_;
  std::shared_ptr<HubManager> hub_;
  std::unique_ptr<ScanWorkflow> scan_;
  std::shared_ptr<GrabManager> grab_;
  std::shared_ptr<LoadWorkflow> load_;
};

TEST_F(HubPeer, ReportsAndCommandsThroughTheRelay) {
  StartHub(nullptr);
  EXPECT_EQ(tool_->Expect("RX crane status state="),
            "RX crane status state=INIT mb_connected=false");

  EXPECT_EQ(tool_->Ask("CRANE START", "crane ack start"), "RX crane ack start OK");
  EXPECT_EQ(sm_->GetState(), State::RUNNING);
  // A scan-data line and a broken chat line are dropped; later commands still run in order.
  tool_->Send("RAW 00000464 eJwDAAAAAAE=");
  tool_->Send("RAW f00002c8 !!!!");
  tool_->Send("all pause");
  tool_->Send("crane status");
  EXPECT_EQ(tool_->Expect("RX crane ack pause"), "RX crane ack pause OK");
  EXPECT_EQ(tool_->Expect("RX crane status state=PAUSED uptime="),
            "RX crane status state=PAUSED uptime=0s fault=\"\"");

  // What the manager sends: raw hub lines as they are, texts with line ends
  // and non-ASCII letters as chat.
  hub_->SendRawOrChat("  00000464 abc ");
  EXPECT_EQ(tool_->Expect("RAWRX 00000464"), "RAWRX 00000464 abc");
  hub_->SendChat("vantor drop 靠正方向\nsecond");
  EXPECT_EQ(tool_->Expect("RX vantor drop"), "RX vantor drop 靠正方向\\nsecond");
}

// A vantor result followed by a burst of scan data and a status command: the
// scan data never reaches the receive queue, so the command is answered.
TEST_F(HubPeer, ScanDataBurstLosesNoCommand) {
  testing::LogCapture log;
  StartHub(nullptr);
  tool_->Send(
      "vantor result valid=1 L=12000 W=2400 fence=800 floor=1200 yaw=0 floor_y=1200 "
      "pos=0,0,12000");
  for (int i = 0; i < 150; i++) tool_->Send("RAW 00000464 eJwDAAAAAAE=");
  EXPECT_EQ(tool_->Ask("crane status", "crane status state=INIT uptime=").rfind("RX ", 0), 0u);
  EXPECT_EQ(log.Count("[Hub] RX queue full"), 0);
  hub_->Stop();  // before the capture ends: the link's task logs into it
}

TEST_F(HubPeer, MotionAndMachineCommandsAgainstThePlc) {
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  StartHub(&plc);
  EXPECT_EQ(tool_->Expect("RX crane status state=INIT mb_connected=true"),
            "RX crane status state=INIT mb_connected=true");
  // At rest the tick repeats the position (origin: the middle of the limits).
  EXPECT_EQ(tool_->Expect("RX pos "), "RX pos 0 0 0");

  // Fast poll (the scan pass): the tick reports the state only.
  mb_->SetFastPollMs(30);
  tool_->Expect("RX crane status state=");
  tool_->Expect("RX crane status state=");  // a tick begun after the switch
  const size_t from = tool_->ReadFor(0ms).size();
  const std::string fastTicks = tool_->ReadFor(500ms).substr(from);
  EXPECT_EQ(fastTicks.find("RX pos"), std::string::npos) << fastTicks;
  EXPECT_NE(fastTicks.find("RX crane status state=INIT mb_connected=true"), std::string::npos);
  mb_->SetFastPollMs(0);

  EXPECT_EQ(tool_->Ask("crane move x 500mm 50", "crane ack move"),
            "RX crane ack move OK axis=x dest=500.0mm (rel=500.0mm) freq=50Hz");
  EXPECT_EQ(tool_->Expect("RX pos 5000 0 0", 20s), "RX pos 5000 0 0");

  struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"crane move x", "crane ack move ERROR usage: crane move x <dest> [freq]"},
      {"crane move 1 2", "crane ack move ERROR usage: crane move <x> <y> <z> [freq]"},
      {"crane move 1m 2m abc", "crane ack move ERROR invalid coordinates"},
      {"crane move z 1m fast", "crane ack move ERROR invalid freq: \"fast\""},
      {"crane move y 1km", "crane ack move ERROR invalid destination: "},
      {"crane move ref", "crane ack move ERROR no reference point configured"},
      {"crane move x 99m", "crane ack move ERROR "},
      {"crane halt q", "crane ack halt ERROR invalid axis \"q\""},
      {"crane halt", "crane ack halt OK target=all"},
      {"crane stop X", "crane ack stop OK axis=x"},
      {"crane transform status", "crane ack transform status val=0 reg=1227"},
      {"crane ref", "crane ack ref status valid=0"},
      {"crane ref set 5q", "crane ack ref ERROR invalid z: "},
      {"crane ref set", "crane ack ref OK set x=500.0 y=0.0 z="},
      {"crane ref foo", "crane ack ref status valid=1 x=500.0 y=0.0"},
      {"crane move ref 30", "crane ack move OK ref x=500.0mm y=0.0mm z=0.0mm freq=30Hz"},
      {"crane ref clear", "crane ack ref OK cleared"},
      {"crane grab 5", "crane ack grab ERROR invalid bag count: \"5\" (allowed: 0, 1, 2, 3, 4)"},
      {"crane grab two", "crane ack grab ERROR invalid bag count: \"two\""},
      {"crane grab", "crane ack grab ERROR usage: crane grab <0..4> [status|stop]"},
      {"crane grab stop", "crane ack grab OK idle"},
      {"crane grab status", "crane ack grab status running=false count=0 duration=0s"},
  };
  for (auto& c : cases) {
    std::string got = tool_->Ask(c.text, "crane ack");
    EXPECT_EQ(got.rfind(std::string("RX ") + c.reply, 0), 0u) << c.text << " -> " << got;
  }
  EXPECT_EQ(sm_->GetState(), State::INIT);  // axis stops leave the state alone

  // A marker from vantor: shown by the scan status, and the reference point's
  // offset from it by the ref replies.
  tool_->Send("vantor marker valid=1 x=1.5 y=-2 z=3 r=100 ground_y=-2 pos=1000,0,0");
  ASSERT_TRUE(WaitUntil([&] { return scan_->GetLastMarker().second; }));
  std::string scanStatus = tool_->Ask("crane scan status", "crane ack scan status");
  EXPECT_NE(
      scanStatus.find(" marker=(valid=1 x=1.5 y=-2.0 z=3.0 ground_y=-2.0 crane=100.0,0.0,0.0)"),
      std::string::npos)
      << scanStatus;
  std::string refSet = tool_->Ask("crane ref set -500mm", "crane ack ref");
  EXPECT_EQ(refSet.rfind("RX crane ack ref OK set x=500.0 y=0.0 z=-500.0 x_raw=5000 y_raw=0 ", 0),
            0u)
      << refSet;
  EXPECT_NE(refSet.find(" offset=(dX=400.0,dY=0.0,dZ=-500.0)"), std::string::npos) << refSet;
  EXPECT_NE(tool_->Ask("crane ref status", "crane ack ref").find(" offset=(dX=400.0,"),
            std::string::npos);
  // Relative moves are now measured from the reference point.
  EXPECT_EQ(tool_->Ask("crane move x 100mm", "crane ack move"),
            "RX crane ack move OK axis=x dest=600.0mm (rel=100.0mm) freq=25Hz");
  EXPECT_EQ(tool_->Ask("crane ref clear", "crane ack ref"), "RX crane ack ref OK cleared");

  // The transform announces the square shape before its reply. (The status
  // reports name the shape in force too, "line" until then: they are passed
  // over.)
  tool_->Send("crane transform");
  EXPECT_EQ(tool_->Expect("RX vantor hooks shape square"), "RX vantor hooks shape square");
  EXPECT_EQ(tool_->Expect("RX crane ack transform"),
            "RX crane ack transform OK triggered reg=1227");

  // A grab: started, reported running, stopped.
  EXPECT_EQ(tool_->Ask("crane grab 2", "crane ack grab"), "RX crane ack grab OK started count=2");
  EXPECT_EQ(tool_->Ask("crane grab status", "crane ack grab status")
                .rfind("RX crane ack grab status running=true count=2 duration=", 0),
            0u);
  // The grab manager reports the cancel itself; the reply follows.
  tool_->Send("crane grab stop");
  EXPECT_EQ(tool_->Expect("RX crane ack grab OK stopped"), "RX crane ack grab OK stopped");
}

TEST_F(HubPeer, ResultsPlacementAndPlanThroughTheRelay) {
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  StartHub(&plc);

  EXPECT_EQ(tool_->Ask("crane place status", "crane ack place"),
            "RX crane ack place status valid=0");
  EXPECT_EQ(tool_->Ask("crane place 1200mm 1500mm 10", "crane ack place"),
            "RX crane ack place ERROR no valid carriage scan result");

  // vantor's result: kept by the scan workflow with the origin added.
  tool_->Send(
      "vantor result valid=1 L=12000 W=2400 fence=800 floor=1200 yaw=0 floor_y=1200 "
      "pos=0,0,12000");
  ASSERT_TRUE(WaitUntil([&] { return scan_->GetLastTruck().second; }));
  EXPECT_EQ(tool_->Ask("crane truck status", "crane ack truck"),
            "RX crane ack truck status valid=1 length=12000.0 width=2400.0 fence_h=800.0 "
            "floor_h=1200.0 yaw=0.00 align=靠负方向 load_dir=0");

  struct {
    const char* text;
    const char* reply;
  } errors[] = {
      {"crane place",
       "crane ack place ERROR invalid PLC parameters: diam=0(1110) height=0(1111) "
       "qty=0(1230)"},
      {"crane place 1200mm 1500mm 10 foo", "crane ack place ERROR invalid option \"foo\""},
      {"crane place 0 1500mm 10", "crane ack place ERROR invalid diameter \"0\""},
      {"crane place 1200mm 1500mm 0", "crane ack place ERROR invalid quantity \"0\""},
      {"crane place align sideways", "crane ack place align ERROR invalid alignment \"sideways\""},
      {"crane place centergap -1mm", "crane ack place centergap ERROR "},
      {"crane plan", "crane ack plan ERROR no active cargo placement plan"},
      {"crane plan align 2", "crane ack plan align ERROR invalid alignment \"2\""},
  };
  for (auto& c : errors) {
    std::string got = tool_->Ask(c.text, "crane ack");
    EXPECT_EQ(got.rfind(std::string("RX ") + c.reply, 0), 0u) << c.text << " -> " << got;
  }

  EXPECT_EQ(tool_->Ask("crane place centergap 150mm", "crane ack place"),
            "RX crane ack place centergap OK center_gap=150.0");
  EXPECT_EQ(tool_->Ask("crane place midgap", "crane ack place"),
            "RX crane ack place centergap OK center_gap=150.0 plc_1114=0");

  // A typed placement: the layout goes to the hub before the reply.
  tool_->Send("crane place 1200mm 1500mm 10 300mm positive");
  EXPECT_EQ(tool_->Expect("RX vantor cargo").rfind("RX vantor cargo json ", 0), 0u);
  std::string placed = tool_->Expect("RX crane ack place");
  EXPECT_EQ(placed.rfind("RX crane ack place OK count=10 layers=", 0), 0u) << placed;
  EXPECT_EQ(tool_->Ask("crane place status", "crane ack place")
                .rfind("RX crane ack place status valid=1 count=10 layers=", 0),
            0u);

  EXPECT_EQ(tool_->Ask("crane plan 2500mm 80mm 10mm", "crane ack plan"),
            "RX crane ack plan ERROR too many parameters \"10mm\"");
  tool_->Send("crane plan 2500mm 80mm positive");
  EXPECT_EQ(tool_->Expect("RX vantor plan").rfind("RX vantor plan json ", 0), 0u);
  EXPECT_EQ(tool_->Expect("RX vantor cargo").rfind("RX vantor cargo json ", 0), 0u);
  std::string planned = tool_->Expect("RX crane ack plan");
  EXPECT_EQ(planned.rfind("RX crane ack plan OK total_steps=", 0), 0u) << planned;
  EXPECT_NE(planned.find("alignment=靠正方向"), std::string::npos) << planned;
  EXPECT_EQ(tool_->Ask("crane plan status", "crane ack plan")
                .rfind("RX crane ack plan status valid=1 total_steps=", 0),
            0u);
  // Without a word the PLC's conveyor direction (0 on the simulator) wins.
  EXPECT_EQ(tool_->Ask("crane plan align", "crane ack plan"),
            "RX crane ack plan align OK alignment=靠负方向 dir=0");
  EXPECT_EQ(tool_->Ask("crane plan align 1", "crane ack plan"),
            "RX crane ack plan align OK alignment=靠正方向");

  // Clearing the plan keeps the layout; clearing the layout drops both.
  tool_->Send("crane plan clear");
  EXPECT_EQ(tool_->Expect("RX vantor plan"), "RX vantor plan clear");
  EXPECT_EQ(tool_->Expect("RX crane ack plan"), "RX crane ack plan OK cleared");
  EXPECT_EQ(tool_->Ask("crane plan status", "crane ack plan"), "RX crane ack plan status valid=0");
  EXPECT_EQ(tool_->Ask("crane place status", "crane ack place")
                .rfind("RX crane ack place status valid=1", 0),
            0u);
  tool_->Send("crane place clear");
  EXPECT_EQ(tool_->Expect("RX vantor cargo"), "RX vantor cargo clear");
  EXPECT_EQ(tool_->Expect("RX crane ack place"), "RX crane ack place OK cleared");
  EXPECT_EQ(tool_->Ask("crane place status", "crane ack place"),
            "RX crane ack place status valid=0");
}

TEST_F(HubPeer, ScanAndLoadCommands) {
  Plc plc;
  ASSERT_GT(plc.port(), 0);
  StartHub(&plc);
  struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"crane scan status",
       "crane ack scan status running=false step=\"Idle\" mode=truck "
       "duration=0s"},
      {"crane scan 80 fast", "crane ack scan ERROR unknown scan subcommand \"80\""},
      {"crane scan Fast", "crane ack scan ERROR unknown scan subcommand \"Fast\""},
      {"crane scan marker fast", "crane ack scan ERROR unknown scan marker subcommand \"fast\""},
      {"crane scan stop", "crane ack scan OK stopped"},
      {"crane load status", "crane ack load status running=0 idle"},
      {"crane load 0", "crane ack load ERROR invalid argument \"0\""},
      {"crane load x", "crane ack load ERROR invalid argument \"x\""},
      {"crane load step on", "crane ack load OK step=on"},
      {"crane load step OFF", "crane ack load OK step=off"},
      {"crane load stop", "crane ack load OK aborted"},
      {"crane load", "crane ack load ERROR "},  // no plan to run
      {"crane step", "crane ack step ERROR "},
  };
  for (auto& c : cases) {
    std::string got = tool_->Ask(c.text, "crane ack");
    EXPECT_EQ(got.rfind(std::string("RX ") + c.reply, 0), 0u) << c.text << " -> " << got;
  }

  // A truck scan starts with its mode given, refuses a second start, stops.
  EXPECT_EQ(tool_->Ask("crane scan 80", "crane ack scan"),
            "RX crane ack scan OK started mode=truck");
  std::string again = tool_->Ask("crane scan", "crane ack scan");
  EXPECT_EQ(again.rfind("RX crane ack scan ERROR scan workflow is already running", 0), 0u)
      << again;
  std::string status = tool_->Ask("crane scan marker status", "crane ack scan status");
  EXPECT_EQ(status.rfind("RX crane ack scan status running=true step=", 0), 0u) << status;
  EXPECT_NE(status.find(" mode=truck "), std::string::npos) << status;
  EXPECT_EQ(tool_->Ask("crane scan stop", "crane ack scan"), "RX crane ack scan OK stopped");
  EXPECT_TRUE(WaitUntil([&] { return !scan_->IsRunning(); }));

  // "halt" stops a running scan with the stop fault before it stops the axes.
  EXPECT_EQ(tool_->Ask("crane scan marker 50", "crane ack scan"),
            "RX crane ack scan OK started mode=marker");
  EXPECT_EQ(tool_->Ask("crane halt", "crane ack halt"), "RX crane ack halt OK target=all");
  EXPECT_TRUE(WaitUntil([&] { return !scan_->IsRunning(); }));
  EXPECT_EQ(scan_->GetLastFault().code, 114);
  EXPECT_EQ(scan_->GetLastFault().reason, "Remote command via Hub: halt");
  EXPECT_NE(tool_->Ask("crane scan status", "crane ack scan status").find(" mode=marker "),
            std::string::npos);
}

// Against a plain register server holding the PLC's parameters: placement
// and plan from the PLC's registers, the alignment writes, and a single-step
// load started, reported, confirmed and stopped from the hub.
TEST_F(HubPeer, PlcParametersAndSingleStepLoad) {
  testing::LibmodbusServer srv;
  ASSERT_GT(srv.port(), 0);
  srv.SetInt32(1000, 100000);  // X max / min, Y, Z (0.1 mm)
  srv.SetInt32(1002, -100000);
  srv.SetInt32(1004, 50000);
  srv.SetInt32(1006, -50000);
  srv.SetInt32(1008, 50000);
  srv.SetInt32(1010, -50000);
  srv.SetRegister(1110, 1000);  // diameter: two columns on the bed
  srv.SetRegister(1111, 1500);  // height
  srv.SetRegister(1112, 2500);  // rope length
  srv.SetRegister(1113, 90);    // layer-2 settle
  srv.SetRegister(1114, 120);   // layer-1 centre gap
  srv.SetRegister(1115, 250);   // fence gap
  srv.SetRegister(1230, 4);     // bag count
  srv.SetRegister(1052, 1);     // conveyor direction: positive
  StartHub(srv.addr());
  tool_->Send(
      "vantor result valid=1 L=12000 W=2400 fence=800 floor=1200 yaw=0 floor_y=1200 "
      "pos=0,0,12000");
  ASSERT_TRUE(WaitUntil([&] { return scan_->GetLastCargo().has_value(); }));  // auto place

  EXPECT_EQ(tool_->Ask("crane place", "crane ack place"), "RX crane ack place OK count=4 layers=1");
  auto cargo = scan_->GetLastCargo();
  ASSERT_TRUE(cargo.has_value());
  EXPECT_EQ(cargo->FenceGap, 250);
  EXPECT_EQ(cargo->Layer1CenterGap, 120);
  EXPECT_NE(tool_->Ask("crane place midgap", "crane ack place").find(" plc_1114=120"),
            std::string::npos);

  EXPECT_EQ(tool_->Ask("crane plan align", "crane ack plan"),
            "RX crane ack plan align OK alignment=靠正方向 dir=1");
  EXPECT_EQ(tool_->Ask("crane plan negative", "crane ack plan").rfind("RX crane ack plan OK", 0),
            0u);
  EXPECT_EQ(srv.Register(1052), 0);  // the alignment word went to the PLC
  EXPECT_EQ(GetRopeLength(), 2500);  // not typed: from the PLC
  EXPECT_EQ(GetLayer2Settle(), 90);
  std::string planned = tool_->Ask("crane plan", "crane ack plan");
  EXPECT_NE(planned.find("alignment=靠负方向"), std::string::npos) << planned;  // PLC: 0 now

  EXPECT_EQ(tool_->Ask("crane load step auto", "crane ack load"),
            "RX crane ack load OK started mode=step");
  ASSERT_TRUE(WaitUntil([&] { return load_->IsWaitingStep(); }));
  std::string status = tool_->Ask("crane load status", "crane ack load status");
  EXPECT_EQ(status.rfind("RX crane ack load status running=1 step=1 total=", 0), 0u) << status;
  EXPECT_NE(status.find("sub=\"[WAITING USER INPUT] "), std::string::npos) << status;
  EXPECT_EQ(tool_->Ask("crane load", "crane ack load ERROR"),
            "RX crane ack load ERROR loading workflow already running");
  EXPECT_EQ(tool_->Ask("crane step", "crane ack step"), "RX crane ack step OK stepped");
  // Now the grab waits for the PLC, not for an answer.
  ASSERT_TRUE(WaitUntil([&] { return srv.Register(1225) == 1; }));
  EXPECT_EQ(tool_->Ask("crane load step", "crane ack load ERROR"),
            "RX crane ack load ERROR workflow running but not waiting for step");
  EXPECT_EQ(tool_->Ask("crane step", "crane ack step"),
            "RX crane ack step ERROR workflow running but not waiting for step");

  tool_->Send("crane load stop");
  EXPECT_EQ(tool_->Expect("RX crane ack load OK aborted"), "RX crane ack load OK aborted");
  ASSERT_TRUE(WaitUntil([&] { return !load_->IsRunning(); }));
  EXPECT_EQ(tool_->Ask("crane load status", "crane ack load status"),
            "RX crane ack load status running=0 idle");
  EXPECT_EQ(tool_->Ask("crane load reset", "crane ack load"), "RX crane ack load OK reset");
  srv.SetRegister(1223, 0);
  srv.SetRegister(1225, 0);
  EXPECT_EQ(tool_->Ask("crane load restart 5 step", "crane ack load"),
            "RX crane ack load OK restarted");
  ASSERT_TRUE(WaitUntil([&] { return load_->IsWaitingStep(); }));
  EXPECT_EQ(tool_->Ask("crane load step 2", "crane ack load OK"), "RX crane ack load OK stepped");
  tool_->Send("crane stop");
  EXPECT_EQ(tool_->Expect("RX crane ack stop"), "RX crane ack stop OK");
  EXPECT_TRUE(WaitUntil([&] { return !load_->IsRunning(); }));
  EXPECT_EQ(sm_->GetState(), State::READY);
}

}  // namespace
}  // namespace crane
