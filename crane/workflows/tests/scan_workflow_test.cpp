// The scan workflow without a PLC: its settings, its log and hub helpers, the
// result rules, the plan files, lowering a truck to the ground, and saving and
// restoring reference.json.
#include "crane/workflows/scan_workflow.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crane/planner/cargo.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/reference_store.h"
#include "crane/testing/log_capture.h"
#include "crane/workflows/tests/scan_test_env.h"
#include "libcommon/json_file.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using testing::HomeEnv;
using testing::LogCapture;

// Hub texts and console prints a workflow produced.
struct Captured {
  // Guards the fields below. The workflow's callbacks lock it for each access, so a test that
  // reads `printed` directly has to lock it too.
  std::mutex mu;
  std::vector<std::string> sent, printed;
  // What the workflow's "is the hub connected" callback answers. It does not gate the capture: a
  // text sent while this is false still lands in `sent`.
  bool connected = true;
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
};

// Builds a workflow without a state machine and, by default, without a Modbus client. The
// callbacks hold `cap` by shared pointer, so the capture lives at least as long as the workflow
// that writes into it.
std::unique_ptr<ScanWorkflow> NewWorkflow(const std::shared_ptr<Captured>& cap,
                                          std::shared_ptr<ModbusClient> mb = nullptr) {
  auto wf = std::make_unique<ScanWorkflow>(std::move(mb), nullptr, [cap](const std::string& t) {
    std::lock_guard lk(cap->mu);
    cap->printed.push_back(t);
  });
  wf->SetHubSender(
      [cap](const std::string& t) {
        std::lock_guard lk(cap->mu);
        cap->sent.push_back(t);
      },
      [cap] {
        std::lock_guard lk(cap->mu);
        return cap->connected;
      });
  return wf;
}

// A truck whose levels agree with each other at the default height: ground -7000 + floor 1200 =
// -5800, plus the 800 fence = -5000 for the rail top, which is 2000 above ground. `floor_h`
// changes FloorHeight alone, so any other value leaves FloorY and the rail where they were.
TruckResult ValidTruck(double floor_h = 1200) {
  TruckResult t;
  t.Valid = true;
  t.Length = 12000;
  t.Width = 2400;
  t.FenceHeight = 800;
  t.FloorHeight = floor_h;
  t.FloorY = -5800;
  t.GroundY = -7000;
  t.RailTopY = -5000;
  t.RailTopHeight = 2000;
  t.CenterY = -5800;
  t.CraneX = 5000;
  t.CraneZ = -5800;
  // Ten times CraneZ, so the two have to move together when the truck is lowered.
  t.CraneZRaw = -58000;
  for (auto& c : t.CornersBottomCrane) c.Z = -5800;
  for (auto& c : t.CornersTop) c.Y = -5000;
  return t;
}

// One cylinder per step. Step numbers and cylinder indices start at 1 while the vector starts at
// 0, so Steps[1] is step 2 and holds cylinder 2.
LoadingPlan Plan(int steps) {
  LoadingPlan p;
  p.Valid = true;
  p.TotalCylinders = steps;
  p.TotalSteps = steps;
  for (int i = 0; i < steps; ++i) {
    LoadingStep s;
    s.StepNumber = i + 1;
    s.SpreaderCraneZ = -4000;
    s.SpreaderVantorY = -4000;
    s.CylinderIndices = {i + 1};
    GrabbedCylinderInfo g;
    g.Index = i + 1;
    g.CraneZ = -5200;
    s.Cylinders = {g};
    p.Steps.push_back(s);
  }
  return p;
}

// A one-layer layout without a plan; tests that need one assign LoadingPlan themselves. Each
// cylinder's height value is the floor plus half its height: -5800 + 1200 / 2 = -5200.
CargoPlan Cargo(int count) {
  CargoPlan c;
  c.Valid = true;
  c.Count = count;
  c.Diameter = 600;
  c.Height = 1200;
  c.Layers = 1;
  c.TruckFloorH = 1200;
  // The same point in two axis orders: the floor level -5800 is element 1 here and element 2 in
  // TruckCenterCrane. The lowering test relies on that difference.
  c.TruckCenterVantor = {0, -5800, 5000};
  c.TruckCenterCrane = {5000, 0, -5800};
  for (int i = 0; i < count; ++i) {
    CylinderCargo cyl;
    cyl.Index = i + 1;
    cyl.Y = -5200;
    cyl.CraneZ = -5200;
    c.Cylinders.push_back(cyl);
  }
  return c;
}

