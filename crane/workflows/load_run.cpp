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
// Pause between writing the tighten distance and triggering the transform.
constexpr auto kTransformPause = 20ms;
}  // namespace

// Puts no blank after the comma, so the list stays one word in the hub's key=value lines: {4, 5,
// 6} gives "4,5,6", and an empty list gives an empty text.
std::string LoadWorkflow::formatIntSlice(const std::vector<int>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(values[i]);
  }
  return out;
}

void LoadWorkflow::reportLoadProgress(int64_t step, int64_t sub, CommandGate* gate) {
  reporter_.ReportProgress(step, sub, gate);
}

double LoadWorkflow::getZMaxMm() {
  return reporter_.ZMaxMm();
}

LoadWorkflow::ScanStart LoadWorkflow::getScanStartXYMm() {
  return reporter_.ScanStartXYMm();
}

common::Status LoadWorkflow::waitForAxes(const CancelToken& token,
                                         const std::vector<std::string>& axes,
                                         const std::vector<double>& targetsMm,
                                         std::chrono::nanoseconds timeout) {
  return waits_.WaitForAxes(token, axes, targetsMm, timeout);
}

common::Status LoadWorkflow::waitForTransform(const CancelToken& token,
                                              std::chrono::nanoseconds timeout) {
  return waits_.WaitForTransform(token, timeout);
}

void LoadWorkflow::failedWait(const std::stop_token& token, const CommandGate& gate,
                              const Status& st, FaultCode def, const std::string& reason) {
  // The abort that ended the run has reported itself.
  if (token.stop_requested() || gate.Stopped()) return;
  // The default code is what the classification starts from for this particular motion; the status
  // decides whether a more specific one applies.
  failAndAbortWithFault(classifyLoadMotionFault(st, def), reason);
}

// Ends a run's bookkeeping, whatever way the run ended. The sequence number guards it: if a newer
// run has taken over, its state, motion claim and trigger edge are left untouched.
void LoadWorkflow::deferredEnd(uint64_t seq, const std::shared_ptr<RunDone>& done) {
  bool mine, aborted;
  {
    std::lock_guard lk(mu_);
    mine = runSeq_ == seq;
    aborted = aborted_;
  }
  // An aborted run is not re-armed: its abort may not have written the fault
  // code yet (it runs on the aborting task), and until then the register still
  // holds the start's 1, which a re-armed edge would take for a new start.
  // With the link down it may hold that 1 for good.
  if (mine && !aborted && mb_) mb_->ResetLoadTriggerEdge();
  {
    // The lock was released for the call to the PLC port, so ownership is tested again before the
    // shared state is reset.
    std::lock_guard lk(mu_);
    if (runSeq_ == seq) {
      running_ = false;
      cancelFn_.reset();
      currentSub_ = "Idle";
      waitingStep_ = false;
      stepPrompt_.clear();
      // Only the run that still owns the sequence number gives the claim back; otherwise it would
      // release the claim of its successor.
      if (motion_) motion_->Release(MotionSequence::kLoad);
    }
  }
  // Closed last and outside the lock, so whoever waits on it finds the state already reset. It is
  // closed even when the run was superseded, since somebody may still be waiting for this one.
  done->Close();
}

// The plan is the run's own copy, so progress reaches others only through savePlanProgress. The
// gate and the done signal are shared pointers, which keeps them alive until the run has ended.
void LoadWorkflow::run(std::stop_token token, uint64_t seq, LoadingPlan plan,
                       std::shared_ptr<RunDone> done, std::shared_ptr<CommandGate> gate) {
  // Its destructor runs deferredEnd on every way out of this function. It is declared ahead of the
  // try block, so the cleanup follows any logging of an exception.
  struct End {
    LoadWorkflow* wf;
    uint64_t seq;
    const std::shared_ptr<RunDone>& done;
    ~End() { wf->deferredEnd(seq, done); }
  } end{this, seq, done};
  // An exception leaving a thread's function would terminate the whole process, so it is caught
  // and logged here.
  try {
    runSteps(token, plan, *gate);
  } catch (const std::exception& e) {
    common::Logf("[Load] run task failed: %s", e.what());
  } catch (...) {
    common::Logf("[Load] run task failed with an unknown exception");
  }
}

