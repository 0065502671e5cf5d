// scan_workflow.h: ScanWorkflow, the one object that runs crane's scans and
// keeps what they produce.
//
// A scan drives Z to its upper soft limit, Y to the middle, X to its lower
// limit, starts the lidar program through the hub, sweeps X to its upper
// limit and stops the scanner, reporting its progress to the PLC through the
// scan trigger register and obeying the PLC's cancel. The workflow also keeps
// the last marker, truck result, cargo layout and loading plan, mirrors them
// in reference.json (reference_store.h), cargo.json and loading_plan.json, and
// turns a valid truck result into a layout and a plan.
//
// Built once at start-up and shared by pointer until exit; any thread may call
// it. One lock, mu_, guards every field below it; it is released before any
// Modbus call, hub send, log line, state change or save, except where an
// operation says otherwise. Lock order: load workflow, this lock, the
// reference store lock and the cargo settings locks, the Modbus client's locks;
// the motion owner (motion_owner.h) is taken last, under any of them.
// A run's PLC commands pass its CommandGate (taken before this lock, which a
// step write takes inside it); an abort stops the gate with no lock held,
// before its own stop writes.
//
// Sources: scan_settings.cpp (the settings, ScanSettings), scan_workflow.cpp
// (record, status, helpers),
// scan_axis_wait.cpp (waitForAxis), scan_sequence.cpp (Start, run, cancel,
// abort, register writes), scan_persist.cpp (reference.json), scan_results.cpp
// (results and automatic placement).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crane/planner/cargo.h"
#include "crane/workflows/command_gate.h"
#include "crane/workflows/console_print.h"
#include "crane/machine/fault_codes.h"
#include "crane/workflows/marker_result.h"
#include "crane/machine/motion_owner.h"
#include "crane/workflows/scan_settings.h"
#include "crane/workflows/scan_stop.h"
#include "crane/planner/truck_result.h"
#include "libcommon/error.h"

namespace crane {

class ModbusClient;
class PlcPort;
class StateMachine;
struct ReferencePoint;

// "truck" (the truck-bed scan, the default) or "marker" (the ground marker).
using ScanMode = std::string;
inline constexpr char kScanModeTruck[] = "truck";
inline constexpr char kScanModeMarker[] = "marker";

struct ScanStatus {
  std::string step;
  bool running = false;
  std::chrono::nanoseconds elapsed{0};  // 0 when not running
};

struct ScanFault {
  FaultCode code = kFaultNone;
  std::string reason;
};

// Reference point minus the last marker's crane position, mm.
struct MarkerOffset {
  bool known = false;
  double dx = 0, dy = 0, dz = 0;
};

// What AutoPlaceAndPlan produced; either may be absent, also on success
// (a PLC cancel).
struct AutoPlanOutcome {
  std::optional<CargoPlan> cargo;
  std::optional<LoadingPlan> plan;
  common::Status status;
};

// waitForAxis's failure for an axis the PLC halted while cancelling the
// scan; the run takes it as a PLC cancel and never shows it.
common::Error PlcStandstillError();
bool IsPlcStandstill(const common::Status& st);

class ScanWorkflow {
 public:
  using HubSendFn = std::function<void(const std::string& text)>;
  using HubConnectedFn = std::function<bool()>;

  // mb, sm and printer may be absent.
  ScanWorkflow(std::shared_ptr<PlcPort> plc, std::shared_ptr<StateMachine> sm, PrintFn printer);
  ScanWorkflow(std::shared_ptr<ModbusClient> mb, std::shared_ptr<StateMachine> sm, PrintFn printer);
  ~ScanWorkflow();  // stops a running scan's waits and joins its task
  ScanWorkflow(const ScanWorkflow&) = delete;
  ScanWorkflow& operator=(const ScanWorkflow&) = delete;