TEST(ScanWorkflowSettingsTest, TolerancesSpeedsAndTheirIgnoredValues) {
  auto cap = std::make_shared<Captured>();
  auto wf = NewWorkflow(cap);
  // Axis names are accepted in either case. Before any setter runs, X starts at 20 mm and Z at 16
  // mm.
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("x"), 20.0);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("Z"), 16.0);
  EXPECT_DOUBLE_EQ(wf->GetTolerances().pos_mm, 20.0);
  EXPECT_DOUBLE_EQ(wf->GetTolerances().vel_mm_s, 1.0);

  wf->SetToleranceMm(2.04);  // rounds to 20 raw everywhere
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("y"), 2.0);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("z"), 2.0);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("other"), 2.0);
  // Zero and negative values are ignored, not clamped, so the 2.0 set above has to survive both
  // calls.
  wf->SetToleranceMm(0);
  wf->SetToleranceMm(-3);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("x"), 2.0);

  // This setter takes tenths of a millimetre, so 50 reads back as 5.0 mm; SetAxisToleranceMm below
  // takes millimetres.
  wf->SetAxisTolerance("Q", 50);  // only the general tolerance
  EXPECT_DOUBLE_EQ(wf->GetTolerances().pos_mm, 5.0);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("x"), 2.0);
  // 12.35 mm is 123.5 tenths, which rounds up to 124 and reads back as 12.4.
  wf->SetAxisToleranceMm("X", 12.35);  // X and Y share one value
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("y"), 12.4);
  wf->SetAxisToleranceMm("z", -1);
  EXPECT_DOUBLE_EQ(wf->GetAxisTolerance("z"), 2.0);

  wf->SetVelToleranceMmS(-1);
  EXPECT_DOUBLE_EQ(wf->GetTolerances().vel_mm_s, 1.0);
  // Velocity is also kept to one decimal: 2.55 becomes 2.6. The -1 before it left the starting 1.0
  // in place.
  wf->SetVelToleranceMmS(2.55);
  EXPECT_DOUBLE_EQ(wf->GetTolerances().vel_mm_s, 2.6);

  const ScanStatus s = wf->GetStatus();
  EXPECT_EQ(s.step, "Idle");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.elapsed.count(), 0);
  EXPECT_EQ(wf->GetScanMode(), "truck");
  EXPECT_EQ(wf->GetLastFault().code, 0);
}

TEST(ScanWorkflowSettingsTest, LogPrintsAndHubSendsEvenWhileDown) {
  LogCapture logs;
  auto cap = std::make_shared<Captured>();
  auto wf = NewWorkflow(cap);
  wf->log("[Scan] hello %d", 7);
  cap->connected = false;
  wf->sendHub("pellor stop");
  EXPECT_EQ(cap->Sent(), std::vector<std::string>{"pellor stop"});
  // Taken only after Sent() has returned: Sent() locks the same non-recursive mutex, so calling it
  // while this lock is held would hang the test.
  std::lock_guard lk(cap->mu);
  EXPECT_EQ(cap->printed,
            (std::vector<std::string>{"[Scan] hello 7\n",
                                      "[Scan] Warning: corvex is not currently connected\n"}));
  EXPECT_EQ(logs.Count("[Scan] hello 7"), 1);
}

// The refusal has to show up in both the returned status and GetLastFault(). It also has to come
// before any hub text, since a truck scan that does start sends "vnx clear".
TEST(ScanWorkflowSettingsTest, StartWithoutALinkIsRefusedWithFault101) {
  auto cap = std::make_shared<Captured>();
  auto wf = NewWorkflow(cap);
  auto st = wf->Start({"truck"}, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExtractFaultCode(st, 0), 101);
  EXPECT_NE(st.error().Message().find("modbus is not connected"), std::string::npos);
  EXPECT_EQ(wf->GetLastFault().code, 101);
  EXPECT_FALSE(wf->IsRunning());
  EXPECT_TRUE(cap->Sent().empty());
}

// The result setters write their files under HOME, so these tests need HomeEnv's temporary folders
// to stay apart from each other and from real data.
class ScanResultsTest : public HomeEnv {
 protected:
  std::shared_ptr<Captured> cap_ = std::make_shared<Captured>();
};