// One run's steps, in the order the run takes them. Each step returns false
// when the run must end there (an abort, a PLC cancel, a failure it has
// reported, or the operator's abort).
//
// An abort has ended the run when halted() is true: no further command may
// reach the PLC (it would restart axes that the abort has just stopped).
// Every command goes through the gate, which the abort stops before its own
// stop writes, so a command already on its way ends first and none follows.
class LoadRun {
 public:
  // Takes the settings once, so speed and timeouts stay the same for the whole run. The grab
  // manager and the PLC port are used without a test, so both must exist before a run is built.
  // The references must outlive the object, which holds because it lives only inside runSteps.
  LoadRun(LoadWorkflow& wf, const std::stop_token& token, LoadingPlan& plan, CommandGate& gate)
      : wf_(wf), token_(token), plan_(plan), gate_(gate), n_(static_cast<int>(plan.Steps.size())) {
    const LoadSettingsValues v = wf.settings_.Get();
    // A speed of zero or less is replaced by 50 Hz, so the axis moves are not commanded with it.
    f_ = v.speedHz > 0 ? v.speedHz : 50;
    axisTimeout_ = v.axisTimeout;
    transformTimeout_ = v.transformTimeout;
    grabReg_ = wf.grabMgr_->GetTriggerReg();
    transformReg_ = wf.mb_->GetTransformTriggerReg();
  }

  // A false from a step ends the run without complete(), so an interrupted plan keeps its saved
  // progress and is not marked as completed.
  void Execute() {
    for (int d = 1; d <= n_; ++d) {
      if (!placeStep(d)) return;
    }
    if (!finalRelease()) return;
    if (!dispatchToScanStart()) return;
    complete();
  }

 private:
  // Either sign is enough: the token asks the run to end, while the gate is what actually holds
  // back commands.
  bool halted() const { return token_.stop_requested() || gate_.Stopped(); }
  Status send(const std::function<Status()>& command) { return gate_.Send(command); }
  // Each returns true when the run must end here.
  bool probe(const std::string& before) {
    // Looks for a cancel from the PLC; the text names the step about to be taken, and the plan and
    // gate go along for the handling.
    return wf_.checkAndHandleTriggerCancel(&plan_, before, &gate_);
  }
  // Both a refusal and an error while waiting for the operator end the run.
  bool prompt(const std::string& text) {
    auto p = wf_.waitStepConfirm(token_, text);
    return !p.proceed || p.error.has_value();
  }
  // Probes on both sides of the prompt, because the operator may take a long time to answer and
  // the PLC may cancel meanwhile. The chain stops at the first true, so a cancelled step is not
  // prompted for.
  bool confirmed(const std::string& before, const std::string& text) {
    return probe(before) || prompt(text) || probe(before);
  }
  // A failed start of a command: quiet when an abort ended the run.
  bool failed(FaultCode code, const std::string& reason) {
    // The abort stops the gate, which makes a pending command fail. Reporting that failure would
    // put a second fault on top of the abort's own.
    if (halted()) return false;
    wf_.failAndAbortWithFault(code, reason);
    // The result is false on both paths, so a caller can write "return failed(...)" to end its
    // step.
    return false;
  }

  bool placeStep(int d);
  void announceStep(int d, LoadingStep& s);
  bool grab(int d, LoadingStep& s);
  bool liftZ(int d, double* top);
  bool transform(int d, const LoadingStep& s);
  bool travelXY(int d, const LoadingStep& s, double top);
  bool awaitTransform(int d);
  bool lowerZ(int d, const LoadingStep& s);
  void placed(int d, LoadingStep& s);
  bool finalRelease();
  bool dispatchToScanStart();
  void complete();

