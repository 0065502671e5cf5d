// Every stop is final: a load run and a scan run against an in-process PLC
// that fires an abort at each of the run's writes in turn, holding that write
// until the abort has begun. From the abort's first stop write on, the PLC
// may see only the abort's own writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crane/machine/cargo_words.h"
#include "crane/machine/fault_codes.h"
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/workflows/tests/fake_plc.h"
#include "crane/workflows/tests/scan_test_env.h"
#include "libcommon/testing/wait_until.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using testing::FakePlc;
using testing::PlcWrite;

using common::testing::WaitUntil;

bool IsStopWrite(const PlcWrite& w) {
  if (w.value != 0) return false;
  if (w.coil) return w.addr == 1500 || w.addr == 1510 || w.addr == 1520;
  return w.addr == 502 || w.addr == 512 || w.addr == 522;
}

// What an abort may write: stops, the transform and grab triggers cleared,
// and its fault code into the workflow's register.
bool IsAbortWrite(const PlcWrite& w, uint16_t faultReg, FaultCode code) {
  if (w.coil) return w.value == 0;
  if (IsStopWrite(w)) return true;
  if ((w.addr == plc::kTransformTrigger || w.addr == plc::kGrabTrigger) && w.value == 0)
    return true;
  return w.addr == faultReg && w.value == -code;
}

std::string Describe(const std::vector<PlcWrite>& ws) {
  std::string out;
  for (const auto& w : ws) {
    out +=
        (w.coil ? "coil " : "reg ") + std::to_string(w.addr) + "=" + std::to_string(w.value) + "\n";
  }
  return out;
}

// Fires `abort` on a task of its own at the run's write number `at` (1-based;
// writes of `starter`, the task that started the run, do not count) and holds
// that write until the abort has begun to stop the run or has ended.
class AbortAt {
 public:
  AbortAt(FakePlc& plc, int at, std::function<void()> abort, std::function<bool()> stopping)
      : at_(at), abort_(std::move(abort)), stopping_(std::move(stopping)) {
    plc.onWrite = [this](const PlcWrite& w) { onWrite(w); };
  }
  ~AbortAt() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Count() const { return count_.load(); }
  bool Fired() const { return fired_.load(); }
  std::thread::id AbortTask() const { return abortTask_; }  // after Join

 private:
  void onWrite(const PlcWrite& w) {
    if (w.by == starter_ || fired_.load()) return;
    if (++count_ != at_) return;
    fired_ = true;
    thread_ = std::thread([this] {
      abortTask_ = std::this_thread::get_id();
      abort_();
      done_ = true;
    });
    ASSERT_TRUE(WaitUntil([this] { return done_.load() || stopping_(); }));
  }

  const std::thread::id starter_ = std::this_thread::get_id();
  const int at_;
  std::function<void()> abort_;
  std::function<bool()> stopping_;
  std::atomic<int> count_{0};
  std::atomic<bool> fired_{false};
  std::atomic<bool> done_{false};
  std::thread::id abortTask_;
  std::thread thread_;
};

// Checks the writes after the abort's first stop write; returns whether the
// abort wrote one at all.
bool CheckAfterFirstStop(const std::vector<PlcWrite>& ws, std::thread::id abortTask,
                         uint16_t faultReg, FaultCode code, const std::string& where) {
  size_t first = ws.size();
  for (size_t i = 0; i < ws.size(); ++i) {
    if (ws[i].by == abortTask && IsStopWrite(ws[i])) {
      first = i;
      break;
    }
  }
  if (first == ws.size()) return false;
  bool faultSeen = false;
  for (size_t i = first; i < ws.size(); ++i) {
    EXPECT_TRUE(IsAbortWrite(ws[i], faultReg, code))
        << where << ": write " << i << " after the abort's first stop (write " << first << "):\n"
        << Describe(ws);
    faultSeen |= !ws[i].coil && ws[i].addr == faultReg && ws[i].value == -code;
  }
  EXPECT_TRUE(faultSeen) << where << ": no fault code " << code << "\n" << Describe(ws);
  return true;
}

// ---- the load run ----

LoadingPlan TwoStepPlan() {
  LoadingPlan p;
  p.Valid = true;
  p.Alignment = kAlignNegative;
  struct Spec {
    const char* shape;
    int layer;
    double x, y, z;
  } specs[] = {{kShapeSquare, 1, 3000, 1200, 1500}, {kShapeLine, 2, 5000, 1800, 2500}};
  int cyl = 1;
  for (int i = 0; i < 2; ++i) {
    LoadingStep s;
    s.StepNumber = i + 1;
    s.Layer = specs[i].layer;
    s.Shape = specs[i].shape;
    s.Orientation = kAlignNegative;
    s.BagCount = s.Shape == kShapeSquare ? 4 : 2;
    for (int k = 0; k < s.BagCount; ++k) s.CylinderIndices.push_back(cyl++);
    s.SpreaderCraneX = specs[i].x;
    s.SpreaderCraneY = specs[i].y;
    s.SpreaderCraneZ = specs[i].z;
    p.Steps.push_back(s);
  }
  p.TotalSteps = 2;
  p.TotalCylinders = cyl - 1;
  return p;
}

