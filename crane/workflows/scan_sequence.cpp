// scan_sequence.cpp: starting a scan, the run task that walks its steps, the
// PLC's cancel, the abort and the writes of the scan trigger register.
#include <cmath>

#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {

namespace {

// Starts a scan on its own thread and carries it to one of three ends: completion, a cancel by the
// PLC, or an abort with a fault code. Start checks the link and the limits, picks the mode and
// launches run, which passes through runSteps, moveStep, startScanner and finishScan. State shared
// with other threads sits under mu_, while a run number, a command gate and a stop signal tie work
// to one run. The scan trigger register works both ways: steps go out as positive values, faults
// as negative ones, and a 0 or 1 read back can mean a cancel.
constexpr char kSeparator[] = "[Scan] ==========================================================";
constexpr int kFastPollMs = 80;

}  // namespace

// One axis move as data, so that moveStep can serve all four moves. moveLog is a format taking
// target and tol; startText and motionText take one %s for the error text. tol is used for the log
// line alone and does not reach the wait.
struct ScanWorkflow::MoveStep {
  const char* check;  // cancel check text; null: no check of its own
  int16_t reg;        // 0: the register was handled before
  const char* status;
  const char* axis;
  double target;
  double tol;
  const char* moveLog;
  FaultCode startCode;
  const char* startText;
  FaultCode motionCode;
  const char* motionText;
  const char* stopText;
  bool scannerStop;
  const char* arrival;
};