  LoadWorkflow& wf_;
  const std::stop_token& token_;
  LoadingPlan& plan_;
  CommandGate& gate_;
  const int n_;
  double f_ = 50;
  std::chrono::nanoseconds axisTimeout_{0}, transformTimeout_{0};
  int grabReg_ = 0;
  int transformReg_ = 0;
};

void LoadWorkflow::runSteps(const std::stop_token& token, LoadingPlan& plan, CommandGate& gate) {
  LoadRun(*this, token, plan, gate).Execute();
}

// Runs one step in an order that matters: the spreader is at the top before X and Y move, and a
// square grab's transform is confirmed before Z goes down. A resumed plan passes through here from
// step 1; completed steps are skipped, and a step already grabbed starts at the lift.
bool LoadRun::placeStep(int d) {
  // Steps are counted from 1 in texts, registers and the saved plan, but from 0 in the vector.
  LoadingStep& s = plan_.Steps[d - 1];
  if (s.Completed) {
    wf_.logf("[Load] [Resume] Skipping Step %d/%d (cylinders %s already placed).", d, n_,
             common::FormatIntList(s.CylinderIndices).c_str());
    return true;
  }
  announceStep(d, s);
  if (!grab(d, s)) return false;
  double top = 0;
  if (!liftZ(d, &top)) return false;
  const bool square = s.Shape == kShapeSquare;
  wf_.setSub(square ? Sprintf("Step %d/%d: Transform + Moving XY", d, n_)
                    : Sprintf("Step %d/%d: Moving XY", d, n_));
  // Only triggers the transform. Travel starts right after it, and awaitTransform collects the
  // result once X and Y have arrived.
  if (square && !transform(d, s)) return false;
  if (!travelXY(d, s, top)) return false;
  if (square && !awaitTransform(d)) return false;
  if (!lowerZ(d, s)) return false;
  placed(d, s);
  return true;
}

void LoadRun::announceStep(int d, LoadingStep& s) {
  const int n = n_;
  const std::string cyl = LoadWorkflow::formatIntSlice(s.CylinderIndices);
  const std::string cylv = common::FormatIntList(s.CylinderIndices);
  const double sx = s.SpreaderCraneX, sy = s.SpreaderCraneY, sz = s.SpreaderCraneZ;
  // Saved before any motion of the step, so the stored plan already names this step if the run is
  // stopped during it.
  plan_.CurrentStep = d;
  wf_.savePlanProgress(&plan_);
  {
    // These fields are shared with other tasks, unlike plan_, which belongs to this run and needs
    // no lock.
    std::lock_guard lk(wf_.mu_);
    wf_.currentStep_ = d;
    wf_.currentSub_ = s.Grabbed
                          ? Sprintf("Step %d/%d: Resuming (Grabbed %d bags)", d, n, s.BagCount)
                          : Sprintf("Step %d/%d: Grab(%d bags)", d, n, s.BagCount);
  }
  wf_.logf("%s", kRuleDash.c_str());
  wf_.logf("[Load] >>> Step %d/%d: Layer %d, Shape: %s, Alignment: %s, Bags: %d, Cylinders: %s", d,
           n, s.Layer, s.Shape.c_str(), s.Orientation.c_str(), s.BagCount, cylv.c_str());
  wf_.logf("[Load]     Target Crane Position: (X: %.1f, Y: %.1f, Z: %.1f mm)", sx, sy, sz);
  wf_.logf("%s", kRuleDash.c_str());
  wf_.sendHub(
      Sprintf("crane ack load STEP step=%d total=%d layer=%d shape=%s bags=%d cylinders=%s "
              "x=%.1f y=%.1f z=%.1f",
              d, n, s.Layer, s.Shape.c_str(), s.BagCount, cyl.c_str(), sx, sy, sz));
}

