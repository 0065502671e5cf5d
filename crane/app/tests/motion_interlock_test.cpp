// One motion sequence at a time, through crane's real start-up wiring against
// the plc simulator behind a recording proxy that also serves the load
// trigger 1223: a scan does not start while a load runs and a load not while
// a scan runs, whether the console, the hub or the PLC asks; the layout and
// plan are not changed under a running load; "plan" during a scan leaves the
// scan running; and the late result of a stopped scan changes nothing.
//
// Runs are held still where the test acts, never caught in a time window: a
// load in single-step mode waits at its first prompt and writes nothing, and
// a scan's Z travel is halted by the PLC (its locate coil) and resumed by it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crane/app/app.h"
#include "crane/planner/cargo.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/console/tests/console_commands_fixture.h"
#include "crane/hub/tests/hub_test_util.h"
#include "crane/testing/modbus_recording_proxy.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ModbusRecordingProxy;
using testing::SentTexts;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr uint16_t kLoadTrig = 1223;
constexpr uint16_t kScanTrig = 1224;
constexpr uint16_t kZLocateCoil = 1520;
constexpr char kTruckResult[] =
    "vantor result valid=1 l=12000 w=2400 fence=1500 floor=1200 pos=0,0,0";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MotionInterlockTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    plc_ = std::make_unique<testing::Plc>();
    ASSERT_GT(plc_->port(), 0);
    proxy_ = std::make_unique<ModbusRecordingProxy>(plc_->port(), std::vector<uint16_t>{kLoadTrig});
    ASSERT_GT(proxy_->port(), 0);
    // The PLC's own hand on its registers, past the proxy.
    plcSide_ = testing::StartClient(plc_->addr());
    sm_ = std::make_shared<StateMachine>();
    reader.sm.store(sm_);
    Config cfg = DefaultConfig();
    cfg.AutoProc = false;
    cfg.ModbusAddr = proxy_->addr();
    cfg.ModbusPollMs = 20;
    cfg.LimitsPollMs = 200;
    cfg.ModbusTimeoutMs = 500;
    cfg.HubAddrPort = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
    app_ = std::make_unique<CraneApp>(readerPtr);
    app_->Build(cfg, HubTiming{.tick = 100ms, .posRecent = 50ms});
    hub_.Attach(*app_->hub);
    app_->StartLinks();
    ASSERT_TRUE(WaitUntil([&] { return sm_->GetState() == State::READY; }));
    ASSERT_TRUE(WaitUntil([&] { return app_->mb->GetLimitsData().last_read.has_value(); }));
    ASSERT_TRUE(WaitUntil([&] { return plcSide_->IsConnected(); }));
  }
  void TearDown() override {
    app_->Shutdown();
    app_->WaitTasks();
    app_.reset();
    plcSide_->Stop();
    proxy_.reset();
    plc_.reset();
    ConsoleFixture::TearDown();
  }

  // Sends a remote command and returns its reply (the last "crane ack"/"crane
  // status" text it sent).
  std::string Remote(const std::string& text) {
    hub_.Clear();
    app_->hub->dispatchCommand(text);
    std::string reply;
    for (const auto& t : hub_.Texts())
      if (t.rfind("crane ", 0) == 0) reply = t;
    return reply;
  }

  // A stored truck, a layout of four bags on it and its plan.
  void MakeLayoutAndPlan() {
    app_->hub->dispatchCommand(kTruckResult);
    auto [truck, held] = app_->scanWf->GetLastTruck();
    ASSERT_TRUE(held && truck.Valid);
    ASSERT_THAT(Run("place 1000mm 1200mm 4"), HasSubstr("[Place] Using detected carriage"));
    ASSERT_THAT(Run("plan"), Not(HasSubstr("[Error]")));
    ASSERT_TRUE(app_->scanWf->GetLastLoadingPlan().has_value());
  }

  // A load in single-step mode, waiting at its first prompt.
  void StartHeldLoad() {
    ASSERT_THAT(Run("load step"), Not(HasSubstr("[Error]")));
    ASSERT_TRUE(WaitUntil([&] { return app_->loadWf->IsWaitingStep(); }));
  }

  void StopLoad() {
    Run("load stop");
    ASSERT_TRUE(WaitUntil([&] { return !app_->loadWf->IsRunning(); }));
  }

  // Halts Z the way the PLC would; the scan waits on it for good.
  // Starts a marker scan and holds it in step 1 once its Z move is under way.
  void StartHeldScan() {
    const size_t from = proxy_->WriteCount();
    ASSERT_THAT(Run("scan marker 1"), HasSubstr("[OK] Scan workflow started in MARKER detection"));
    ASSERT_TRUE(WaitUntil([&] {
      auto w = proxy_->Writes();
      for (size_t i = from; i < w.size(); i++)
        if (w[i].function == 5 && w[i].addr == kZLocateCoil && w[i].values == std::vector<int>{1})
          return true;
      return false;
    }));
    HaltZ();
  }
  void HaltZ() { ASSERT_TRUE(plcSide_->WriteSingleCoil(kZLocateCoil, false).ok()); }
  void ResumeZ() { ASSERT_TRUE(plcSide_->WriteSingleCoil(kZLocateCoil, true).ok()); }

  // Waits until crane's poll has read `reg` at least twice more.
  bool PolledTwice(uint16_t reg) {
    const size_t n = proxy_->ReadsOf(reg);
    return WaitUntil([&] { return proxy_->ReadsOf(reg) >= n + 2; });
  }

  struct Files {
    std::string cargo, plan, reference;
    bool operator==(const Files&) const = default;
    friend void PrintTo(const Files& f, std::ostream* os) {
      *os << "cargo.json:\n"
          << f.cargo << "\nloading_plan.json:\n"
          << f.plan << "\nreference.json:\n"
          << f.reference;
    }
  };
  Files Snapshot() {
    return {ReadFile(DefaultCargoPath()), ReadFile(DefaultLoadingPlanPath()),
            ReadFile(GetReferenceFilePath())};
  }

  std::unique_ptr<testing::Plc> plc_;
  std::unique_ptr<ModbusRecordingProxy> proxy_;
  std::shared_ptr<ModbusClient> plcSide_;
  std::shared_ptr<StateMachine> sm_;
  SentTexts hub_;
  std::unique_ptr<CraneApp> app_;
};