TEST_F(ScanResultsTest, ValidTruckWithoutALinkIsKeptAndForgetsThePlans) {
  auto wf = NewWorkflow(cap_);
  CargoPlan cargo = Cargo(2);
  cargo.LoadingPlan = Plan(2);
  ASSERT_TRUE(wf->SetLastCargo(cargo).ok());
  ASSERT_TRUE(wf->GetLastCargo());
  ASSERT_TRUE(wf->GetLastLoadingPlan());

  wf->SetLastTruck(ValidTruck());
  auto [truck, valid] = wf->GetLastTruck();
  EXPECT_TRUE(valid);
  // ValidTruck() leaves the timestamp unset, so a non-zero one was put there by SetLastTruck.
  EXPECT_FALSE(truck.Timestamp.IsZero());
  EXPECT_FALSE(wf->GetLastCargo());
  EXPECT_FALSE(wf->GetLastLoadingPlan());
  EXPECT_EQ(wf->GetLastFault().code, 0);
  // Read back from disk, which shows that SetLastTruck saved the truck as well as keeping it in
  // memory.
  auto stored = LoadPersistedReferenceWithCargo();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->HasTruck);
}

TEST_F(ScanResultsTest, InvalidResultsWhileIdleInTruckMode) {
  auto wf = NewWorkflow(cap_);
  MarkerResult m;
  m.Valid = true;
  m.CraneX = 10;
  wf->SetLastMarker(m);
  ASSERT_TRUE(wf->GetLastMarker().second);

  // An invalid marker outside a marker scan keeps the calibrated one.
  wf->SetLastMarker(MarkerResult{});
  EXPECT_TRUE(wf->GetLastMarker().second);
  EXPECT_EQ(wf->GetLastMarker().first.CraneX, 10);
  EXPECT_EQ(wf->GetLastFault().code, 0);

  // An invalid truck while idle in truck mode is taken and recorded as 115.
  wf->SetLastTruck(ValidTruck());
  // The valid truck stored just before gives this call something to replace; without it the next
  // check would pass even if the invalid result were ignored.
  wf->SetLastTruck(TruckResult{});
  EXPECT_FALSE(wf->GetLastTruck().second);
  EXPECT_EQ(wf->GetLastFault().code, 115);
  EXPECT_EQ(wf->GetLastFault().reason, "3D truck carriage recognition result invalid");
}

TEST_F(ScanResultsTest, FirstResultAfterAPlcCancelWithScannerStopIsDropped) {
  LogCapture logs;
  auto wf = NewWorkflow(cap_);
  // The `true` asks for the scanner stop, sent here as "pellor stop cancel", and it also arms the
  // dropping of one late result.
  wf->handleTriggerCancel("Step 5/5: Scanning (X axis stopped by PLC)", true, 0);
  EXPECT_EQ(cap_->Sent(), std::vector<std::string>{"pellor stop cancel"});
  MarkerResult m;
  m.Valid = true;
  wf->SetLastMarker(m);
  EXPECT_FALSE(wf->GetLastMarker().second);
  EXPECT_EQ(logs.Count("[Scan] Ignoring vantor marker result from PLC-cancelled scan"), 1);
  // The marker above used up the single drop, so this truck is kept. Either kind of result spends
  // it.
  wf->SetLastTruck(ValidTruck());
  EXPECT_TRUE(wf->GetLastTruck().second);
}

TEST_F(ScanResultsTest, PlanCopiesAndFiles) {
  auto wf = NewWorkflow(cap_);
  ASSERT_TRUE(wf->SetLastCargo(Cargo(3)).ok());
  // A cargo without a plan writes an empty plan file.
  auto planFile = LoadLoadingPlan();
  ASSERT_TRUE(planFile.ok());
  EXPECT_FALSE(planFile->Valid);

  ASSERT_TRUE(wf->SetLastLoadingPlan(Plan(3)).ok());
  auto plan = wf->GetLastLoadingPlan();
  ASSERT_TRUE(plan);
  // Changes the returned copy at two depths, a flag and a nested vector, so a shallow copy that
  // shared its steps would be caught below.
  plan->Steps[0].Completed = true;
  plan->Steps[0].CylinderIndices.push_back(99);
  auto again = wf->GetLastLoadingPlan();
  EXPECT_FALSE(again->Steps[0].Completed);
  EXPECT_EQ(again->Steps[0].CylinderIndices.size(), 1u);

  // The plan went into the stored cargo and both files.
  auto cargo = wf->GetLastCargo();
  ASSERT_TRUE(cargo && cargo->LoadingPlan);
  EXPECT_EQ(cargo->LoadingPlan->Steps.size(), 3u);
  auto cargoFile = LoadCargoPlan();
  ASSERT_TRUE(cargoFile.ok() && cargoFile->LoadingPlan);
  EXPECT_EQ(cargoFile->LoadingPlan->Steps.size(), 3u);
  EXPECT_EQ(LoadLoadingPlan()->Steps.size(), 3u);

  // An empty plan clears it.
  ASSERT_TRUE(wf->SetLastLoadingPlan(LoadingPlan{}).ok());
  EXPECT_FALSE(wf->GetLastLoadingPlan());
}