// Joins the run threads that have finished. They are moved out of the list under threadsMu_ and
// joined after it is released, so the list is not locked during a join.
void ScanWorkflow::reapThreads() {
  std::vector<RunTask> done;
  {
    std::lock_guard lk(threadsMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The flag is set as the thread's last act, so a join on such an entry returns promptly.
      // Entries still running stay for the next Start or for the destructor.
      if (it->done->load()) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.thread.join();
}

// The caller must hold mu_. Each result is reset together with its valid flag, so a reader under
// the lock never sees one without the other.
void ScanWorkflow::clearTruckDataLocked() {
  lastTruck_ = TruckResult{};
  lastTruckValid_ = false;
  lastCargo_.reset();
  lastCargoValid_ = false;
  lastLoadingPlan_.reset();
  lastLoadingPlanValid_ = false;
}

// Saves default-built plans in place of the previous ones. The results are ignored, so a failed
// save does not hold up a start or a cancel.
void ScanWorkflow::saveEmptyPlanFiles() {
  const CargoPlan emptyCargo;
  const LoadingPlan emptyPlan;
  (void)SaveCargoPlan(&emptyCargo);
  (void)SaveLoadingPlan(&emptyPlan);
}

// Returns as soon as the run thread is launched; OK means started, not finished. The running_
// check and the setting of running_ happen under one hold of mu_, so two callers cannot both start
// a run.
common::Status ScanWorkflow::Start(const std::vector<std::string>& args, double speed) {
  reapThreads();
  std::unique_lock lk(mu_);
  if (running_) {
    return common::Error(
        common::Sprintf("scan workflow is already running (step: %s)", currentStep_.c_str()));
  }
  // Refused while a load moves the spreader: no fault, no register write, so
  // the PLC's trigger edge is re-armed.
  MotionClaim claim(motion_.get(), MotionSequence::kScan);
  if (!claim.status().ok()) return claim.status();
  if (mb_ == nullptr || !mb_->IsConnected()) {
    // The fault is recorded directly because mu_ is held here and writeFaultReg takes it itself;
    // without a link there is no register to write anyway.
    lastFaultCode_ = kFaultScanNotConnected;
    lastFaultReason_ = "modbus is not connected";
    return NewFaultError(kFaultScanNotConnected, common::Error("modbus is not connected"));
  }

  auto limits = mb_->GetLimitsData().limits;
  // Tests just the limits that the targets are built from. Y is left out because its target comes
  // from GetYMidPos.
  auto allZero = [](const LimitsData& l) { return l.X.Max == 0 && l.X.Min == 0 && l.Z.Max == 0; };
  if (allZero(limits)) {
    (void)mb_->RefreshLimits();
    // The refresh result is ignored; this second read decides. Limits that are still zero end the
    // start, as they would send the axes to position 0.
    limits = mb_->GetLimitsData().limits;
  }
  if (allZero(limits)) {
    // writeFaultReg locks mu_ itself, so it has to be released first.
    lk.unlock();
    const char* text = "software limits are not available or all zero";
    writeFaultReg(kFaultScanLimitsInvalid, text);
    return NewFaultError(kFaultScanLimitsInvalid, common::Error(text));
  }

  // Truck is the fallback: it applies to an unrecognised argument and to a failed read of the grab
  // count, which also leaves modeLog empty so that nothing is logged about the choice.
  ScanMode mode = kScanModeTruck;
  std::string modeLog;
  if (!args.empty()) {
    if (args[0] == kScanModeMarker) mode = kScanModeMarker;
  } else if (auto count = mb_->ReadGrabCount(); count.ok()) {
    const int reg = mb_->GetGrabCountReg();
    // With no argument the PLC chooses: a count of 5 gives a marker scan, while 4 or 0 gives a
    // truck scan.
    if (*count == 5) {
      mode = kScanModeMarker;
      modeLog = common::Sprintf(
          "[Scan] PLC shared parameter reg %d == 5 -> starting MARKER scan (scan marker)", reg);
    } else {
      modeLog = common::Sprintf(
          "[Scan] PLC shared parameter reg %d == %d -> starting TRUCK scan (scan)", reg, *count);
    }
  }
  scanMode_ = mode;

  const bool truck = mode == kScanModeTruck;
  // A truck scan drops the earlier truck, cargo and plan before it moves, so old results cannot
  // pass for new ones. A marker scan leaves them alone.
  if (truck) {
    clearTruckDataLocked();
    saveEmptyPlanFiles();
    (void)ClearPersistedTruckAndCargo();
  }

  const double yMid = mb_->GetYMidPos().mm;

  auto stop = std::make_shared<ScanStopSignal>();
  auto gate = std::make_shared<CommandGate>();
  // An aborted run's thread may still be winding down when the next run starts, because the abort
  // clears running_ early. The number lets the old thread see that it has been replaced and leave
  // the new run's state alone.
  const uint64_t seq = ++runSeq_;
  // The closure holds the signal by shared pointer, so a copy of cancelFn_ taken under the lock
  // stays usable after the run has ended.
  cancelFn_ = [stop] { stop->Stop(); };
  gate_ = gate;
  running_ = true;
  // Re-arms claimAbortLocked, so this run can be aborted once.
  aborted_ = false;
  cancelledByPLC_ = false;
  lastFaultCode_ = kFaultNone;
  lastFaultReason_.clear();
  currentStep_ = "Starting";
  startTime_ = std::chrono::steady_clock::now();
  stoppedScan_ = false;
  // The motion claim has to outlast this function, since the run goes on after it returns. run or
  // carryOutAbort gives it back through motion_->Release.
  claim.Keep();
  // sendHub and updateStepReg below take mu_ themselves.
  lk.unlock();

  if (!modeLog.empty()) log("%s", modeLog.c_str());
  if (truck) {
    log("[Scan] Cleared previous truck carriage, cargo placement, and loading plan.");
    sendHub("vnx clear");
  }
  // Register value 2 marks an accepted start. It is below 3, so checkAndHandleTriggerCancel does
  // not yet take a 1 read from the register as a cancel.
  updateStepReg(2, gate.get());

  RunTargets t;
  // Limits are in 0.1 mm and targets in mm; dividing by 10.0 keeps the fraction, so 12345 becomes
  // 1234.5.
  t.z = limits.Z.Max / 10.0;
  t.y = yMid;
  t.x_start = limits.X.Min / 10.0;
  t.x_end = limits.X.Max / 10.0;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread uses this without owning it, which holds because the destructor joins the threads
  // before the members go. The done flag is set after run has returned, so reapThreads does not
  // wait on a scan in progress.
  std::thread th([this, stop, gate, seq, mode, t, speed, done] {
    run(stop, gate, seq, mode, t, speed);
    done->store(true);
  });
  std::lock_guard tl(threadsMu_);
  threads_.push_back({std::move(th), done});
  return common::OkStatus();
}

// The answer can be out of date once the lock is released. Where a decision and a change must go
// together, as in abortRun, runSeq_ is compared under the same lock instead.
bool ScanWorkflow::isCurrentRun(uint64_t seq) const {
  std::lock_guard lk(mu_);
  return runSeq_ == seq;
}

// Body of the run thread: whichever way runSteps ends, the clean-up below follows. A standard
// exception is turned into an abort, which has no effect if the run was already aborted or
// replaced.
void ScanWorkflow::run(std::shared_ptr<ScanStopSignal> stop, std::shared_ptr<CommandGate> gate,
                       uint64_t seq, ScanMode mode, RunTargets t, double speed) {
  bool fastPollArmed = false;
  try {
    runSteps(stop, *gate, seq, mode, t, speed, fastPollArmed);
  } catch (const std::exception& e) {
    common::Logf("[Scan] Error: scan run failed: %s", e.what());
    abortRun(seq, kFaultScanStopped, std::string("scan run failed: ") + e.what());
  }
  bool ownsFastPoll = false;
  {
    std::lock_guard lk(mu_);
    // A newer run that switched the fast poll on keeps it; one that has not
    // yet must not inherit this run's.
    if (fastPollArmed && fastPollOwner_ == seq) {
      fastPollOwner_ = 0;
      ownsFastPoll = true;
    }
  }
  // Called after mu_ is released, on the ownership settled above. If run 8 has made itself the
  // owner, run 7 skips this and the fast poll stays on for run 8.
  if (ownsFastPoll && mb_ != nullptr) mb_->SetFastPollMs(0);
  if (isCurrentRun(seq) && mb_ != nullptr) mb_->ResetScanTriggerEdge();
  std::lock_guard lk(mu_);
  // A newer run has its own running_, cancelFn_ and motion claim, and an old thread must not clear
  // them.
  if (runSeq_ == seq) {
    running_ = false;
    cancelFn_ = nullptr;
    if (motion_) motion_->Release(MotionSequence::kScan);
  }
}

// True means the axis arrived and the run may go on. False means the run is over and its cancel or
// abort is dealt with elsewhere or already done, so the caller just returns.
bool ScanWorkflow::moveStep(const ScanStopSignal& stop, CommandGate& gate, uint64_t seq,
                            const MoveStep& step, double freq, std::chrono::nanoseconds timeout) {
  // The check comes before the step write because both use the trigger register: writing the step
  // first would overwrite the PLC's cancel.
  if (step.check != nullptr && checkAndHandleTriggerCancel(step.check, false)) return false;
  // A stop between two waits has already been carried out; start nothing more.
  if (stop.Stopped() || gate.Stopped() || !isCurrentRun(seq)) return false;
  if (step.reg != 0) updateStepReg(step.reg, &gate);
  setStep(step.status);
  log(step.moveLog, step.target, step.tol);
  // The whole move is one command of the run: an abort waits for its last
  // write (the locate coil) and then stops the axis.
  auto moved = gate.Send([&] { return mb_->MoveAxis(step.axis, step.target, freq); });
  // Whoever stopped the gate records the fault, so the result of the move no longer matters here.
  if (gate.Stopped()) return false;
  if (!moved.ok()) {
    abortRun(seq, step.startCode, common::Sprintf(step.startText, moved.error().Message().c_str()));
    return false;
  }
  // The wait compares in 0.1 mm units, so a target of 1234.5 mm is passed as 12345.
  auto waited = waitForAxis(stop, step.axis, MmToRaw(step.target), timeout);
  if (!waited.ok()) {
    // An axis halted by the PLC counts as a cancel and not as a fault: the scan ends in READY
    // without a fault code in the register.
    if (IsPlcStandstill(waited)) {
      if (isCurrentRun(seq))
        handleTriggerCancel(step.stopText, step.scannerStop, mb_->GetScanTriggerVal());
      return false;
    }
    const FaultCode code = classifyScanMotionFault(waited, step.motionCode);
    // If the wait ended because of StopWithFault, the abort is already claimed and this call does
    // nothing, so the first caller's code stands.
    abortRun(seq, code, common::Sprintf(step.motionText, waited.error().Message().c_str()));
    return false;
  }
  // An abort that came while the axis arrived has ended the run.
  if (gate.Stopped()) return false;
  log("%s", step.arrival);
  return true;
}

void ScanWorkflow::runSteps(const std::shared_ptr<ScanStopSignal>& stop, CommandGate& gate,
                            uint64_t seq, const ScanMode& mode, const RunTargets& t, double speed,
                            bool& fastPollArmed) {
  // One snapshot serves the whole run; settings changed meanwhile take effect at the next start.
  const ScanSettingsValues v = settings_.Get();
  const double tolXY = RawToMm(v.AxisToleranceRaw("x"));
  const double tolZ = RawToMm(v.AxisToleranceRaw("z"));
  const int16_t velRaw = v.velToleranceRaw;
  // A zero or negative speed selects the configured default, so 0 gives 25 unless that setting was
  // changed.
  const double freq = speed > 0 ? speed : v.defaultSpeedMmS;
  const std::chrono::nanoseconds timeout = v.axisTimeout;
  const std::chrono::milliseconds pause = v.timing.scanner_start_pause;
  const bool marker = mode == kScanModeMarker;

  log("[Scan] ================= STARTING SCAN SEQUENCE =================");
  log("[Scan] Targets    -> Z(Max): %.1fmm, Y(Mid): %.1fmm, X(Min): %.1fmm, X(Max): %.1fmm", t.z,
      t.y, t.x_start, t.x_end);
  // A velocity tolerance of 10 raw is shown as 1.0 mm/s; zero or less is also shown as 1.0.
  log("[Scan] Tolerances -> Position: X/Y: ±%.1f mm, Z: ±%.1f mm, Velocity: ±%.1f mm/s", tolXY,
      tolZ, velRaw > 0 ? velRaw / 10.0 : 1.0);
  log("[Scan] Inverter Freq -> %.1f Hz", freq);

  if (mb_->IsConnected()) (void)mb_->SyncRefPointFromPLC();
  transition(static_cast<int>(State::RUNNING), "Automated scan sequence started");

  // Z reaches its maximum before Y and X travel, so the order of the entries matters. Register
  // values 3, 4 and 5 follow the 2 written by Start, and 6 and 7 come later. The initialisers are
  // positional: a field added to MoveStep needs its value at the same place here.
  const MoveStep steps[] = {
      {"Step 1/5: Moving Z to MAX", 3, "1/5: Moving Z to MAX", "z", t.z, tolZ,
       "[Scan] [Step 1/5] Moving Z axis to MAX position (%.1f mm, tol: ±%.1f mm)...",
       kFaultScanZTopStart, "Failed to initiate Z move: %s", kFaultScanZTopMotion,
       "Z axis motion error: %s", "Step 1/5: Moving Z to MAX (axis stopped by PLC)", false,
       "[Scan] [Step 1/5] Z axis arrived at MAX position."},
      {"Step 2/5: Moving Y to MIDDLE", 4, "2/5: Moving Y to MIDDLE", "y", t.y, tolXY,
       "[Scan] [Step 2/5] Moving Y axis to MIDDLE position (%.1f mm, tol: ±%.1f mm)...",
       kFaultScanYMidStart, "Failed to initiate Y move: %s", kFaultScanYMidMotion,
       "Y axis motion error: %s", "Step 2/5: Moving Y to MIDDLE (axis stopped by PLC)", false,
       "[Scan] [Step 2/5] Y axis arrived at MIDDLE position."},
      {"Step 3/5: Moving X to MIN", 5, "3/5: Moving X to MIN", "x", t.x_start, tolXY,
       "[Scan] [Step 3/5] Moving X axis to MIN position (%.1f mm, tol: ±%.1f mm)...",
       kFaultScanXMinStart, "Failed to initiate X move: %s", kFaultScanXMinMotion,
       "X axis motion error: %s", "Step 3/5: Moving X to MIN (axis stopped by PLC)", false,
       "[Scan] [Step 3/5] X axis arrived at MIN position."},
  };
  for (const auto& s : steps) {
    if (!moveStep(*stop, gate, seq, s, freq, timeout)) return;
  }

  if (!startScanner(*stop, gate, seq, marker, pause, fastPollArmed)) return;

  // A cancel that came with the scanner start is handled after the pass, so
  // the scanner still sees the whole sweep.
  std::optional<int16_t> pendingCancel;
  if (mb_->IsConnected()) {
    auto v = mb_->ReadScanTrigger();
    // startScanner last wrote 6, so reading 6 means no cancel, while 0 or 1 was put there by the
    // PLC. A failed read leaves nothing pending.
    if (v.ok() && (*v == 0 || *v == 1)) pendingCancel = *v;
  }
  // With a cancel pending, 7 is not written, so the PLC's value stays in the register.
  if (!pendingCancel) updateStepReg(7, &gate);
  // No check text and register 0, because the cancel read and the step write were done just above.
  // scannerStop is true since the scanner is running by now, so a PLC stop must end it too.
  const MoveStep pass{nullptr,
                      0,
                      "5/5: Scanning (Moving X to MAX)",
                      "x",
                      t.x_end,
                      tolXY,
                      "[Scan] [Step 5/5] Moving X axis to MAX position (%.1f mm, tol: ±%.1f mm)...",
                      kFaultScanXMaxStart,
                      "Failed to initiate X scan move: %s",
                      kFaultScanXMaxMotion,
                      "X axis scanning motion error: %s",
                      "Step 5/5: Scanning (X axis stopped by PLC)",
                      true,
                      "[Scan] [Step 5/5] X axis arrived at MAX position."};
  if (!moveStep(*stop, gate, seq, pass, freq, timeout)) return;

  // The value saved before the pass is used, not a new read. The check after it catches a cancel
  // that arrived during the pass.
  if (pendingCancel) {
    handleTriggerCancel("Step 6: Stopping pellor", true, *pendingCancel);
    return;
  }
  if (checkAndHandleTriggerCancel("Step 6: Stopping pellor", true)) return;
  finishScan(gate, marker);
}

// Step 4: the scanner start, with the fast poll for the pass.
bool ScanWorkflow::startScanner(const ScanStopSignal& stop, CommandGate& gate, uint64_t seq,
                                bool marker, std::chrono::milliseconds pause, bool& fastPollArmed) {
  // The scanner is not running yet, so a cancel here sends it no stop command.
  if (checkAndHandleTriggerCancel("Step 4/5: Starting pellor", false)) return false;
  if (stop.Stopped() || gate.Stopped() || !isCurrentRun(seq)) return false;
  updateStepReg(6, &gate);
  {
    // Ownership is recorded before the fast poll is switched on, so an older run that is just
    // ending finds itself no longer the owner.
    std::lock_guard lk(mu_);
    fastPollOwner_ = seq;
  }
  mb_->SetFastPollMs(kFastPollMs);
  // Set through the reference so that run learns of it even when this function returns early or
  // throws.
  fastPollArmed = true;
  if (marker) {
    setStep("4/5: Starting pellor (Marker mode)");
    log("[Scan] [Step 4/5] Sending 'pellor start marker' command to corvex...");
    sendHub("pellor start marker");
  } else {
    setStep("4/5: Starting pellor");
    const MarkerOffset off = GetMarkerOffset();
    // The offset goes along only when it is known. With dx 12.34, dy -5 and dz 100 the command
    // reads "pellor start offset=12.3,-5.0,100.0".
    if (off.known) {
      log("[Scan] [Step 4/5] Sending 'pellor start offset=%.1f,%.1f,%.1f' (Ref - Marker: dX=%.1f, "
          "dY=%.1f, dZ=%.1f mm)...",
          off.dx, off.dy, off.dz, off.dx, off.dy, off.dz);
      sendHub(common::Sprintf("pellor start offset=%.1f,%.1f,%.1f", off.dx, off.dy, off.dz));
    } else {
      log("[Scan] [Step 4/5] Sending 'pellor start' command to corvex (no reference offset)...");
      sendHub("pellor start");
    }
  }
  // WaitFor returns true when the run was stopped during the pause. An abort that stopped the gate
  // alone does not wake it; the next moveStep notices that.
  if (stop.WaitFor(pause)) {
    abortRun(seq, kFaultScanStopped, "Scan aborted after pellor start");
    return false;
  }
  return true;
}

// After the pass: the scanner stop and the end of a successful run.
void ScanWorkflow::finishScan(CommandGate& gate, bool marker) {
  // The stop command has to match the mode the scanner was started in.
  if (marker) {
    setStep("Stopping pellor (Marker mode)");
    log("[Scan] Sending 'pellor stop marker' command to corvex (Marker scan mode)...");
    sendHub("pellor stop marker");
  } else {
    setStep("Stopping pellor");
    log("[Scan] Sending 'pellor stop' command to corvex...");
    sendHub("pellor stop");
  }
  mb_->SetFastPollMs(0);
  setStep("Idle");
  if (marker) {
    // A marker scan ends here, so the register returns to 0. A truck scan leaves its 7 standing,
    // since the plan is still to come.
    updateStepReg(0, &gate);
    log("%s", kSeparator);
    log("[Scan] [OK] Marker scan workflow successfully completed. Waiting for next start.");
    log("%s", kSeparator);
  } else {
    log("%s", kSeparator);
    log("[Scan] [OK] Scan motion completed (step register remains at 7 until 'plan' finishes).");
    log("%s", kSeparator);
  }
  transition(static_cast<int>(State::READY), "Scan sequence completed successfully");
}

// Returns true when a cancel was found and handled, after which the run must end. A missing link
// or a failed read does not count as a cancel.
bool ScanWorkflow::checkAndHandleTriggerCancel(const std::string& cancel_text, bool scanner_stop) {
  if (mb_ == nullptr || !mb_->IsConnected()) return false;
  auto v = mb_->ReadScanTrigger();
  if (!v.ok()) return false;
  int16_t last;
  {
    std::lock_guard lk(mu_);
    // Copied out so that mu_ is free again when handleTriggerCancel takes it.
    last = lastStepRegVal_;
  }
  // A 0 cancels at any step. A 1 does so once step 3 or later is recorded: with 2 as the last
  // value the scan goes on, with 3 it ends.
  if (*v == 0 || (*v == 1 && last >= 3)) {
    handleTriggerCancel(cancel_text, scanner_stop, *v);
    return true;
  }
  return false;
}

// Ends the scan as completed, not as failed: no fault is kept, no axis is stopped and the register
// is not written. It does not clear running_; run does that once the steps have returned.
void ScanWorkflow::handleTriggerCancel(const std::string& cancel_text, bool scanner_stop,
                                       int16_t value) {
  const int reg = mb_ != nullptr ? mb_->GetScanTriggerReg() : plc::kScanTrigger;
  log("[Scan] [Cancel] PLC trigger register %d is %d (cancelled at %s); exiting scan and clearing "
      "previous state as completed.",
      reg, value, cancel_text.c_str());
  if (scanner_stop) sendHub("pellor stop cancel");
  bool marker, hadTruckData = false;
  {
    std::lock_guard lk(mu_);
    aborted_ = false;
    cancelledByPLC_ = scanner_stop;
    currentStep_ = "Idle";
    // Mirrors an idle register, so isStepRegActive turns false and a later updateStepReg(0) is
    // skipped.
    lastStepRegVal_ = 0;
    lastFaultCode_ = kFaultNone;
    lastFaultReason_.clear();
    marker = scanMode_ == kScanModeMarker;
    if (marker) {
      lastMarker_ = MarkerResult{};
      lastMarkerValid_ = false;
    } else {
      // Start emptied these for a truck scan, so a true value means data has arrived since. It is
      // noted before the clearing and decides below whether the saved files need emptying too.
      hadTruckData = lastTruckValid_ || lastCargoValid_ || lastLoadingPlanValid_;
      clearTruckDataLocked();
    }
  }
  if (marker) {
    (void)SavePersisted();
  } else if (hadTruckData) {
    saveEmptyPlanFiles();
    (void)ClearPersistedTruckAndCargo();
    if (!scanner_stop) sendHub("vnx clear");
  }
  if (mb_ != nullptr) mb_->ResetScanTriggerEdge();
  transition(
      static_cast<int>(State::READY),
      common::Sprintf("Scan sequence cancelled by PLC reg %d=0 at %s", reg, cancel_text.c_str()));
}

// The caller must hold mu_. The first caller gets true and must carry out the abort; later ones
// get false until Start or a PLC cancel resets the flag.
bool ScanWorkflow::claimAbortLocked() {
  if (aborted_) return false;
  aborted_ = true;
  return true;
}

// Ends the current run's commands. The copied pointer keeps the gate alive even if a new Start
// replaces gate_ meanwhile.
void ScanWorkflow::stopRunGate() {
  std::shared_ptr<CommandGate> gate;
  {
    std::lock_guard lk(mu_);
    gate = gate_;
  }
  // Outside the lock: a step write in flight takes it.
  if (gate) gate->Stop();
}

// False before the first Start, when there is no gate yet.
bool ScanWorkflow::stopRequested() const {
  std::lock_guard lk(mu_);
  return gate_ && gate_->StopRequested();
}

// Aborts without naming a run, for callers that do not know its number. If an abort is already
// claimed it returns without touching the recorded fault.
void ScanWorkflow::abortWithFault(FaultCode code, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    if (!claimAbortLocked()) return;
  }
  stopRunGate();
  carryOutAbort(code, reason);
}

// As abortWithFault, but for one run: a late error from run 3 is dropped once run 4 has started.
// Number and claim are tested under one lock, so a Start cannot slip in between.
void ScanWorkflow::abortRun(uint64_t seq, FaultCode code, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    if (runSeq_ != seq || !claimAbortLocked()) return;
  }
  stopRunGate();
  carryOutAbort(code, reason);
}