TEST_F(MotionInterlockTest, ScanStartDuringALoadIsRefusedAndWritesNothing) {
  MakeLayoutAndPlan();
  StartHeldLoad();
  const size_t before = proxy_->WriteCount();

  EXPECT_THAT(Run("scan"), HasSubstr("[Error] Failed to start scan: loading workflow is running"));
  EXPECT_THAT(Run("scan marker"),
              HasSubstr("[Error] Failed to start marker scan: loading workflow is running"));
  EXPECT_EQ(Remote("crane scan"), "crane ack scan ERROR loading workflow is running");
  EXPECT_EQ(Remote("crane scan marker 30"), "crane ack scan ERROR loading workflow is running");
  // The PLC asks: the trigger waits while the load runs.
  ASSERT_TRUE(plcSide_->WriteScanTrigger(1).ok());
  ASSERT_TRUE(PolledTwice(kScanTrig));
  EXPECT_FALSE(app_->scanWf->IsRunning());
  // A trigger that slipped past the gate is refused the same way.
  app_->OnScanTrigger();
  EXPECT_THAT(Output(), HasSubstr("[Scan] [Error] PLC trigger (reg 1224) failed to start scan "
                                  "workflow: loading workflow is running"));

  EXPECT_EQ(proxy_->WriteCount(), before) << "the refused scan wrote to the PLC";
  EXPECT_EQ(app_->scanWf->GetLastFault().code, kFaultNone);
  EXPECT_TRUE(app_->loadWf->IsWaitingStep());

  // The PLC still asks once the load has ended: its trigger was kept armed.
  StopLoad();
  ASSERT_TRUE(WaitUntil([&] { return app_->scanWf->IsRunning(); }));
  ASSERT_TRUE(WaitUntil([&] {
    auto v = proxy_->ValuesWritten(kScanTrig, before);
    return !v.empty() && v.front() == 2;
  }));
  Run("scan stop");
}

