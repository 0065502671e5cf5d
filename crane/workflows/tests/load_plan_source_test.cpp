// The load workflow's plan from the PLC's bag parameters, and the grab watch
// riding out refused reads, against a libmodbus server whose registers the
// test sets.
#include <gtest/gtest.h>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/plc_port.h"
#include "crane/workflows/tests/load_test_support.h"
#include "crane/plc_link/tests/modbus_test_server.h"

namespace crane {
namespace {

using namespace loadtest;
using crane::testing::LibmodbusServer;

// Fixture that joins a register server, a client, a grab manager and a load workflow, with
// recorders for hub and log. Tests set registers as the PLC would, call the workflow or the grab
// manager, then look at the result, the registers written back, the saved plan files and the hub
// texts. The workflow holds a plain pointer to the grab manager, so TearDown destroys the workflow
// first, then the manager, and stops the client last.
class LoadPlanSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mb_ = StartClient(server_.addr());
    ASSERT_TRUE(mb_->IsConnected());
    grab_ = std::make_unique<GrabManager>(mb_, hub_.Port(), 1225, 1237, log_.Fn());
    grab_->SetTiming(GrabTiming{std::chrono::milliseconds(10)});
    LoadDeps d;
    d.mb = PlcPortFor(mb_);
    d.hub = hub_.Port();
    d.grab = grab_.get();
    d.logFn = log_.Fn();
    // Reads truck_ at each call, so a test can set or clear the truck after the workflow is built;
    // an empty value stands for no scan result.
    d.referenceTruck = [this]() -> std::optional<TruckResult> { return truck_; };
    wf_ = std::make_unique<LoadWorkflow>(std::move(d));
  }
  void TearDown() override {
    wf_.reset();
    grab_.reset();
    if (mb_) mb_->Stop();
  }
  // Bag parameters as the PLC holds them: 1110..1115 and 1230.
  void SetParams(int diameter, int height, int rope, int settle, int gap, int fence, int count) {
    const int values[] = {diameter, height, rope, settle, gap, fence};
    // The array follows register order: rope, at index 2, lands in 1112, and settle in 1113.
    for (int i = 0; i < 6; ++i) server_.SetRegister(1110 + i, static_cast<uint16_t>(values[i]));
    server_.SetRegister(1230, static_cast<uint16_t>(count));
  }
  common::Result<LoadingPlan> Resolve() {
    // resolveLoadingPlan is entered with the workflow's lock held, so the helper takes it on the
    // test's behalf.
    std::lock_guard lk(wf_->lockForTests());
    return wf_->resolveLoadingPlan();
  }
  static TruckResult Truck() {
    TruckResult t;
    t.Valid = true;
    t.Length = 12000;
    t.Width = 2400;
    t.FloorHeight = 1200;
    t.CraneX = 4000;
    t.CraneZ = -3000;
    return t;
  }

  common::testing::ScopedHome home_;
  LibmodbusServer server_;
  std::shared_ptr<ModbusClient> mb_;
  HubRecorder hub_;
  LogRecorder log_;
  std::optional<TruckResult> truck_;
  std::unique_ptr<GrabManager> grab_;
  std::unique_ptr<LoadWorkflow> wf_;
};

TEST_F(LoadPlanSourceTest, APlanIsMadeFromThePlcsBagParameters) {
  truck_ = Truck();
  SetParams(1000, 1200, 450, 150, 100, 50, 6);
  server_.SetRegister(1224, 3);  // the scan step register is cleared with the new plan
  auto plan = Resolve();
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_TRUE(plan->Valid);
  EXPECT_EQ(plan->TotalCylinders, 6);
  EXPECT_FALSE(plan->Steps.empty());
  // Resolving a plan also carries the PLC's rope length and second layer settle into the cargo
  // settings.
  EXPECT_EQ(GetRopeLength(), 450);
  EXPECT_EQ(GetLayer2Settle(), 150);
  EXPECT_EQ(server_.Register(1224), 0);

  auto cargo = LoadCargoPlan();
  ASSERT_TRUE(cargo.ok());
  EXPECT_EQ(cargo->Count, 6);
  ASSERT_TRUE(cargo->LoadingPlan.has_value()) << "the plan travels with its layout";
  auto file = LoadLoadingPlan();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Steps.size(), plan->Steps.size());
  auto texts = hub_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  // rfind with position 0 is a prefix test. The layout goes out before the plan made from it.
  EXPECT_EQ(texts[0].rfind("raw:vantor cargo json ", 0), 0u);
  EXPECT_EQ(texts[1].rfind("raw:vantor plan json ", 0), 0u);
}