// 1. Grab, unless a stopped run grabbed already.
bool LoadRun::grab(int d, LoadingStep& s) {
  // The Grabbed flag decides whether the grab manager is called at all. A second grab after a
  // restart would act on a spreader that already holds this step's bags, so the resumed case
  // returns before any prompt or command.
  const int n = n_;
  const std::string cyl = LoadWorkflow::formatIntSlice(s.CylinderIndices);
  const std::string cylv = common::FormatIntList(s.CylinderIndices);
  if (s.Grabbed) {
    wf_.logf(
        "[Load] [Step %d/%d] [Resume] Grab (%d bags, cylinders %s) already completed before "
        "stop/restart; skipping grab and lifting Z to MAX...",
        d, n, s.BagCount, cylv.c_str());
    wf_.sendHub(Sprintf("crane ack load RESUME_GRABBED step=%d bags=%d cylinders=%s", d, s.BagCount,
                        cyl.c_str()));
    return true;
  }
  if (confirmed(Sprintf("Step %d/%d: Grab %d bags", d, n, s.BagCount),
                Sprintf("Step %d/%d: Grab %d bags (cylinders %s, write %d to reg 1237, trigger reg "
                        "%d)",
                        d, n, s.BagCount, cylv.c_str(), s.BagCount, grabReg_))) {
    return false;
  }
  if (halted()) return false;
  // Sub 1 of the step: step 2 reports 21. The following phases report 2 to 6, so the lowering of
  // step 2 shows as 26.
  wf_.reportLoadProgress(d, 1, &gate_);
  wf_.logf("[Load] [Step %d/%d] Executing grab: bagCount=%d...", d, n, s.BagCount);
  // The run's token and gate are passed on, so an abort also holds back the commands of the grab
  // sequence.
  auto st = wf_.grabMgr_->startInternal(token_, s.BagCount, true, &gate_);
  if (!st.ok()) {
    return failed(kFaultLoadGrab,
                  Sprintf("Step %d grab failed: %s", d, st.error().Message().c_str()));
  }
  // Set and saved as soon as the grab has succeeded and before the lift begins. A stop from here
  // on resumes with the lift and not with another grab.
  s.Grabbed = true;
  wf_.savePlanProgress(&plan_);
  wf_.logf("[Load] [Step %d/%d] Grab completed successfully.", d, n);
  wf_.sendHub(
      Sprintf("crane ack load GRABBED step=%d bags=%d cylinders=%s", d, s.BagCount, cyl.c_str()));
  return true;
}

// 2. Lift Z to the top.
bool LoadRun::liftZ(int d, double* top) {
  // Raises the spreader and waits for it, as the travel that follows relies on Z being at the top.
  // The height is handed back through top, which travelXY uses only for its log line.
  const int n = n_;
  const double f = f_;
  const std::string before = Sprintf("Step %d/%d: Move Z to MAX", d, n);
  if (probe(before)) return false;
  *top = wf_.getZMaxMm();
  const double z = *top;
  wf_.setSub(Sprintf("Step %d/%d: Moving Z to MAX (%.1f mm)", d, n, z));
  if (prompt(Sprintf("Step %d/%d: Move Z to MAX %.1f mm (lift spreader to highest position, "
                     "freq %.1f Hz)",
                     d, n, z, f)) ||
      probe(before)) {
    return false;
  }
  if (halted()) return false;
  wf_.reportLoadProgress(d, 2, &gate_);
  wf_.logf("[Load] [Step %d/%d] Moving Z axis to MAX position: %.1f mm at freq %.1f Hz...", d, n, z,
           f);
  // Tested again because an abort may have come while the progress was being written. The gate
  // would refuse the command anyway; this ends the step quietly.
  if (halted()) return false;
  auto st = send([&] { return wf_.mb_->MoveAxis("z", z, f); });
  if (!st.ok()) {
    return failed(kFaultLoadZLiftStart,
                  Sprintf("Step %d move Z to MAX failed: %s", d, st.error().Message().c_str()));
  }
  // The target is the same value that was commanded, so the arrival tolerance is measured against
  // the actual order.
  st = wf_.waitForAxes(token_, {"z"}, {z}, axisTimeout_);
  if (!st.ok()) {
    // Passes the failure on together with its default code; failedWait keeps silent when an abort
    // is what ended the wait.
    wf_.failedWait(token_, gate_, st, kFaultLoadZLiftMotion,
                   Sprintf("Step %d Z to MAX motion failed: %s", d, st.error().Message().c_str()));
    return false;
  }
  wf_.logf("[Load] [Step %d/%d] Z axis arrived at MAX position (%.1f mm).", d, n, z);
  return true;
}