TEST_F(MotionInterlockTest, LoadStartDuringAScanIsRefusedAndPlanLeavesTheScanRunning) {
  MakeLayoutAndPlan();
  // Progress that a refused restart must not wipe.
  LoadingPlan progressed = *app_->scanWf->GetLastLoadingPlan();
  ASSERT_FALSE(progressed.Steps.empty());
  progressed.Steps[0].Grabbed = true;
  progressed.CurrentStep = 1;
  ASSERT_TRUE(app_->scanWf->SetLastLoadingPlan(progressed).ok());
  const size_t start = proxy_->WriteCount();
  StartHeldScan();  // step 1: Z to its upper limit

  EXPECT_THAT(Run("load"),
              HasSubstr("[Error] Failed to start loading workflow: scan workflow is running"));
  EXPECT_THAT(Run("load step"),
              HasSubstr("[Error] Failed to start loading workflow: scan workflow is running"));
  EXPECT_EQ(Remote("crane load"), "crane ack load ERROR scan workflow is running");
  EXPECT_EQ(Remote("crane load 2 step"), "crane ack load ERROR scan workflow is running");
  EXPECT_EQ(Remote("crane step"), "crane ack step ERROR scan workflow is running");
  EXPECT_EQ(Remote("crane load restart"), "crane ack load ERROR scan workflow is running");
  proxy_->SetLocal(kLoadTrig, 1);
  ASSERT_TRUE(PolledTwice(kLoadTrig));
  EXPECT_FALSE(app_->loadWf->IsRunning());
  app_->OnLoadTrigger();
  EXPECT_THAT(Output(), HasSubstr("[Load] [Error] PLC trigger (reg 1223) failed to start loading "
                                  "workflow: scan workflow is running"));
  proxy_->SetLocal(kLoadTrig, 0);
  EXPECT_EQ(app_->loadWf->GetLastFault().code, kFaultNone);
  ASSERT_TRUE(app_->scanWf->GetLastLoadingPlan().has_value());
  EXPECT_TRUE(app_->scanWf->GetLastLoadingPlan()->Steps[0].Grabbed);

  // A plan made meanwhile leaves the scan's register alone.
  EXPECT_THAT(Remote("crane plan"), HasSubstr("crane ack plan OK total_steps="));
  EXPECT_THAT(Run("plan"), Not(HasSubstr("[Error]")));

  for (const auto& w : proxy_->Writes()) {
    EXPECT_NE(w.addr, kLoadTrig) << "the refused load wrote its trigger";
    EXPECT_NE(w.addr, 1225) << "the refused load grabbed";
  }
  EXPECT_EQ(proxy_->ValuesWritten(kScanTrig, start), (std::vector<int>{2, 3}));

  // The scan goes on past the next cancel check.
  ResumeZ();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto v = proxy_->ValuesWritten(kScanTrig, start);
        return v.size() >= 3;
      },
      20s));
  EXPECT_EQ(proxy_->ValuesWritten(kScanTrig, start)[2], 4);
  EXPECT_TRUE(app_->scanWf->IsRunning());
  EXPECT_THAT(Output(), Not(HasSubstr("[Scan] [Cancel]")));
  Run("scan stop");
  ASSERT_TRUE(WaitUntil([&] { return !app_->scanWf->IsRunning(); }));
}