TEST_F(LoadPlanSourceTest, UnusableParametersGiveTheirFaults) {
  // Each row stops at a different point: no truck at all, a count that cannot be placed, and a
  // diameter of 100 that yields no layout, leaving the workflow without a plan to run. The texts
  // are searched for, not compared whole, since the placement message goes on after its last
  // colon.
  struct Case {
    const char* name;
    bool truck;
    int diameter, count;
    FaultCode code;
    std::string text;
  } cases[] = {
      {"no truck", false, 1000, 6, 203, "no valid truck scan result available; run 'scan' first"},
      {"too many bags", true, 1000, 3000, 204,
       "cylinder placement calculation failed (PLC reg 1110=1000mm, 1111=1200mm, 1230=3000, "
       "1114=100mm, 1115=50mm): "},
      {"no diameter", true, 100, 6, 203,
       "no active cylinder loading plan to execute. Run 'place' and 'plan' first"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    truck_ = c.truck ? std::optional<TruckResult>(Truck()) : std::nullopt;
    SetParams(c.diameter, 1200, 300, 200, 100, 50, c.count);
    auto plan = Resolve();
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(ExtractFaultCode(plan.error(), 0), c.code);
    EXPECT_NE(plan.error().Message().find(c.text), std::string::npos) << plan.error().Message();
  }
  EXPECT_FALSE(LoadCargoPlan().ok()) << "nothing was stored";
}

TEST_F(LoadPlanSourceTest, RefusedTriggerReadsDoNotEndAGrab) {
  // Refuses a read whose range covers 1225, alone or within a block: 10 registers from 1220 reach
  // 1229 and are refused, while 5 from 1220 end at 1224 and pass. Writes are unaffected, so the
  // grab can still be started.
  server_.SetRefuseRead(
      [](uint16_t addr, uint16_t count) { return addr <= 1225 && addr + count > 1225; });
  ASSERT_TRUE(grab_->startInternal(CancelToken{}, 2, false).ok());
  EXPECT_EQ(server_.Register(1237), 2);
  EXPECT_EQ(server_.Register(1225), 1);
  // The grab is over on the PLC's side, but the manager cannot see it until reads are allowed
  // again.
  server_.SetRegister(1225, 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(grab_->IsRunning()) << "a refused read while the link is up is ignored";
  EXPECT_TRUE(hub_.Texts().empty());
  server_.SetRefuseRead(nullptr);
  EXPECT_TRUE(hub_.WaitFor("crane ack grab OK completed count=2 elapsed="));
  EXPECT_FALSE(grab_->IsRunning());
}

TEST_F(LoadPlanSourceTest, AFaultCoilFailsTheWaitAfterItsAxisArrived) {
  wf_->SetPollInterval(std::chrono::milliseconds(5));
  // Positions are held in 0.1 mm, so 20000 is 2000 mm.
  server_.SetInt32(506, 20000);  // X at its 2000 mm target, locate coil clear
  server_.SetCoil(1510, true);   // Y still positioning
  // Raises X's fault coil only once the wait has logged X as arrived, plus 30 ms for further
  // polls. Y's raised coil keeps the wait open meanwhile; without it the wait could end before the
  // fault appears.
  std::jthread later([&] {
    WaitUntil([&] { return log_.Has("[Load] Axis X locate coil 1500 cleared (0)"); });
    std::this_thread::sleep_for(30ms);
    server_.SetCoil(1503, true);
  });
  auto st = wf_->waitForAxes(CancelToken{}, {"x", "y"}, {2000, 0}, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "axis x entered FAULT state (Coil 1503 = 1)");
  // The fault coil's own code, 219, wins over the 213 passed in.
  EXPECT_EQ(classifyLoadMotionFault(st, 213), 219);
}

// A PLC that does at once what it is told: a raised locate coil puts the
// axis at its destination, a grab and a transform end at the next look.
class InstantPlc {
 public:
  explicit InstantPlc(LibmodbusServer& s) : s_(s) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Each axis repeats one layout from its base. For X, base 500: locate coil 1500, position
        // 506, destination 1504.
        for (uint16_t block : {500, 510, 520}) {
          const uint16_t coil = block + 1000;
          if (s_.Coil(coil)) {
            // Position before coil: a reader that sees the coil clear must already find the axis
            // at its destination.
            s_.SetInt32(block + 6, s_.Int32(block + 1004));
            s_.SetCoil(coil, false);
          }
        }
        if (s_.Register(1225) == 1) s_.SetRegister(1225, 0);
        if (s_.Register(1227) == 1) {
          std::lock_guard lk(mu_);
          // Recorded before the trigger is cleared, because clearing it lets the workflow go on
          // and write the next step's distance.
          transforms_.push_back(s_.Int32(1134));
          s_.SetRegister(1227, 0);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // The tighten distance held when each transform was triggered.
  std::vector<int32_t> Transforms() {
    std::lock_guard lk(mu_);
    return transforms_;
  }

 private:
  LibmodbusServer& s_;
  std::mutex mu_;
  std::vector<int32_t> transforms_;
  // Declared last, so it is destroyed first: the thread is stopped and joined while the mutex and
  // the list it uses still exist.
  std::jthread thread_;
};

TEST_F(LoadPlanSourceTest, SquareGrabsTightenByLayerBeforeTheTransform) {
  InstantPlc plc(server_);
  server_.SetRegister(1117, 35);
  // Registers are unsigned 16-bit, so -12 is stored as 65524 and has to be read back as signed.
  server_.SetRegister(1118, static_cast<uint16_t>(-12));
  LoadingPlan plan;
  plan.Valid = true;
  for (int layer : {1, 2, 3}) {
    LoadingStep s;
    s.Layer = layer;
    s.Shape = kShapeSquare;
    s.BagCount = 4;
    s.CylinderIndices = {1, 2, 3, 4};
    s.SpreaderCraneX = 1000.0 * layer;
    s.SpreaderCraneZ = 500;
    plan.Steps.push_back(s);
  }
  // The file is the one place this plan is put, so StartFromStep has to pick it up from there.
  ASSERT_TRUE(SaveLoadingPlan(&plan).ok());
  wf_->SetPollInterval(std::chrono::milliseconds(5));
  auto st = wf_->StartFromStep(0);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return !wf_->IsRunning(); })) << log_.All();
  ASSERT_TRUE(hub_.WaitFor("crane ack load OK completed steps=3")) << log_.All();
  // Layer 3 writes no tighten distance: the register keeps layer 2's value.
  EXPECT_EQ(plc.Transforms(), (std::vector<int32_t>{35, -12, -12}));
  EXPECT_TRUE(
      log_.Has("[Load] [Step 2/3] Layer 2 pre-transform: wrote 二层缩紧 (reg 1118=-12) -> "
               "缩紧距离 (reg 1134=-12)"));
  // Layers 1 and 2 each log one; layer 3 has none.
  EXPECT_EQ(log_.Count("pre-transform"), 2);
  EXPECT_EQ(server_.Register(1223), 0);
  // One "line" at the start, then "square" and "line" again for each of the three steps: 1 + 3 x 2
  // = 7.
  EXPECT_EQ(hub_.Shapes(), (std::vector<std::string>{"line", "square", "line", "square", "line",
                                                     "square", "line"}));
}

}  // namespace
}  // namespace crane