// 3. Spreader transform (square grabs): tighten by layer, then trigger.
bool LoadRun::transform(int d, const LoadingStep& s) {
  // Copies the layer's tighten value into the common distance register and then sets the trigger,
  // in that order, so the distance is in place when the transform starts.
  const int n = n_;
  if (confirmed(Sprintf("Step %d/%d: Spreader transform to 口字形", d, n),
                Sprintf("Step %d/%d: Spreader transform to 口字形 (write 1 to reg %d)", d, n,
                        transformReg_))) {
    return false;
  }
  if (halted()) return false;
  wf_.reportLoadProgress(d, 3, &gate_);
  // Layers other than 1 and 2 have no source register here; for them the distance register keeps
  // its present content and only the trigger is written.
  if (s.Layer == 1 || s.Layer == 2) {
    const uint16_t src = s.Layer == 1 ? plc::kTightenLayer1 : plc::kTightenLayer2;
    auto v = wf_.mb_->ReadInt16(src);
    if (!v.ok()) {
      wf_.failAndAbortWithFault(kFaultLoadTransformStart,
                                Sprintf("Step %d read layer-%d tighten (reg %d) failed: %s", d,
                                        s.Layer, src, v.error().Message().c_str()));
      return false;
    }
    // Read as 16 bits and written as 32; the widening keeps the sign, so -5 stays -5.
    const int32_t value = *v;
    auto st = send([&] { return wf_.mb_->WriteInt32(plc::kTightenDistance, value); });
    if (!st.ok()) {
      return failed(kFaultLoadTransformStart,
                    Sprintf("Step %d write tighten distance (reg %d=%d) failed: %s", d,
                            plc::kTightenDistance, value, st.error().Message().c_str()));
    }
    wf_.logf(
        "[Load] [Step %d/%d] Layer %d pre-transform: wrote %s (reg %d=%d) -> 缩紧距离 (reg "
        "%d=%d)",
        d, n, s.Layer, s.Layer == 1 ? "底层缩紧" : "二层缩紧", src, value, plc::kTightenDistance,
        value);
  }
  std::this_thread::sleep_for(kTransformPause);
  wf_.logf("[Load] [Step %d/%d] Shape is 口字形: triggering transform (write 1 to reg %d)...", d, n,
           transformReg_);
  // The pause above cannot be interrupted, so an abort may have come during it.
  if (halted()) return false;
  auto st = send([&] { return wf_.mb_->WriteTransformTrigger(1); });
  if (!st.ok()) {
    return failed(kFaultLoadTransformStart,
                  Sprintf("Step %d transform trigger failed: %s", d, st.error().Message().c_str()));
  }
  return true;
}