TEST_F(ScanResultsTest, DropTruckToGround) {
  auto wf = NewWorkflow(cap_);
  auto none = wf->DropTruckToGround();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no valid truck carriage detected or stored");

  // A truck known only from reference.json is adopted and lowered with its
  // layout and plan.
  ASSERT_TRUE(
      SavePersistedReferenceWithCargo({}, false, {}, false, ValidTruck(), true, {}, false).ok());
  // Set after the truck is on disk but before the workflow has adopted it. SetLastTruck forgets
  // the cargo and plan, so adopting the stored truck must not do the same, or the checks on the
  // layout below would find nothing.
  CargoPlan cargo = Cargo(2);
  cargo.LoadingPlan = Plan(2);
  ASSERT_TRUE(wf->SetLastCargo(cargo).ok());
  auto drop = wf->DropTruckToGround();
  ASSERT_TRUE(drop.ok()) << drop.error().Message();
  // The drop is the old floor height, and each level below moves down by it: floor -5800 - 1200 =
  // -7000, rail top height 2000 - 1200 = 800, top corners -5000 - 1200 = -6200.
  EXPECT_DOUBLE_EQ(*drop, 1200);
  auto [t, valid] = wf->GetLastTruck();
  EXPECT_TRUE(valid);
  EXPECT_EQ(t.FloorHeight, 0);
  EXPECT_EQ(t.FloorY, -7000);
  EXPECT_EQ(t.CraneZ, -7000);
  // The raw value moves by ten times the drop: -58000 - 12000 = -70000.
  EXPECT_EQ(t.CraneZRaw, -70000);
  EXPECT_EQ(t.RailTopHeight, 800);
  EXPECT_EQ(t.CornersBottomCrane[3].Z, -7000);
  EXPECT_EQ(t.CornersTop[0].Y, -6200);
  // Ground level, fence height and length do not depend on the floor, so they stay as they were.
  EXPECT_EQ(t.GroundY, -7000);
  EXPECT_EQ(t.FenceHeight, 800);
  EXPECT_EQ(t.Length, 12000);
  auto c = wf->GetLastCargo();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->TruckFloorH, 0);
  EXPECT_EQ(c->TruckCenterVantor[1], -7000);
  EXPECT_EQ(c->TruckCenterCrane[2], -7000);
  // Cylinders and spreader targets shift by the same 1200: -5200 becomes -6400 here, and -4000
  // becomes -5200 in the plan's steps.
  EXPECT_EQ(c->Cylinders[1].CraneZ, -6400);
  auto p = wf->GetLastLoadingPlan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Steps[0].SpreaderCraneZ, -5200);
  EXPECT_EQ(p->Steps[1].Cylinders[0].CraneZ, -6400);
  EXPECT_EQ(LoadLoadingPlan()->Steps[0].SpreaderVantorY, -5200);
  EXPECT_EQ(LoadCargoPlan()->Cylinders[0].Y, -6400);
  auto stored = LoadPersistedReferenceWithCargo();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Truck.FloorHeight, 0);
  EXPECT_TRUE(stored->HasCargo);

  // Already on the ground: refused, nothing changes.
  auto again = wf->DropTruckToGround();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "carriage floor is already on or below ground level (FloorHeight: 0.0 mm)");
  EXPECT_EQ(wf->GetLastTruck().first, t);
}

TEST_F(ScanResultsTest, FloorLevelsGiveTheDropWhenTheHeightIsMissing) {
  auto wf = NewWorkflow(cap_);
  // Only FloorHeight is 0 here; FloorY stays at -5800, so the drop can still be worked out as
  // -5800 - (-7000) = 1200.
  TruckResult t = ValidTruck(0);
  wf->SetLastTruck(t);
  auto drop = wf->DropTruckToGround();
  ASSERT_TRUE(drop.ok());
  EXPECT_DOUBLE_EQ(*drop, 1200);  // FloorY - GroundY

  // A new workflow is needed because the first one's truck is already on the ground.
  auto wf2 = NewWorkflow(cap_);
  // Taken as a real level, 0 would give a drop of 0 - (-7000) = 7000 mm. The refusal shows that a
  // FloorY of 0 counts as missing.
  t.FloorY = 0;
  wf2->SetLastTruck(t);
  ASSERT_FALSE(wf2->DropTruckToGround().ok());
}

TEST_F(ScanResultsTest, NothingHeldSavesNothing) {
  auto wf = NewWorkflow(cap_);
  ASSERT_TRUE(wf->SavePersisted().ok());
  EXPECT_FALSE(common::FileExists(RefPath()));
}

