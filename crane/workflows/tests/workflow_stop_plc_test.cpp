// Every stop is final, against the real `plc --fast` behind a recording
// proxy: an abort fired at a few chosen writes of a load run and of a scan
// run, each write held at the proxy until the abort has begun. From the
// abort's stop of all axes on, the PLC sees only the abort's own writes.
// The simulator does not serve 1223, so the load trigger register is pointed
// at 1224 for the load run, as in the other load tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crane/machine/cargo_words.h"
#include "crane/machine/fault_codes.h"
#include "crane/testing/modbus_recording_proxy.h"
#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/workflows/tests/load_test_support.h"
#include "crane/workflows/tests/scan_plc_fixture.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using testing::ModbusRecordingProxy;
using testing::ProxiedWrite;

// The nth write of `addr` (and of `value`, when given) in the run.
struct Position {
  const char* what;
  bool coil;
  uint16_t addr;
  std::optional<int32_t> value;
  int nth;
  bool Matches(const ProxiedWrite& w) const {
    return w.Coil() == coil && w.addr == addr && (!value || *value == w.Value());
  }
};

std::string Describe(const std::vector<ProxiedWrite>& ws) {
  std::string out;
  for (const auto& w : ws) {
    out += (w.Coil() ? "coil " : "reg ") + std::to_string(w.addr) + "=" +
           std::to_string(w.Value()) + "\n";
  }
  return out;
}