  // Where hub texts go, and whether the hub is up for the warning when it is
  // down (either may be empty; SetScanHub fills both from the hub manager).
  // Set before the first scan.
  void SetHubSender(HubSendFn send, HubConnectedFn connected);
  void SetTiming(const ScanTiming& t) { settings_.SetTiming(t); }
  // The axis wait's period, 100 ms.
  void SetPollInterval(std::chrono::milliseconds d) { settings_.SetPollInterval(d); }
  // The record shared with the load workflow: a scan claims the crane for
  // its run. Without one, nothing keeps scan and load apart. Set before the
  // first scan.
  void SetMotionOwner(std::shared_ptr<MotionOwner> motion);
  // Opens an edit of the layout or plan (place, plan, truck drop); refused
  // with "loading workflow is running" while a load runs.
  common::Result<MotionOwner::Edit> BeginLayoutEdit();

  // ---- settings (ScanSettings) ----
  void SetDefaultSpeed(double hz) { settings_.SetDefaultSpeed(hz); }
  void SetToleranceMm(double mm) { settings_.SetToleranceMm(mm); }
  void SetAxisTolerance(const std::string& axis, int32_t raw) {
    settings_.SetAxisTolerance(axis, raw);
  }
  void SetAxisToleranceMm(const std::string& axis, double mm) {
    settings_.SetAxisToleranceMm(axis, mm);
  }
  double GetAxisTolerance(const std::string& axis) const {
    return settings_.GetAxisTolerance(axis);
  }
  void SetVelToleranceMmS(double mm_s) { settings_.SetVelToleranceMmS(mm_s); }
  ScanTolerances GetTolerances() const { return settings_.GetTolerances(); }
  void SetAxisTimeout(std::chrono::nanoseconds d) { settings_.SetAxisTimeout(d); }

  // ---- status ----
  bool IsRunning() const;
  ScanStatus GetStatus() const;
  ScanFault GetLastFault() const;
  bool isStepRegActive() const;
  ScanMode GetScanMode() const;

  // ---- the scan sequence ----
  // args: "marker" or anything else (truck); none: the PLC's grab count
  // register decides. speed in Hz, 0 or less for the default.
  common::Status Start(const std::vector<std::string>& args, double speed);
  void StopWithFault(FaultCode code, const std::string& reason);
  bool checkAndHandleTriggerCancel(const std::string& cancel_text, bool scanner_stop);
  void handleTriggerCancel(const std::string& cancel_text, bool scanner_stop, int16_t value);
  // Through a run's gate when given: a stopped run writes nothing.
  void updateStepReg(int16_t value, CommandGate* gate = nullptr);
  void writeFaultReg(FaultCode code, const std::string& reason);
  void abortWithFault(FaultCode code, const std::string& reason);
  // Whether an abort has begun stopping the current (or last) run's commands.
  bool stopRequested() const;
  // Waits for `axis` to reach `target` (0.1 mm); see scan_axis_wait.cpp.
  common::Status waitForAxis(const ScanStopSignal& stop, const std::string& axis, int32_t target,
                             std::chrono::nanoseconds timeout);

  // ---- reference data ----
  MarkerOffset GetMarkerOffset();
  common::Status SavePersisted();
  common::Status LoadPersisted();
  void OnRefPointChanged(const ReferencePoint& ref, bool has);

  // ---- results ----
  std::pair<MarkerResult, bool> GetLastMarker() const;
  void SetLastMarker(MarkerResult marker);
  std::pair<TruckResult, bool> GetLastTruck() const;
  void SetLastTruck(TruckResult truck);
  // vantor's truck result taken in: dropped while a load runs and after a
  // stopped or PLC-cancelled scan; otherwise the layout is forgotten and the
  // result goes to SetLastTruck.
  void TakeTruckResult(TruckResult truck);
  AutoPlanOutcome AutoPlaceAndPlan();
  std::optional<CargoPlan> GetLastCargo() const;
  // Both setters keep the record in memory and save cargo.json,
  // loading_plan.json and reference.json; the first failed save is returned
  // (the record stays in force either way).
  common::Status SetLastCargo(const CargoPlan& cargo);
  std::optional<LoadingPlan> GetLastLoadingPlan() const;
  common::Status SetLastLoadingPlan(const LoadingPlan& plan);
  // Lowers the stored truck, layout and plan by the floor height; the drop in
  // mm. The outcome of its saves goes to `saved` when given.
  common::Result<double> DropTruckToGround(SaveOutcome* saved = nullptr);