TEST_F(ScanResultsTest, LoadWithoutReferenceFileStillTakesThePlanFiles) {
  // Saved without a plan of its own, so the two steps found in the restored cargo further down can
  // only come from the separate plan file.
  CargoPlan cargo = Cargo(2);
  ASSERT_TRUE(SaveCargoPlan(&cargo).ok());
  LoadingPlan plan = Plan(2);
  ASSERT_TRUE(SaveLoadingPlan(&plan).ok());
  auto wf = NewWorkflow(cap_);
  auto st = wf->LoadPersisted();
  // kNotFound speaks for reference.json alone; a caller must not take it to mean that nothing was
  // restored.
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kNotFound));
  auto c = wf->GetLastCargo();
  ASSERT_TRUE(c && c->LoadingPlan);
  EXPECT_EQ(c->LoadingPlan->Steps.size(), 2u);
  EXPECT_TRUE(wf->GetLastLoadingPlan());
  EXPECT_FALSE(wf->GetLastTruck().second);
}

TEST_F(ScanResultsTest, SaveAndRestoreWithTheClientsReferencePoint) {
  ModbusClientOptions o;
  o.addr = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());  // never started
  auto mb = NewModbusClient(o);
  ReferencePoint ref;
  ref.Valid = true;
  ref.X = 1000;
  ref.Y = 200;
  ref.Z = -1000;
  mb->SetRefPoint(ref);

  {
    // The inner scope destroys this workflow before the second one loads, so what is restored
    // later has come from the files.
    auto wf = NewWorkflow(cap_, mb);
    MarkerResult m;
    m.Valid = true;
    m.CraneX = 900;
    m.CraneY = 100;
    m.CraneZ = -7000;
    wf->SetLastMarker(m);
    wf->SetLastTruck(ValidTruck());
    // Set after the truck, because SetLastTruck would forget this cargo and its plan.
    CargoPlan cargo = Cargo(2);
    cargo.LoadingPlan = Plan(2);
    ASSERT_TRUE(wf->SetLastCargo(cargo).ok());
    // Progress saved to loading_plan.json only: the file wins over the cargo's copy.
    LoadingPlan progressed = Plan(2);
    progressed.Steps[0].Completed = true;
    progressed.Steps[1].Grabbed = true;
    progressed.CompletedSteps = 1;
    // Has to follow SetLastCargo, which writes the plan file too and would overwrite this
    // progress.
    ASSERT_TRUE(SaveLoadingPlan(&progressed).ok());
  }

  LogCapture logs;
  // A second client with no reference point set, so the point read from it after loading was put
  // there by LoadPersisted.
  auto mb2 = NewModbusClient(o);
  auto wf = NewWorkflow(cap_, mb2);
  int rewrites = 0;
  // Wired before loading so that the restored point passes through OnRefPointChanged as well. The
  // count of 1 below proves the handler ran, so the unchanged file means the workflow held back
  // its save while restoring.
  mb2->SetOnRefChange([&](ReferencePoint p, bool has) {
    ++rewrites;
    wf->OnRefPointChanged(p, has);
  });
  const std::string before = *common::ReadFile(RefPath());
  ASSERT_TRUE(wf->LoadPersisted().ok());
  EXPECT_EQ(rewrites, 1);
  EXPECT_EQ(*common::ReadFile(RefPath()), before);  // restoring does not rewrite the file
  auto [got, has] = mb2->GetRefPoint();
  EXPECT_TRUE(has);
  EXPECT_EQ(got.X, 1000);
  EXPECT_EQ(wf->GetLastMarker().first.CraneX, 900);
  EXPECT_TRUE(wf->GetLastTruck().second);
  auto plan = wf->GetLastLoadingPlan();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Steps[0].Completed);
  EXPECT_EQ(logs.Count("[Scan] Loaded persisted loading plan with unfinished progress: 1/2 steps "
                       "placed (next step: #2, grabbed=true)"),
            1);
  // Reference point minus marker on each axis: 1000 - 900 = 100, 200 - 100 = 100, -1000 - (-7000)
  // = 6000.
  EXPECT_EQ(logs.Count("[Scan] Loaded persisted Offset (Grab - Marker): dX=100.0 mm, dY=100.0 mm, "
                       "dZ=6000.0 mm"),
            1);

  // After restoring, a change of the point rewrites the file again.
  ref.X = 1100;
  // Goes from the client through the handler to OnRefPointChanged, which now saves; the new X is
  // then read back from the file.
  mb2->SetRefPoint(ref);
  auto stored = LoadPersistedReferenceWithCargo();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->RefPoint.X, 1100);
}

}  // namespace
}  // namespace crane