// Fires `abort` on its own task at the chosen write and holds that write
// until `stopping` says the abort has begun (or it has ended).
class FireAt {
 public:
  FireAt(ModbusRecordingProxy& proxy, Position at, std::function<void()> abort,
         std::function<bool()> stopping)
      : at_(at), abort_(std::move(abort)), stopping_(std::move(stopping)) {
    proxy.SetWriteHook([this](const ProxiedWrite& w) {
      if (fired_ || !at_.Matches(w) || ++seen_ != at_.nth) return;
      fired_ = true;
      thread_ = std::thread([this] {
        abort_();
        done_ = true;
      });
      EXPECT_TRUE(loadtest::WaitUntil([this] { return done_.load() || stopping_(); }));
    });
  }
  ~FireAt() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  const Position at_;
  std::function<void()> abort_;
  std::function<bool()> stopping_;
  int seen_ = 0;  // the proxy's one forwarding task only
  std::atomic<bool> fired_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// From the abort's stop of all axes (X's locate coil off, then its frequency
// 0; a move never writes a frequency of 0) on: only the abort's writes.
void CheckAbortIsLast(const std::vector<ProxiedWrite>& ws, const Position& at, uint16_t faultReg,
                      FaultCode code) {
  size_t fired = 0;
  for (int seen = 0; fired < ws.size(); ++fired) {
    if (at.Matches(ws[fired]) && ++seen == at.nth) break;
  }
  ASSERT_LT(fired, ws.size()) << at.what << "\n" << Describe(ws);
  // X's frequency 0, and the locate coil off before it (another task's
  // write, such as the grab's trigger cleared, may come between the two).
  size_t first = ws.size();
  for (size_t i = fired + 1; i < ws.size(); ++i) {
    if (!ws[i].Coil() && ws[i].addr == 502 && ws[i].Value() == 0) {
      first = i;
      break;
    }
  }
  for (size_t i = first; i < ws.size() && i > fired + 1; --i) {
    if (ws[i - 1].Coil() && ws[i - 1].addr == 1500 && ws[i - 1].Value() == 0) {
      first = i - 1;
      break;
    }
  }
  ASSERT_LT(first, ws.size()) << at.what << ": no stop of all axes\n" << Describe(ws);
  bool fault = false;
  for (size_t i = first; i < ws.size(); ++i) {
    const auto& w = ws[i];
    const bool ok = w.Coil() ? w.Value() == 0
                           : (w.Value() == 0 && (w.addr == 502 || w.addr == 512 || w.addr == 522 ||
                                               w.addr == 1225 || w.addr == 1227)) ||
                                 (w.addr == faultReg && w.Value() == -code);
    EXPECT_TRUE(ok) << at.what << ": write " << i << " after the abort's stop (" << first << "):\n"
                    << Describe(ws);
    fault |= !w.Coil() && w.addr == faultReg && w.Value() == -code;
  }
  EXPECT_TRUE(fault) << at.what << "\n" << Describe(ws);
}

class WorkflowStopPlcTest : public testing::HomeEnv {
 protected:
  void SetUp() override {
    HomeEnv::SetUp();
    ASSERT_GT(plc_.port(), 0) << plc_.child().ErrOutput();
    proxy_ = std::make_unique<ModbusRecordingProxy>(plc_.port());
    ASSERT_GT(proxy_->port(), 0);
  }
  void TearDown() override {
    proxy_.reset();
    HomeEnv::TearDown();
  }
  loadtest::Plc plc_;
  std::unique_ptr<ModbusRecordingProxy> proxy_;
};

TEST_F(WorkflowStopPlcTest, ALoadStopAtAMoveLeavesTheAxesStopped) {
  const Position positions[] = {
      {"progress 16 (start of the Z lowering)", false, 1224, 16, 1},
      {"the Z lowering's destination", false, 1524, std::nullopt, 2},
      {"the X travel's frequency", false, 502, std::nullopt, 1},
      {"the grab trigger", false, 1225, 1, 1},
  };
  for (const auto& at : positions) {
    SCOPED_TRACE(at.what);
    proxy_ = std::make_unique<ModbusRecordingProxy>(plc_.port());
    auto mb = loadtest::StartClient(proxy_->addr());
    ASSERT_TRUE(mb->IsConnected());
    mb->SetLoadTriggerReg(1224);
    ASSERT_TRUE(mb->WriteLoadTrigger(0).ok());
    GrabManager grab(mb, std::nullopt, 1225, 1237, nullptr);
    grab.SetTiming(GrabTiming{10ms});
    std::optional<LoadingPlan> plan;
    {
      LoadingPlan p;
      p.Valid = true;
      p.Alignment = kAlignNegative;
      LoadingStep s;
      s.StepNumber = 1;
      s.Layer = 1;
      s.Shape = kShapeLine;
      s.Orientation = kAlignNegative;
      s.BagCount = 2;
      s.CylinderIndices = {1, 2};
      s.SpreaderCraneX = 2500;
      s.SpreaderCraneY = 500;
      s.SpreaderCraneZ = 1500;
      p.Steps.push_back(s);
      p.TotalSteps = 1;
      p.TotalCylinders = 2;
      plan = p;
    }
    std::mutex mu;
    LoadDeps d;
    d.mb = PlcPortFor(mb);
    d.grab = &grab;
    LoadScanPort sp;
    sp.GetLastLoadingPlan = [&] {
      std::lock_guard lk(mu);
      return plan;
    };
    sp.SetLastLoadingPlan = [&](const LoadingPlan& p) {
      std::lock_guard lk(mu);
      plan = p;
    };
    sp.GetLastCargo = [] { return std::optional<CargoPlan>(); };
    sp.SetLastCargo = [](const CargoPlan&) { return common::OkStatus(); };
    sp.GetLastTruck = [] { return std::optional<TruckResult>(); };
    sp.UpdateStepReg = [](int16_t) {};
    d.scan = sp;
    LoadWorkflow wf(std::move(d));
    wf.SetSpeedHz(400);
    wf.SetPollInterval(10ms);
    wf.SetAxisTimeout(30s);
    {
      FireAt fire(
          *proxy_, at,
          [&] {
            wf.AbortWithFault(kFaultLoadStopped, "Hub remote command: crane load stop");
            grab.Cancel("Hub remote command: crane load stop");
          },
          [&] { return wf.stopRequested(); });
      ASSERT_TRUE(wf.StartFromStep(0).ok());
      ASSERT_TRUE(loadtest::WaitUntil([&] { return fire.Fired() && !wf.IsRunning(); }, 30s));
      fire.Join();
    }
    const auto writes = proxy_->Writes();
    CheckAbortIsLast(writes, at, 1224, kFaultLoadStopped);
    if (at.addr == 1225) {
      // An abort during the grab clears the grab trigger: the spreader is
      // not left mid-grab.
      EXPECT_FALSE(writes.empty());
      EXPECT_TRUE(!writes.empty() && std::any_of(writes.begin(), writes.end(), [](auto& w) {
        return !w.Coil() && w.addr == 1225 && w.Value() == 0;
      })) << Describe(writes);
      auto v = mb->ReadInt16(1225);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(*v, 0);
      EXPECT_FALSE(grab.IsRunning());
    }
    for (uint16_t coil : {1500, 1510, 1520}) {
      auto c = mb->ReadSingleCoil(coil);
      ASSERT_TRUE(c.ok());
      EXPECT_FALSE(*c) << "locate coil " << coil;
    }
    proxy_->SetWriteHook(nullptr);
    mb->Stop();
    if (HasFailure()) return;
  }
}

class WorkflowStopScanPlcTest : public testing::ScanPeerFixture {
 protected:
  void SetUp() override {
    ScanPeerFixture::SetUp();
    ASSERT_GT(plc_.port(), 0) << plc_.child().ErrOutput();
  }
  loadtest::Plc plc_;
};

TEST_F(WorkflowStopScanPlcTest, AScanStopAtAMoveLeavesTheAxesStopped) {
  const Position positions[] = {
      {"step 5 (X to its start)", false, 1224, 5, 1},
      {"the pass's destination", false, 1504, std::nullopt, 2},
      {"the pass's locate coil", true, 1500, 1, 2},
  };
  for (const auto& at : positions) {
    SCOPED_TRACE(at.what);
    auto proxy = std::make_unique<ModbusRecordingProxy>(plc_.port());
    Connect(proxy->addr());
    {
      FireAt fire(
          *proxy, at,
          [&] { wf_->StopWithFault(kFaultScanStopped, "Remote command via Hub: scan stop"); },
          [&] { return wf_->stopRequested(); });
      ASSERT_TRUE(wf_->Start({"truck"}, 400).ok());
      ASSERT_TRUE(loadtest::WaitUntil([&] { return fire.Fired() && !wf_->IsRunning(); }, 30s));
      fire.Join();
      wf_.reset();
    }
    CheckAbortIsLast(proxy->Writes(), at, 1224, kFaultScanStopped);
    for (uint16_t coil : {1500, 1510, 1520}) {
      auto c = mb_->ReadSingleCoil(coil);
      ASSERT_TRUE(c.ok());
      EXPECT_FALSE(*c) << "locate coil " << coil;
    }
    proxy->SetWriteHook(nullptr);
    mb_->Stop();
    mb_.reset();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace crane