// 4. Travel X and Y (the transform runs meanwhile).
bool LoadRun::travelXY(int d, const LoadingStep& s, double top) {
  const int n = n_;
  const double f = f_;
  const bool square = s.Shape == kShapeSquare;
  const double sx = s.SpreaderCraneX, sy = s.SpreaderCraneY;
  const std::string before = Sprintf("Step %d/%d: Move XY", d, n);
  // For a square grab both probes around the prompt are left out here, and the PLC's cancel is
  // next looked for in awaitTransform. A stop of the run is still caught by the halted() tests.
  if (!square && probe(before)) return false;
  if (prompt(
          Sprintf("Step %d/%d: Move X to %.1f mm, Y to %.1f mm (freq %.1f Hz)", d, n, sx, sy, f))) {
    return false;
  }
  if (!square && probe(before)) return false;
  if (halted()) return false;
  wf_.reportLoadProgress(d, 4, &gate_);
  wf_.logf(
      "[Load] [Step %d/%d] Moving to destination X:%.1f, Y:%.1f mm (Z at MAX %.1f mm) at freq "
      "%.1f Hz...",
      d, n, sx, sy, top, f);
  if (halted()) return false;
  // X and Y are started one after the other without waiting between them, so they travel together.
  // The single wait below covers both.
  auto st = send([&] { return wf_.mb_->MoveAxis("x", sx, f); });
  if (!st.ok()) {
    return failed(kFaultLoadXStart,
                  Sprintf("Step %d move X failed: %s", d, st.error().Message().c_str()));
  }
  // An abort between the two starts has already stopped X, so Y must not be set in motion after
  // it.
  if (halted()) return false;
  st = send([&] { return wf_.mb_->MoveAxis("y", sy, f); });
  if (!st.ok()) {
    return failed(kFaultLoadYStart,
                  Sprintf("Step %d move Y failed: %s", d, st.error().Message().c_str()));
  }
  wf_.logf("[Load] [Step %d/%d] Waiting for X and Y axes to arrive at destination...", d, n);
  // Names and targets are matched by position, so the two lists must keep the same order.
  st = wf_.waitForAxes(token_, {"x", "y"}, {sx, sy}, axisTimeout_);
  if (!st.ok()) {
    wf_.failedWait(token_, gate_, st, kFaultLoadXYMotion,
                   Sprintf("Step %d XY motion failed: %s", d, st.error().Message().c_str()));
    return false;
  }
  wf_.logf("[Load] [Step %d/%d] X and Y arrived at destination.", d, n);
  return true;
}

// 5. Wait for the transform (square grabs).
bool LoadRun::awaitTransform(int d) {
  // Stands between travel and lowering, so that Z does not go down while the spreader may still be
  // changing shape.
  const int n = n_;
  if (probe(Sprintf("Step %d/%d: Wait transform complete", d, n))) return false;
  if (halted()) return false;
  wf_.reportLoadProgress(d, 5, &gate_);
  wf_.logf("[Load] [Step %d/%d] Waiting for transform to complete (reg %d == 0)...", d, n,
           transformReg_);
  // The timeout counts from here, not from the trigger, so travel time is not charged against it.
  // A transform that finished on the way is seen at the first poll.
  auto st = wf_.waitForTransform(token_, transformTimeout_);
  if (!st.ok()) {
    return failed(kFaultLoadTransformWait, Sprintf("Step %d transform completion check failed: %s",
                                                   d, st.error().Message().c_str()));
  }
  wf_.logf("[Load] [Step %d/%d] Transform confirmed completed.", d, n);
  // The hub hears of the new shape only after the PLC has confirmed it. The message is best
  // effort: a missing slot or an exception does not fail the step.
  if (wf_.hub_ && wf_.hub_->SetHookShape) {
    try {
      wf_.hub_->SetHookShape("square");
    } catch (...) {
    }
  }
  return true;
}