// Expects the abort to be claimed and the run's gate stopped, so no new move can follow the axis
// stop below. Failures along the way are ignored and the remaining steps still run.
void ScanWorkflow::carryOutAbort(FaultCode code, const std::string& reason) {
  {
    // Before "pellor stop": vantor's answer to it may come back at once.
    std::lock_guard lk(mu_);
    stoppedScan_ = true;
  }
  log("[Scan] [ABORT] [Fault %d: %s] %s", code, Description(code).c_str(), reason.c_str());
  if (mb_ != nullptr && mb_->IsConnected()) (void)mb_->StopAxis("all");
  sendHub("pellor stop");
  writeFaultReg(code, reason);
  if (mb_ != nullptr) mb_->ResetScanTriggerEdge();
  {
    std::lock_guard lk(mu_);
    // Cleared after the stops and the fault write, so a new Start is refused until they are done.
    // The motion claim is released under the same lock.
    running_ = false;
    cancelFn_ = nullptr;
    currentStep_ = common::Sprintf("Aborted [Fault %d]: %s", code, reason.c_str());
    if (motion_) motion_->Release(MotionSequence::kScan);
  }
  transition(static_cast<int>(State::READY),
             common::Sprintf("Scan aborted (fault %d): %s", code, reason.c_str()));
}

