// The load run: each plan step's grab, lift, transform, travel and lowering,
// then the final release grab and the move back toward the scan start.
#include <exception>
#include <thread>

#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/machine/statemachine.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {

using common::Error;
using common::Sprintf;
using common::Status;
using namespace std::chrono_literals;

namespace {
const std::string kRuleEq(76, '=');
const std::string kRuleDash(76, '-');
constexpr auto kTransformPause = 20ms;
}  // namespace

std::string LoadWorkflow::formatIntSlice(const std::vector<int>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(values[i]);
  }
  return out;
}

void LoadWorkflow::reportLoadProgress(int64_t step, int64_t sub, CommandGate* gate) {
  if (!mbConnected()) return;
  const int16_t value = static_cast<int16_t>(step * 10 + sub);
  auto write = [&] { return mb_->WriteLoadTrigger(value); };
  auto st = gate != nullptr ? gate->Send(write) : write();
  if (!st.ok() && !(gate != nullptr && gate->Stopped())) {
    logf(
        "[Load] Warning: failed to write load progress %d (step=%lld, sub=%lld) to register %d: "
        "%s",
        value, static_cast<long long>(step), static_cast<long long>(sub), mb_->GetLoadTriggerReg(),
        st.error().Message().c_str());
  }
}

double LoadWorkflow::getZMaxMm() {
  if (!mb_) return 0;
  auto lim = mb_->GetLimitsData().limits;
  if (lim.X.Max == 0 && lim.X.Min == 0 && lim.Z.Max == 0) {
    (void)mb_->RefreshLimits();
    lim = mb_->GetLimitsData().limits;
  }
  return lim.Z.Max / 10.0;
}

LoadWorkflow::ScanStart LoadWorkflow::getScanStartXYMm() {
  if (!mb_) return {};
  auto allZero = [](const LimitsData& l) {
    return l.X.Min == 0 && l.X.Max == 0 && l.Y.Min == 0 && l.Y.Max == 0 && l.YMid == 0;
  };
  auto lim = mb_->GetLimitsData().limits;
  if (allZero(lim)) {
    (void)mb_->RefreshLimits();
    lim = mb_->GetLimitsData().limits;
    if (allZero(lim)) return {};
  }
  return ScanStart{lim.X.Min / 10.0, mb_->GetYMidPos().mm, true};
}

void LoadWorkflow::failedWait(const std::stop_token& token, const CommandGate& gate,
                              const Status& st, FaultCode def, const std::string& reason) {
  // The abort that ended the run has reported itself.
  if (token.stop_requested() || gate.Stopped()) return;
  failAndAbortWithFault(classifyLoadMotionFault(st, def), reason);
}

void LoadWorkflow::deferredEnd(uint64_t seq, const std::shared_ptr<RunDone>& done) {
  bool mine;
  {
    std::lock_guard lk(mu_);
    mine = runSeq_ == seq;
  }
  if (mine && mb_) mb_->ResetLoadTriggerEdge();
  {
    std::lock_guard lk(mu_);
    if (runSeq_ == seq) {
      running_ = false;
      cancelFn_.reset();
      currentSub_ = "Idle";
      waitingStep_ = false;
      stepPrompt_.clear();
      if (motion_) motion_->Release(MotionSequence::kLoad);
    }
  }
  done->Close();
}

void LoadWorkflow::run(std::stop_token token, uint64_t seq, LoadingPlan plan,
                       std::shared_ptr<RunDone> done, std::shared_ptr<CommandGate> gate) {
  struct End {
    LoadWorkflow* wf;
    uint64_t seq;
    const std::shared_ptr<RunDone>& done;
    ~End() { wf->deferredEnd(seq, done); }
  } end{this, seq, done};
  try {
    runSteps(token, plan, *gate);
  } catch (const std::exception& e) {
    common::Logf("[Load] run task failed: %s", e.what());
  } catch (...) {
    common::Logf("[Load] run task failed with an unknown exception");
  }
}