// 6. Lower Z to the placing height.
bool LoadRun::lowerZ(int d, const LoadingStep& s) {
  // Takes Z from the top down to the step's planned height and waits for arrival. Only after that
  // does placeStep mark the step as completed.
  const int n = n_;
  const double f = f_;
  const double sz = s.SpreaderCraneZ;
  const std::string before = Sprintf("Step %d/%d: Move Z to final height", d, n);
  if (probe(before)) return false;
  wf_.setSub(Sprintf("Step %d/%d: Moving Z to final height (%.1f mm)", d, n, sz));
  if (prompt(Sprintf("Step %d/%d: Move Z to %.1f mm (lower spreader to cargo surface, freq "
                     "%.1f Hz)",
                     d, n, sz, f)) ||
      probe(before)) {
    // Nothing has been commanded yet at this point, so the step stays grabbed but not completed,
    // and a resumed run lifts to the top again before continuing.
    return false;
  }
  if (halted()) return false;
  wf_.reportLoadProgress(d, 6, &gate_);
  wf_.logf("[Load] [Step %d/%d] Moving Z axis to final spreader height: %.1f mm at freq %.1f Hz...",
           d, n, sz, f);
  if (halted()) return false;
  auto st = send([&] { return wf_.mb_->MoveAxis("z", sz, f); });
  if (!st.ok()) {
    return failed(kFaultLoadZDropStart,
                  Sprintf("Step %d move Z failed: %s", d, st.error().Message().c_str()));
  }
  // Success here is what allows placed() to record the step, so the wait must cover the real
  // arrival and not just the accepted command.
  st = wf_.waitForAxes(token_, {"z"}, {sz}, axisTimeout_);
  if (!st.ok()) {
    wf_.failedWait(token_, gate_, st, kFaultLoadZDropMotion,
                   Sprintf("Step %d Z motion failed: %s", d, st.error().Message().c_str()));
    return false;
  }
  return true;
}

// Records the step after Z has arrived. The plan is saved before the hub is told, so a reported
// placement is already part of the stored progress.
void LoadRun::placed(int d, LoadingStep& s) {
  const std::string cyl = LoadWorkflow::formatIntSlice(s.CylinderIndices);
  const double sx = s.SpreaderCraneX, sy = s.SpreaderCraneY, sz = s.SpreaderCraneZ;
  s.Completed = true;
  // Counted afresh from the flags, which also includes steps completed before a restart.
  plan_.CompletedSteps = CountCompletedSteps(&plan_);
  // After the last step this is one past the end, for example 13 of 12, until complete() sets it
  // to 0.
  plan_.CurrentStep = d + 1;
  wf_.savePlanProgress(&plan_);
  wf_.logf("[Load] [Step %d/%d] Arrived at final spreader position: (X:%.1f, Y:%.1f, Z:%.1f mm).",
           d, n_, sx, sy, sz);
  wf_.sendHub(Sprintf("crane ack load PLACED step=%d bags=%d cylinders=%s x=%.1f y=%.1f z=%.1f", d,
                      s.BagCount, cyl.c_str(), sx, sy, sz));
}

// The final grab with no bags releases the last ones.
bool LoadRun::finalRelease() {
  // Runs once, after the last step. Progress uses step n+1 with sub 1, so a plan of 12 steps
  // reports 131 and cannot be confused with a placing step.
  const std::string before = "Final grab(0)";
  if (probe(before)) return false;
  wf_.setSub("Final grab(0): releasing bags");
  if (prompt(Sprintf("Final Step: Release grab (bagCount=0, write 1 to reg %d)", grabReg_)) ||
      probe(before)) {
    return false;
  }
  if (halted()) return false;
  wf_.reportLoadProgress(n_ + 1, 1, &gate_);
  wf_.logf("%s", kRuleEq.c_str());
  wf_.logf("[Load] [Final] All %d steps positioned. Executing final grab with bagCount=0...", n_);
  wf_.logf("%s", kRuleEq.c_str());
  // A bag count of 0 goes through the same grab sequence as an ordinary grab, under the same token
  // and gate.
  auto st = wf_.grabMgr_->startInternal(token_, 0, true, &gate_);
  if (!st.ok()) {
    return failed(kFaultLoadRelease,
                  Sprintf("Final grab(0) failed: %s", st.error().Message().c_str()));
  }
  return true;
}