// Stops the run from outside. A second caller still stops the gate and wakes the waits, but leaves
// the recorded fault alone. Without an active run the abort is still carried out, axis stop
// included, unless one is already claimed.
void ScanWorkflow::StopWithFault(FaultCode code, const std::string& reason) {
  std::function<void()> cancel;
  std::shared_ptr<CommandGate> gate;
  bool claimed;
  {
    std::lock_guard lk(mu_);
    cancel = cancelFn_;
    gate = running_ ? gate_ : nullptr;
    // Claimed before the run sees its stop, so the caller's code is the one recorded.
    claimed = claimAbortLocked();
  }
  // The run's commands end before its waits and before the abort's stops.
  if (gate) gate->Stop();
  if (cancel) cancel();
  if (claimed) carryOutAbort(code, reason);
}

// Records the step in lastStepRegVal_ and writes it to the register. With a gate both happen as
// one command of the run; with null they happen directly.
void ScanWorkflow::updateStepReg(int16_t value, CommandGate* gate) {
  auto record = [&] {
    std::lock_guard lk(mu_);
    // A 0 on top of a 0 is neither written nor logged. After a fault the stored value is negative,
    // so a 0 does go through and clears the fault as well.
    if (value == 0 && lastStepRegVal_ == 0) return false;
    lastStepRegVal_ = value;
    if (value == 0) {
      lastFaultCode_ = kFaultNone;
      lastFaultReason_.clear();
    }
    return true;
  };
  // Without a link the step is still recorded, so isStepRegActive and the cancel check work with
  // the current value.
  if (mb_ == nullptr || !mb_->IsConnected()) {
    (void)record();
    return;
  }
  const int reg = mb_->GetScanTriggerReg();
  bool skipped = false;
  auto write = [&]() -> common::Status {
    if (!record()) {
      skipped = true;
      return common::OkStatus();
    }
    return mb_->WriteScanTrigger(value);
  };
  // A run's step is recorded and written as one command: a stopped run's
  // step never overwrites the abort's fault code, in the register or here.
  auto st = gate != nullptr ? gate->Send(write) : write();
  // A write refused because the gate was stopped is expected during an abort and gets no warning.
  if (skipped || (gate != nullptr && gate->Stopped() && !st.ok())) return;
  if (!st.ok()) {
    log("[Scan] Warning: failed to write step %d to scan register %d: %s", value, reg,
        st.error().Message().c_str());
  } else {
    log("[Scan] Scan step register %d set to %d", reg, value);
  }
}

void ScanWorkflow::writeFaultReg(FaultCode code, const std::string& reason) {
  // Faults are stored negated: code 12 becomes -12, which cannot be mistaken for a step, and a
  // code of 0 or less gives 0. The write bypasses the gate, which an abort has already stopped.
  const int16_t value = code > 0 ? static_cast<int16_t>(-code) : 0;
  {
    std::lock_guard lk(mu_);
    lastFaultCode_ = code;
    lastFaultReason_ = reason;
    lastStepRegVal_ = value;
  }
  const std::string desc = Description(code);
  if (mb_ == nullptr || !mb_->IsConnected()) {
    log("[Scan] [FAULT] Fault code %d (%s): %s", code, desc.c_str(), reason.c_str());
    return;
  }
  const int reg = mb_->GetScanTriggerReg();
  auto st = mb_->WriteScanTrigger(value);
  if (!st.ok()) {
    log("[Scan] Warning: failed to write fault code %d (reg val %d) to scan register %d: %s", code,
        value, reg, st.error().Message().c_str());
  } else {
    log("[Scan] [FAULT] Fault code %d (%s) -> scan register %d set to %d (%s)", code, desc.c_str(),
        reg, value, reason.c_str());
  }
}

}  // namespace crane