struct LoadRig {
  std::shared_ptr<FakePlc> plc = std::make_shared<FakePlc>();
  GrabManager grab{std::shared_ptr<PlcPort>(plc), std::nullopt, 1225, 1237, nullptr};
  std::mutex mu;
  std::optional<LoadingPlan> plan = TwoStepPlan();
  std::unique_ptr<LoadWorkflow> wf;

  LoadRig() {
    grab.SetTiming(GrabTiming{1ms});
    LoadDeps d;
    d.mb = plc;
    d.grab = &grab;
    LoadScanPort sp;
    sp.GetLastLoadingPlan = [this] {
      std::lock_guard lk(mu);
      return plan;
    };
    sp.SetLastLoadingPlan = [this](const LoadingPlan& p) {
      std::lock_guard lk(mu);
      plan = p;
    };
    sp.GetLastCargo = [] { return std::optional<CargoPlan>(); };
    sp.SetLastCargo = [](const CargoPlan&) { return common::OkStatus(); };
    sp.GetLastTruck = [] { return std::optional<TruckResult>(); };
    sp.UpdateStepReg = [](int16_t) {};
    d.scan = sp;
    wf = std::make_unique<LoadWorkflow>(std::move(d));
    wf->SetPollInterval(1ms);
  }
  LoadingPlan Plan() {
    std::lock_guard lk(mu);
    return *plan;
  }
};

struct LoadAbort {
  const char* name;
  FaultCode code;
  std::function<void(LoadRig&)> fire;
};

const LoadAbort kLoadAborts[] = {
    {"load stop", kFaultLoadStopped,
     [](LoadRig& r) {
       r.wf->AbortWithFault(kFaultLoadStopped, "Hub remote command: crane load stop");
     }},
    {"halt", kFaultLoadStopped,
     [](LoadRig& r) {
       r.wf->AbortWithFault(kFaultLoadStopped, "Remote command via Hub: halt");
       r.grab.Cancel("Remote command via Hub: halt");
       (void)r.plc->StopAxis("all");
     }},
    {"link loss", kFaultLoadNotConnected,
     [](LoadRig& r) {
       r.wf->AbortWithFault(kFaultLoadNotConnected, "modbus link lost");
       r.grab.Cancel("modbus link lost");
     }},
};

TEST(WorkflowStop, LoadAbortAtEveryWriteLeavesOnlyTheAbortsWrites) {
  // The whole run once, undisturbed: how many writes it makes.
  int total = 0;
  {
    LoadRig rig;
    AbortAt never(
        *rig.plc, 0, [] {}, [] { return false; });
    ASSERT_TRUE(rig.wf->StartFromStep(0).ok());
    ASSERT_TRUE(WaitUntil([&] { return !rig.wf->IsRunning(); }));
    ASSERT_TRUE(rig.Plan().Completed) << Describe(rig.plc->Writes());
    total = never.Count();
  }
  ASSERT_GT(total, 40);

  for (const auto& kind : kLoadAborts) {
    int stopped = 0;
    for (int at = 1; at <= total; ++at) {
      const std::string where = std::string(kind.name) + " at write " + std::to_string(at);
      LoadRig rig;
      {
        AbortAt abort(
            *rig.plc, at, [&] { kind.fire(rig); }, [&] { return rig.wf->stopRequested(); });
        ASSERT_TRUE(rig.wf->StartFromStep(0).ok()) << where;
        ASSERT_TRUE(WaitUntil([&] { return abort.Fired() && !rig.wf->IsRunning(); })) << where;
        abort.Join();
        rig.wf.reset();  // the run task has ended
        stopped += CheckAfterFirstStop(rig.plc->Writes(), abort.AbortTask(), plc::kLoadTrigger,
                                       kind.code, where);
      }
      // The spreader is never left mid-grab.
      EXPECT_EQ(rig.plc->Reg(plc::kGrabTrigger), 0) << where;
      if (::testing::Test::HasFailure()) return;
    }
    // Every abort before the run's last write stopped it.
    EXPECT_GE(stopped, total - 1) << kind.name;
  }
}

// An abort during a waited grab clears the grab trigger, whichever side sees
// the cancellation first: the run's grab wait or the abort's grab cancel.
TEST(WorkflowStop, AbortDuringAGrabWritesZeroIntoTheGrabTrigger) {
  for (const auto& kind : kLoadAborts) {
    LoadRig rig;
    rig.plc->grabsHang = true;
    ASSERT_TRUE(rig.wf->StartFromStep(0).ok());
    ASSERT_TRUE(WaitUntil([&] { return rig.grab.IsRunning(); })) << kind.name;
    ASSERT_EQ(rig.plc->Reg(plc::kGrabTrigger), 1);
    kind.fire(rig);
    ASSERT_TRUE(WaitUntil([&] { return !rig.wf->IsRunning(); })) << kind.name;
    rig.wf.reset();
    EXPECT_EQ(rig.plc->Reg(plc::kGrabTrigger), 0) << kind.name << "\n"
                                                  << Describe(rig.plc->Writes());
    EXPECT_FALSE(rig.grab.IsRunning()) << kind.name;
  }
}