// Sends X and Y toward the scan start without waiting.
bool LoadRun::dispatchToScanStart() {
  const double f = f_;
  auto ss = wf_.getScanStartXYMm();
  // Unknown limits are no failure: the move is left out and the run still completes.
  if (!ss.available) return true;
  const std::string before = "Final Step: Move XY to scan start position";
  if (probe(before)) return false;
  wf_.setSub(Sprintf("Final Step: Dispatching XY to scan start (X:%.1f, Y:%.1f mm)", ss.x, ss.y));
  if (prompt(Sprintf("Final Step: Move to scan start X=%.1f mm (XMin), Y=%.1f mm (YMid) (freq "
                     "%.1f Hz, non-blocking)",
                     ss.x, ss.y, f)) ||
      probe(before)) {
    return false;
  }
  if (halted()) return false;
  // Sub 2 of step n+1, so 132 for a plan of 12 steps.
  wf_.reportLoadProgress(n_ + 1, 2, &gate_);
  wf_.logf(
      "[Load] [Final] grab(0) lifted Z to highest; dispatching non-blocking XY move to scan "
      "start position (X:%.1f mm, Y:%.1f mm) at freq %.1f Hz...",
      ss.x, ss.y, f);
  if (halted()) return false;
  // The returned status covers only the start of the move. Nothing here waits for arrival, so the
  // axes may still be travelling when the load is reported as completed.
  auto st = send([&] { return wf_.mb_->MoveAxis("x", ss.x, f); });
  if (!st.ok()) {
    return failed(kFaultLoadXStart,
                  Sprintf("Final move X to scan start failed: %s", st.error().Message().c_str()));
  }
  if (halted()) return false;
  st = send([&] { return wf_.mb_->MoveAxis("y", ss.y, f); });
  if (!st.ok()) {
    return failed(kFaultLoadYStart,
                  Sprintf("Final move Y to scan start failed: %s", st.error().Message().c_str()));
  }
  wf_.logf(
      "[Load] [Final] Scan start move commands dispatched (X:%.1f mm, Y:%.1f mm); completing "
      "load immediately without waiting.",
      ss.x, ss.y);
  return true;
}

// Reached only when the steps, the release and the dispatch have succeeded. The plan is saved
// first, then the trigger register is cleared, and only then are the log, the hub and the state
// machine told.
void LoadRun::complete() {
  if (halted()) return;
  plan_.Completed = true;
  plan_.CompletedSteps = n_;
  plan_.CurrentStep = 0;
  wf_.savePlanProgress(&plan_);
  // Returns the load trigger register to 0 in place of the last progress value. The result is
  // dropped, so a failed write does not undo a finished load.
  if (wf_.mbConnected()) (void)send([&] { return wf_.mb_->WriteLoadTrigger(0); });
  // An abort may have arrived during the save or the write; the success messages and the change to
  // READY must not follow it.
  if (halted()) return;
  SteadyClock::time_point started;
  {
    // Copied under the lock because startTime_ belongs to the workflow's shared state; the logging
    // below then runs without holding it.
    std::lock_guard lk(wf_.mu_);
    started = wf_.startTime_;
  }
  // Rounded to the nearest second, so 754.6 s is reported as 755 s.
  const auto elapsed = std::chrono::round<std::chrono::seconds>(SteadyClock::now() - started);
  const std::string el = common::FormatDuration(elapsed);
  wf_.logf("%s", kRuleEq.c_str());
  wf_.logf(
      "[Load] [OK] Wagon loading sequence completed successfully in %s! (Total grabs: %d, final "
      "grab(0) finished & scan-start move dispatched)",
      el.c_str(), n_);
  wf_.logf("%s", kRuleEq.c_str());
  wf_.sendHub(Sprintf("crane ack load OK completed steps=%d elapsed=%s", n_, el.c_str()));
  if (wf_.sm_) wf_.sm_->TransitionTo(State::READY, "Wagon loading sequence completed successfully");
}

}  // namespace crane