  // ---- helpers ----
  void setStep(const std::string& text);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void sendHub(const std::string& text);

 private:
  struct RunTargets {
    double z = 0, y = 0, x_start = 0, x_end = 0;  // mm
  };
  void run(std::shared_ptr<ScanStopSignal> stop, std::shared_ptr<CommandGate> gate, uint64_t seq,
           ScanMode mode, RunTargets t, double speed);
  struct MoveStep;
  void runSteps(const std::shared_ptr<ScanStopSignal>& stop, CommandGate& gate, uint64_t seq,
                const ScanMode& mode, const RunTargets& t, double speed, bool& fast_poll_armed);
  // runSteps' scanner start (false when the run ends there) and its end.
  bool startScanner(const ScanStopSignal& stop, CommandGate& gate, uint64_t seq, bool marker,
                    std::chrono::milliseconds pause, bool& fast_poll_armed);
  void finishScan(CommandGate& gate, bool marker);
  // One move and its wait; false when the run ends here.
  bool moveStep(const ScanStopSignal& stop, CommandGate& gate, uint64_t seq, const MoveStep& step,
                double freq, std::chrono::nanoseconds timeout);
  // Stops the current run's gate before an abort's writes.
  void stopRunGate();
  bool isCurrentRun(uint64_t seq) const;
  // Claims the run's one abort (false when already carried out), then carries it out.
  bool claimAbortLocked();
  void carryOutAbort(FaultCode code, const std::string& reason);
  // The run's own abort: nothing when a newer run has started meanwhile.
  void abortRun(uint64_t seq, FaultCode code, const std::string& reason);
  void reapThreads();
  // cargo.json (when asked) and loading_plan.json taken over; mu_ held.
  void restorePlanFilesLocked(bool cargo_file);
  void transition(int state, const std::string& reason);
  void clearTruckDataLocked();
  void saveEmptyPlanFiles();
  // Fault write plus the record of the outcome (AutoPlaceAndPlan).
  common::Error recordFault(FaultCode code, const std::string& reason, common::Error err);

  std::shared_ptr<PlcPort> mb_;
  std::shared_ptr<StateMachine> sm_;
  const PrintFn printer_;  // set once; read without the lock
  ScanSettings settings_;

  mutable std::mutex mu_;
  HubSendFn hubSend_;
  HubConnectedFn hubConnected_;
  bool running_ = false;
  uint64_t runSeq_ = 0;
  std::function<void()> cancelFn_;
  std::shared_ptr<CommandGate> gate_;  // the current run's PLC command gate
  std::string currentStep_ = "Idle";
  std::chrono::steady_clock::time_point startTime_{};
  int16_t lastStepRegVal_ = 0;
  ScanMode scanMode_ = kScanModeTruck;
  MarkerResult lastMarker_;
  bool lastMarkerValid_ = false;
  TruckResult lastTruck_;
  bool lastTruckValid_ = false;
  std::optional<CargoPlan> lastCargo_;
  bool lastCargoValid_ = false;
  std::optional<LoadingPlan> lastLoadingPlan_;
  bool lastLoadingPlanValid_ = false;
  bool loadingPersisted_ = false;
  bool aborted_ = false;
  uint64_t fastPollOwner_ = 0;  // the run that switched the fast poll on, 0 for none
  bool cancelledByPLC_ = false;
  // An abort sent "pellor stop": vantor's answer is the analysis of a sweep
  // that did not finish, and the next result is dropped.
  bool stoppedScan_ = false;
  std::shared_ptr<MotionOwner> motion_;
  FaultCode lastFaultCode_ = kFaultNone;
  std::string lastFaultReason_;

  // Run tasks: finished ones are joined by the next Start and the destructor.
  std::mutex threadsMu_;
  struct RunTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<RunTask> threads_;
};

// The layout and plan in force: the scan workflow's last ones when valid (a
// null workflow has none), else what cargo.json / loading_plan.json hold when
// the file reads and is valid.
std::optional<CargoPlan> ActiveCargoPlan(const ScanWorkflow* scan);
std::optional<LoadingPlan> ActiveLoadingPlan(const ScanWorkflow* scan);

}  // namespace crane