void LoadWorkflow::runSteps(const std::stop_token& token, LoadingPlan& plan, CommandGate& gate) {
  const int n = static_cast<int>(plan.Steps.size());
  double f;
  std::chrono::nanoseconds axisTimeout, transformTimeout;
  {
    std::lock_guard lk(mu_);
    f = speedHz_ > 0 ? speedHz_ : 50;
    axisTimeout = axisTimeout_;
    transformTimeout = transformTimeout_;
  }
  const int grabReg = grabMgr_->GetTriggerReg();
  const int transformReg = mb_->GetTransformTriggerReg();

  // An abort has ended the run: no further command may reach the PLC (it
  // would restart axes that the abort has just stopped). Every command goes
  // through the gate, which the abort stops before its own stop writes, so a
  // command already on its way ends first and none follows.
  auto halted = [&] { return token.stop_requested() || gate.Stopped(); };
  auto send = [&](const std::function<Status()>& command) { return gate.Send(command); };
  // Each returns true when the run must end here.
  auto probe = [&](const std::string& before) {
    return checkAndHandleTriggerCancel(&plan, before, &gate);
  };
  auto prompt = [&](const std::string& text) {
    auto p = waitStepConfirm(token, text);
    return !p.proceed || p.error.has_value();
  };
  auto confirmed = [&](const std::string& before, const std::string& text) {
    return probe(before) || prompt(text) || probe(before);
  };

  for (int d = 1; d <= n; ++d) {
    LoadingStep& s = plan.Steps[d - 1];
    const std::string cyl = formatIntSlice(s.CylinderIndices);
    const std::string cylv = common::FormatIntList(s.CylinderIndices);
    const bool square = s.Shape == kShapeSquare;
    const double sx = s.SpreaderCraneX, sy = s.SpreaderCraneY, sz = s.SpreaderCraneZ;

    if (s.Completed) {
      logf("[Load] [Resume] Skipping Step %d/%d (cylinders %s already placed).", d, n,
           cylv.c_str());
      continue;
    }
    plan.CurrentStep = d;
    savePlanProgress(&plan);
    {
      std::lock_guard lk(mu_);
      currentStep_ = d;
      currentSub_ = s.Grabbed ? Sprintf("Step %d/%d: Resuming (Grabbed %d bags)", d, n, s.BagCount)
                              : Sprintf("Step %d/%d: Grab(%d bags)", d, n, s.BagCount);
    }
    logf("%s", kRuleDash.c_str());
    logf("[Load] >>> Step %d/%d: Layer %d, Shape: %s, Alignment: %s, Bags: %d, Cylinders: %s", d, n,
         s.Layer, s.Shape.c_str(), s.Orientation.c_str(), s.BagCount, cylv.c_str());
    logf("[Load]     Target Crane Position: (X: %.1f, Y: %.1f, Z: %.1f mm)", sx, sy, sz);
    logf("%s", kRuleDash.c_str());
    sendHub(
        Sprintf("crane ack load STEP step=%d total=%d layer=%d shape=%s bags=%d cylinders=%s "
                "x=%.1f y=%.1f z=%.1f",
                d, n, s.Layer, s.Shape.c_str(), s.BagCount, cyl.c_str(), sx, sy, sz));

    // 1. Grab.
    if (s.Grabbed) {
      logf(
          "[Load] [Step %d/%d] [Resume] Grab (%d bags, cylinders %s) already completed before "
          "stop/restart; skipping grab and lifting Z to MAX...",
          d, n, s.BagCount, cylv.c_str());
      sendHub(Sprintf("crane ack load RESUME_GRABBED step=%d bags=%d cylinders=%s", d, s.BagCount,
                      cyl.c_str()));
    } else {
      if (confirmed(Sprintf("Step %d/%d: Grab %d bags", d, n, s.BagCount),
               Sprintf("Step %d/%d: Grab %d bags (cylinders %s, write %d to reg 1237, trigger reg "
                       "%d)",
                       d, n, s.BagCount, cylv.c_str(), s.BagCount, grabReg))) {
        return;
      }
      if (halted()) return;
      reportLoadProgress(d, 1, &gate);
      logf("[Load] [Step %d/%d] Executing grab: bagCount=%d...", d, n, s.BagCount);
      auto st = grabMgr_->startInternal(token, s.BagCount, true, &gate);
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadGrab,
                              Sprintf("Step %d grab failed: %s", d, st.error().Message().c_str()));
        return;
      }
      s.Grabbed = true;
      savePlanProgress(&plan);
      logf("[Load] [Step %d/%d] Grab completed successfully.", d, n);
      sendHub(Sprintf("crane ack load GRABBED step=%d bags=%d cylinders=%s", d, s.BagCount,
                      cyl.c_str()));
    }

    // 2. Lift Z to the top.
    double top = 0;
    {
      const std::string before = Sprintf("Step %d/%d: Move Z to MAX", d, n);
      if (probe(before)) return;
      top = getZMaxMm();
      setSub(Sprintf("Step %d/%d: Moving Z to MAX (%.1f mm)", d, n, top));
      if (prompt(Sprintf("Step %d/%d: Move Z to MAX %.1f mm (lift spreader to highest position, "
                         "freq %.1f Hz)",
                         d, n, top, f)) ||
          probe(before)) {
        return;
      }
      if (halted()) return;
      reportLoadProgress(d, 2, &gate);
      logf("[Load] [Step %d/%d] Moving Z axis to MAX position: %.1f mm at freq %.1f Hz...", d, n,
           top, f);
      if (halted()) return;
      auto st = send([&] { return mb_->MoveAxis("z", top, f); });
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadZLiftStart, Sprintf("Step %d move Z to MAX failed: %s", d,
                                                            st.error().Message().c_str()));
        return;
      }
      st = waitForAxes(token, {"z"}, {top}, axisTimeout);
      if (!st.ok()) {
        failedWait(token, gate, st, kFaultLoadZLiftMotion,
                   Sprintf("Step %d Z to MAX motion failed: %s", d, st.error().Message().c_str()));
        return;
      }
      logf("[Load] [Step %d/%d] Z axis arrived at MAX position (%.1f mm).", d, n, top);
    }
    setSub(square ? Sprintf("Step %d/%d: Transform + Moving XY", d, n)
                  : Sprintf("Step %d/%d: Moving XY", d, n));

    // 3. Spreader transform (square grabs): tighten by layer, then trigger.
    if (square) {
      if (confirmed(Sprintf("Step %d/%d: Spreader transform to 口字形", d, n),
               Sprintf("Step %d/%d: Spreader transform to 口字形 (write 1 to reg %d)", d, n,
                       transformReg))) {
        return;
      }
      if (halted()) return;
      reportLoadProgress(d, 3, &gate);
      if (s.Layer == 1 || s.Layer == 2) {
        const uint16_t src = s.Layer == 1 ? plc::kTightenLayer1 : plc::kTightenLayer2;
        auto v = mb_->ReadInt16(src);
        if (!v.ok()) {
          failAndAbortWithFault(kFaultLoadTransformStart,
                                Sprintf("Step %d read layer-%d tighten (reg %d) failed: %s", d,
                                        s.Layer, src, v.error().Message().c_str()));
          return;
        }
        const int32_t value = *v;
        auto st = send([&] { return mb_->WriteInt32(plc::kTightenDistance, value); });
        if (!st.ok()) {
          if (halted()) return;
          failAndAbortWithFault(
              kFaultLoadTransformStart,
              Sprintf("Step %d write tighten distance (reg %d=%d) failed: %s", d,
                      plc::kTightenDistance, value, st.error().Message().c_str()));
          return;
        }
        logf(
            "[Load] [Step %d/%d] Layer %d pre-transform: wrote %s (reg %d=%d) -> 缩紧距离 (reg "
            "%d=%d)",
            d, n, s.Layer, s.Layer == 1 ? "底层缩紧" : "二层缩紧", src, value,
            plc::kTightenDistance, value);
      }
      std::this_thread::sleep_for(kTransformPause);
      logf("[Load] [Step %d/%d] Shape is 口字形: triggering transform (write 1 to reg %d)...", d, n,
           transformReg);
      if (halted()) return;
      auto st = send([&] { return mb_->WriteTransformTrigger(1); });
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(
            kFaultLoadTransformStart,
            Sprintf("Step %d transform trigger failed: %s", d, st.error().Message().c_str()));
        return;
      }
    }

    // 4. Travel X and Y (the transform runs meanwhile).
    {
      const std::string before = Sprintf("Step %d/%d: Move XY", d, n);
      if (!square && probe(before)) return;
      if (prompt(Sprintf("Step %d/%d: Move X to %.1f mm, Y to %.1f mm (freq %.1f Hz)", d, n, sx, sy,
                         f))) {
        return;
      }
      if (!square && probe(before)) return;
      if (halted()) return;
      reportLoadProgress(d, 4, &gate);
      logf(
          "[Load] [Step %d/%d] Moving to destination X:%.1f, Y:%.1f mm (Z at MAX %.1f mm) at freq "
          "%.1f Hz...",
          d, n, sx, sy, top, f);
      if (halted()) return;
      auto st = send([&] { return mb_->MoveAxis("x", sx, f); });
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadXStart, Sprintf("Step %d move X failed: %s", d,
                                                        st.error().Message().c_str()));
        return;
      }
      if (halted()) return;
      st = send([&] { return mb_->MoveAxis("y", sy, f); });
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadYStart, Sprintf("Step %d move Y failed: %s", d,
                                                        st.error().Message().c_str()));
        return;
      }
      logf("[Load] [Step %d/%d] Waiting for X and Y axes to arrive at destination...", d, n);
      st = waitForAxes(token, {"x", "y"}, {sx, sy}, axisTimeout);
      if (!st.ok()) {
        failedWait(token, gate, st, kFaultLoadXYMotion,
                   Sprintf("Step %d XY motion failed: %s", d, st.error().Message().c_str()));
        return;
      }
      logf("[Load] [Step %d/%d] X and Y arrived at destination.", d, n);
    }

    // 5. Wait for the transform (square grabs).
    if (square) {
      if (probe(Sprintf("Step %d/%d: Wait transform complete", d, n))) return;
      if (halted()) return;
      reportLoadProgress(d, 5, &gate);
      logf("[Load] [Step %d/%d] Waiting for transform to complete (reg %d == 0)...", d, n,
           transformReg);
      auto st = waitForTransform(token, transformTimeout);
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadTransformWait,
                              Sprintf("Step %d transform completion check failed: %s", d,
                                      st.error().Message().c_str()));
        return;
      }
      logf("[Load] [Step %d/%d] Transform confirmed completed.", d, n);
      if (hub_ && hub_->SetHookShape) {
        try {
          hub_->SetHookShape("square");
        } catch (...) {
        }
      }
    }

    // 6. Lower Z to the placing height.
    {
      const std::string before = Sprintf("Step %d/%d: Move Z to final height", d, n);
      if (probe(before)) return;
      setSub(Sprintf("Step %d/%d: Moving Z to final height (%.1f mm)", d, n, sz));
      if (prompt(Sprintf("Step %d/%d: Move Z to %.1f mm (lower spreader to cargo surface, freq "
                         "%.1f Hz)",
                         d, n, sz, f)) ||
          probe(before)) {
        return;
      }
      if (halted()) return;
      reportLoadProgress(d, 6, &gate);
      logf("[Load] [Step %d/%d] Moving Z axis to final spreader height: %.1f mm at freq %.1f Hz...",
           d, n, sz, f);
      if (halted()) return;
      auto st = send([&] { return mb_->MoveAxis("z", sz, f); });
      if (!st.ok()) {
        if (halted()) return;
        failAndAbortWithFault(kFaultLoadZDropStart, Sprintf("Step %d move Z failed: %s", d,
                                                            st.error().Message().c_str()));
        return;
      }
      st = waitForAxes(token, {"z"}, {sz}, axisTimeout);
      if (!st.ok()) {
        failedWait(token, gate, st, kFaultLoadZDropMotion,
                   Sprintf("Step %d Z motion failed: %s", d, st.error().Message().c_str()));
        return;
      }
    }

    // Placed.
    s.Completed = true;
    plan.CompletedSteps = CountCompletedSteps(&plan);
    plan.CurrentStep = d + 1;
    savePlanProgress(&plan);
    logf("[Load] [Step %d/%d] Arrived at final spreader position: (X:%.1f, Y:%.1f, Z:%.1f mm).", d,
         n, sx, sy, sz);
    sendHub(Sprintf("crane ack load PLACED step=%d bags=%d cylinders=%s x=%.1f y=%.1f z=%.1f", d,
                    s.BagCount, cyl.c_str(), sx, sy, sz));
  }

  // Final release grab.
  {
    const std::string before = "Final grab(0)";
    if (probe(before)) return;
    setSub("Final grab(0): releasing bags");
    if (prompt(Sprintf("Final Step: Release grab (bagCount=0, write 1 to reg %d)", grabReg)) ||
        probe(before)) {
      return;
    }
    if (halted()) return;
    reportLoadProgress(n + 1, 1, &gate);
    logf("%s", kRuleEq.c_str());
    logf("[Load] [Final] All %d steps positioned. Executing final grab with bagCount=0...", n);
    logf("%s", kRuleEq.c_str());
    auto st = grabMgr_->startInternal(token, 0, true, &gate);
    if (!st.ok()) {
      if (halted()) return;
      failAndAbortWithFault(kFaultLoadRelease,
                            Sprintf("Final grab(0) failed: %s", st.error().Message().c_str()));
      return;
    }
  }

  // Send X and Y toward the scan start without waiting.
  if (auto ss = getScanStartXYMm(); ss.available) {
    const std::string before = "Final Step: Move XY to scan start position";
    if (probe(before)) return;
    setSub(Sprintf("Final Step: Dispatching XY to scan start (X:%.1f, Y:%.1f mm)", ss.x, ss.y));
    if (prompt(Sprintf("Final Step: Move to scan start X=%.1f mm (XMin), Y=%.1f mm (YMid) (freq "
                       "%.1f Hz, non-blocking)",
                       ss.x, ss.y, f)) ||
        probe(before)) {
      return;
    }
    if (halted()) return;
    reportLoadProgress(n + 1, 2, &gate);
    logf(
        "[Load] [Final] grab(0) lifted Z to highest; dispatching non-blocking XY move to scan "
        "start position (X:%.1f mm, Y:%.1f mm) at freq %.1f Hz...",
        ss.x, ss.y, f);
    if (halted()) return;
    auto st = send([&] { return mb_->MoveAxis("x", ss.x, f); });
    if (!st.ok()) {
      if (halted()) return;
      failAndAbortWithFault(kFaultLoadXStart, Sprintf("Final move X to scan start failed: %s",
                                                      st.error().Message().c_str()));
      return;
    }
    if (halted()) return;
    st = send([&] { return mb_->MoveAxis("y", ss.y, f); });
    if (!st.ok()) {
      if (halted()) return;
      failAndAbortWithFault(kFaultLoadYStart, Sprintf("Final move Y to scan start failed: %s",
                                                      st.error().Message().c_str()));
      return;
    }
    logf(
        "[Load] [Final] Scan start move commands dispatched (X:%.1f mm, Y:%.1f mm); completing "
        "load immediately without waiting.",
        ss.x, ss.y);
  }

  if (halted()) return;
  // Completion.
  plan.Completed = true;
  plan.CompletedSteps = n;
  plan.CurrentStep = 0;
  savePlanProgress(&plan);
  if (mbConnected()) (void)send([&] { return mb_->WriteLoadTrigger(0); });
  if (halted()) return;
  SteadyClock::time_point started;
  {
    std::lock_guard lk(mu_);
    started = startTime_;
  }
  const auto elapsed = std::chrono::round<std::chrono::seconds>(SteadyClock::now() - started);
  const std::string el = common::FormatDuration(elapsed);
  logf("%s", kRuleEq.c_str());
  logf(
      "[Load] [OK] Wagon loading sequence completed successfully in %s! (Total grabs: %d, final "
      "grab(0) finished & scan-start move dispatched)",
      el.c_str(), n);
  logf("%s", kRuleEq.c_str());
  sendHub(Sprintf("crane ack load OK completed steps=%d elapsed=%s", n, el.c_str()));
  if (sm_) sm_->TransitionTo(State::READY, "Wagon loading sequence completed successfully");
}

}  // namespace crane