// The start's 1 stays in the load register until the abort writes its fault
// code there; the run task, ending on the cancel first, must not re-arm the
// start edge meanwhile, or the next poll starts a new load. The abort's first
// write is held until the run task has ended.
TEST(WorkflowStop, AnAbortedLoadLeavesNoStartEdgeArmed) {
  for (const auto& kind : kLoadAborts) {
    LoadRig rig;
    ASSERT_TRUE(rig.wf->StartFromStep(0, true).ok());
    ASSERT_TRUE(WaitUntil([&] { return rig.wf->IsWaitingStep(); })) << kind.name;
    ASSERT_EQ(rig.plc->Reg(plc::kLoadTrigger), 1);
    ASSERT_FALSE(rig.plc->LoadStartEdgePending());
    const auto aborter = std::this_thread::get_id();
    bool held = false, endedFirst = false, pending = false;
    rig.plc->onWrite = [&](const PlcWrite& w) {
      if (w.by != aborter || held) return;
      held = true;
      endedFirst = WaitUntil([&] { return !rig.wf->IsRunning(); });
      pending = rig.plc->LoadStartEdgePending();
    };
    kind.fire(rig);
    ASSERT_TRUE(held) << kind.name;
    ASSERT_TRUE(endedFirst) << kind.name << ": the run task did not end on the cancel";
    EXPECT_FALSE(pending) << kind.name << ": start edge re-armed before the fault code landed";
    ASSERT_TRUE(WaitUntil([&] { return !rig.wf->IsRunning(); })) << kind.name;
    rig.wf.reset();
    EXPECT_EQ(rig.plc->Reg(plc::kLoadTrigger), -kind.code) << kind.name;
    EXPECT_FALSE(rig.plc->LoadStartEdgePending()) << kind.name;
  }
}

// ---- the scan run ----

class WorkflowScanStop : public testing::HomeEnv {};

struct ScanAbort {
  const char* name;
  FaultCode code;
  std::function<void(ScanWorkflow&, FakePlc&)> fire;
};

const ScanAbort kScanAborts[] = {
    {"scan stop", kFaultScanStopped,
     [](ScanWorkflow& wf, FakePlc&) {
       wf.StopWithFault(kFaultScanStopped, "Remote command via Hub: scan stop");
     }},
    {"halt", kFaultScanStopped,
     [](ScanWorkflow& wf, FakePlc& plc) {
       wf.StopWithFault(kFaultScanStopped, "Remote command via Hub: halt");
       (void)plc.StopAxis("all");
     }},
    {"link loss", kFaultScanLinkLost,
     [](ScanWorkflow& wf, FakePlc&) { wf.StopWithFault(kFaultScanLinkLost, "modbus link lost"); }},
};

std::unique_ptr<ScanWorkflow> NewScan(const std::shared_ptr<FakePlc>& plc) {
  auto wf = std::make_unique<ScanWorkflow>(std::shared_ptr<PlcPort>(plc), nullptr, nullptr);
  wf->SetHubSender([](const std::string&) {}, [] { return true; });
  wf->SetPollInterval(1ms);
  ScanTiming t;
  t.progress_every = 1000ms;
  t.link_loss_limit = 300ms;
  t.standstill = 300ms;
  t.scanner_start_pause = 1ms;
  wf->SetTiming(t);
  return wf;
}

TEST_F(WorkflowScanStop, ScanAbortAtEveryWriteLeavesOnlyTheAbortsWrites) {
  int total = 0;
  {
    auto plc = std::make_shared<FakePlc>();
    auto wf = NewScan(plc);
    AbortAt never(
        *plc, 0, [] {}, [] { return false; });
    ASSERT_TRUE(wf->Start({"truck"}, 0).ok());
    ASSERT_TRUE(WaitUntil([&] { return !wf->IsRunning(); }));
    ASSERT_EQ(plc->Reg(plc::kScanTrigger), 7) << Describe(plc->Writes());
    total = never.Count();
  }
  ASSERT_GT(total, 15);

  for (const auto& kind : kScanAborts) {
    int stopped = 0;
    for (int at = 1; at <= total; ++at) {
      const std::string where = std::string(kind.name) + " at write " + std::to_string(at);
      auto plc = std::make_shared<FakePlc>();
      auto wf = NewScan(plc);
      AbortAt abort(
          *plc, at, [&] { kind.fire(*wf, *plc); }, [&] { return wf->stopRequested(); });
      ASSERT_TRUE(wf->Start({"truck"}, 0).ok()) << where;
      ASSERT_TRUE(WaitUntil([&] { return abort.Fired() && !wf->IsRunning(); })) << where;
      abort.Join();
      wf.reset();  // joins the run task
      stopped += CheckAfterFirstStop(plc->Writes(), abort.AbortTask(), plc::kScanTrigger, kind.code,
                                     where);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(stopped, total - 1) << kind.name;
  }
}

}  // namespace
}  // namespace crane