TEST_F(MotionInterlockTest, LayoutPlanAndTruckStayAsTheyAreDuringALoad) {
  MakeLayoutAndPlan();
  StartHeldLoad();
  const Files files = Snapshot();
  const auto cargo = app_->scanWf->GetLastCargo();
  const auto plan = app_->scanWf->GetLastLoadingPlan();
  const auto truck = app_->scanWf->GetLastTruck().first;
  const size_t before = proxy_->WriteCount();

  const std::pair<const char*, const char*> console[] = {
      {"place 1000mm 1200mm 6",
       "[Error] Cylinder placement not changed: loading workflow is running"},
      {"place", "[Error] Cylinder placement not changed: loading workflow is running"},
      {"place clear", "[Error] Cylinder placement not changed: loading workflow is running"},
      {"plan", "[Error] Cylinder loading plan not changed: loading workflow is running"},
      {"plan 2m 100mm", "[Error] Cylinder loading plan not changed: loading workflow is running"},
      {"plan rope 2m", "[Error] Cylinder loading plan not changed: loading workflow is running"},
      {"plan align positive",
       "[Error] Cylinder loading plan not changed: loading workflow is running"},
      {"plan clear", "[Error] Cylinder loading plan not changed: loading workflow is running"},
      {"truck drop", "[Error] Carriage not lowered: loading workflow is running"},
  };
  for (const auto& [line, want] : console) EXPECT_THAT(Run(line), HasSubstr(want)) << line;
  const std::pair<const char*, const char*> remote[] = {
      {"crane place 1000mm 1200mm 6", "crane ack place ERROR loading workflow is running"},
      {"crane place", "crane ack place ERROR loading workflow is running"},
      {"crane place clear", "crane ack place ERROR loading workflow is running"},
      {"crane plan", "crane ack plan ERROR loading workflow is running"},
      {"crane plan 2m", "crane ack plan ERROR loading workflow is running"},
      {"crane plan clear", "crane ack plan ERROR loading workflow is running"},
      {"crane truck drop", "crane ack truck drop ERROR loading workflow is running"},
  };
  for (const auto& [text, want] : remote) EXPECT_EQ(Remote(text), want) << text;
  // vantor's result would replace the layout under the load.
  Output();
  app_->hub->dispatchCommand("vantor result valid=1 l=9000 w=2400 fence=1200 floor=900 pos=0,0,0");
  EXPECT_THAT(Output(), HasSubstr("[Scan] Ignoring vantor truck result: loading workflow is "
                                  "running (layout and plan kept)"));
  // What reads still answer.
  EXPECT_THAT(Remote("crane place status"), HasSubstr("crane ack place status valid=1 count=4"));
  EXPECT_THAT(Remote("crane plan status"), HasSubstr("crane ack plan status valid=1"));

  EXPECT_EQ(Snapshot(), files);
  ASSERT_TRUE(app_->scanWf->GetLastCargo() && cargo);
  EXPECT_EQ(app_->scanWf->GetLastCargo()->Count, cargo->Count);
  ASSERT_TRUE(app_->scanWf->GetLastLoadingPlan() && plan);
  EXPECT_EQ(app_->scanWf->GetLastLoadingPlan()->TotalSteps, plan->TotalSteps);
  EXPECT_EQ(app_->scanWf->GetLastTruck().first.FloorHeight, truck.FloorHeight);
  EXPECT_EQ(proxy_->WriteCount(), before) << "a refused command wrote to the PLC";
  EXPECT_TRUE(app_->loadWf->IsWaitingStep());

  StopLoad();
  EXPECT_THAT(Run("place clear"), HasSubstr("[OK] Cylinder placement and loading plan cleared"));
}

TEST_F(MotionInterlockTest, AStoppedScansLateResultChangesNothing) {
  MakeLayoutAndPlan();
  struct Case {
    const char* name;
    std::function<void()> stop;
    const char* result;
    const char* ignored;
    int code;  // what the scan register is left holding
  };
  const Case cases[] = {
      {"console scan stop", [&] { Run("scan stop"); },
       "vantor result valid=1 l=2436.7 w=768 fence=400 floor=300 pos=0,0,0",
       "[Scan] Ignoring vantor truck result from stopped scan", -114},
      {"remote scan stop", [&] { Remote("crane scan stop"); }, "vantor result valid=0",
       "[Scan] Ignoring vantor truck result from stopped scan", -114},
      {"remote halt", [&] { Remote("crane halt"); },
       "vantor marker valid=1 x=10 y=0 z=20 r=300 pos=100,0,0",
       "[Scan] Ignoring vantor marker result from stopped scan", -114},
      {"link loss",
       [&] {
         app_->abortActiveWorkflows("Modbus connection lost: test", kFaultScanLinkLost,
                                    kFaultLoadNotConnected);
       },
       "vantor result valid=1 l=2436.7 w=768 fence=400 floor=300 pos=0,0,0",
       "[Scan] Ignoring vantor truck result from stopped scan", -113},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Files files = Snapshot();
    const auto truck = app_->scanWf->GetLastTruck();
    const auto marker = app_->scanWf->GetLastMarker();
    const size_t start = proxy_->WriteCount();
    StartHeldScan();
    c.stop();
    ASSERT_TRUE(WaitUntil([&] { return !app_->scanWf->IsRunning(); }));
    Output();
    app_->hub->dispatchCommand(c.result);
    EXPECT_THAT(Output(), HasSubstr(c.ignored));

    EXPECT_EQ(Snapshot(), files);
    EXPECT_EQ(app_->scanWf->GetLastTruck().first.Length, truck.first.Length);
    EXPECT_EQ(app_->scanWf->GetLastTruck().second, truck.second);
    EXPECT_EQ(app_->scanWf->GetLastMarker().second, marker.second);
    ASSERT_TRUE(app_->scanWf->GetLastCargo().has_value());
    EXPECT_EQ(app_->scanWf->GetLastCargo()->Count, 4);
    EXPECT_TRUE(app_->scanWf->GetLastLoadingPlan().has_value());
    // The register keeps the stop's code: no fault of a result, no plan.
    const auto written = proxy_->ValuesWritten(kScanTrig, start);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), c.code);
  }
}

}  // namespace
}  // namespace crane
