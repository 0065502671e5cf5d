// load_workflow.h: LoadWorkflow, which carries a loading plan out on the PLC
// one grab-and-place step after another. It reports progress as step*10+sub
// in the load trigger register and as "crane ack load ..." texts on the hub,
// persists the plan's progress after every change (so a stopped load
// resumes), supports a single-step mode with operator confirmations, honours
// the PLC's cancel (0 written into the load trigger register) and aborts each
// run at most once with a numbered fault.
//
// Built once at start-up and alive until exit. One lock guards the run state
// and the status; StartFromStep and ResetProgress hold it across the plan
// resolution (lock order: this, the scan workflow, the reference file, the
// Modbus client; the motion owner shared with the scan workflow is taken
// last, under any of them; the settings' lock is a leaf).
// Each run's PLC commands pass the run's CommandGate, which every abort stops
// before its own stop writes; no lock of this object is held while a gate is
// stopped or a command is sent through it.
// The parts it delegates to:
//   LoadSettings     (load_settings.h)      the configured values
//   LoadPlanSource   (load_plan_source.h)   plan resolution and progress persistence
//   LoadPlcReporter  (load_reporter.h)      progress and fault registers, limits
//   LoadMotionWaits  (load_motion_waits.h)  axis arrival and transform waits
//   LoadRun          (load_run.cpp)         one run's steps
// Sources: load_control.cpp (start, aborts), load_status.cpp (settings and
// status getters), load_run.cpp (the run task), load_waits.cpp (PLC cancel,
// prompt).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "crane/planner/cargo.h"
#include "crane/workflows/command_gate.h"
#include "crane/workflows/console_print.h"
#include "crane/machine/fault_codes.h"
#include "crane/workflows/load_cancel.h"
#include "crane/workflows/load_motion_waits.h"
#include "crane/workflows/load_plan_source.h"
#include "crane/workflows/load_ports.h"
#include "crane/workflows/load_reporter.h"
#include "crane/workflows/load_settings.h"
#include "crane/machine/motion_owner.h"
#include "libcommon/error.h"

namespace crane {

class ModbusClient;
class PlcPort;
class ScanWorkflow;
class StateMachine;
class GrabManager;

// The answer to a single-step prompt.
enum class StepAction : int { CONTINUE = 0, ABORT = 1, AUTO = 2 };
// "CONTINUE", "ABORT", "AUTO", or "UNKNOWN" for any other value.
const char* StepActionName(StepAction a);

struct LoadStatus {
  bool running = false;
  int64_t step = 0;
  int64_t total = 0;
  std::string sub = "Idle";
  std::chrono::nanoseconds elapsed{0};
};

struct LoadFault {
  FaultCode code = kFaultNone;
  std::string reason;
};

// The neighbours of the workflow. mb and grab are shared; each may be absent.
struct LoadDeps {
  std::shared_ptr<PlcPort> mb;  // PlcPortFor(client) for the real PLC
  std::optional<LoadHubPort> hub;
  GrabManager* grab = nullptr;
  std::optional<LoadScanPort> scan;
  StateMachine* sm = nullptr;
  PrintFn logFn;
  ReferenceTruckFn referenceTruck;  // truck of reference.json; may be empty
  // Shared with the scan workflow: a load claims the crane for its run.
  // Without one, nothing keeps scan and load apart.
  std::shared_ptr<MotionOwner> motion;
};

// A one-slot queue of answers: pushes never block, a pop watches a token.
class StepConfirmQueue {
 public:
  bool TryPush(StepAction a);
  void Drain();
  // The answer, or nullopt when the token fired first.
  std::optional<StepAction> Pop(const CancelToken& token);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<StepAction> slot_;
};

// Closed once when a run task ends.
class RunDone {
 public:
  void Close();
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class LoadRun;

class LoadWorkflow {
 public:
  explicit LoadWorkflow(LoadDeps deps);
  ~LoadWorkflow();  // cancels a run and waits for its task
  LoadWorkflow(const LoadWorkflow&) = delete;
  LoadWorkflow& operator=(const LoadWorkflow&) = delete;

  // ---- settings (values of 0 or less are ignored) ----
  void SetSpeedHz(double hz);
  void SetPosToleranceXYMm(double mm);
  void SetPosToleranceZMm(double mm);
  void SetVelToleranceMmS(double mm_s);
  void SetAxisTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds GetAxisTimeout() const;
  void SetTransformTimeout(std::chrono::nanoseconds d);
  void SetDefaultStepMode(bool on);
  bool GetDefaultStepMode() const;
  // Period of the wait loops (default 100 ms); for tests.
  void SetPollInterval(std::chrono::nanoseconds d);

  // ---- status ----
  bool IsStepMode() const;
  bool IsWaitingStep() const;
  std::string GetStepPrompt() const;
  bool IsRunning() const;
  LoadStatus GetStatus() const;
  LoadFault GetLastFault() const;

  // ---- control ----
  bool ConfirmStep(StepAction action);
  // Start step 0 resumes the stored plan (a finished plan from step 1);
  // above 0 starts there. No step mode: the default one.
  common::Status StartFromStep(int64_t startStep, std::optional<bool> stepMode = std::nullopt);
  common::Status Restart(std::optional<bool> stepMode = std::nullopt);
  common::Status ResetProgress();
  // The abort from outside the run: cancels it and reports the fault once.
  void AbortWithFault(FaultCode code, const std::string& reason);

  // ---- used by the run and by tests ----
  common::Result<LoadingPlan> resolveLoadingPlan();  // caller holds mu_
  void savePlanProgress(LoadingPlan* plan);
  std::optional<CargoPlan> getActiveCargoPlan();
  void writeFaultReg(FaultCode code, const std::string& reason);
  void failAndAbortWithFault(FaultCode code, const std::string& reason);
  void abortWithFault(FaultCode code, const std::string& reason);

  // A run passes its gate: a stopped run ends without taking the cancel over.
  bool checkAndHandleTriggerCancel(LoadingPlan* plan, const std::string& before,
                                   CommandGate* gate = nullptr);
  struct Proceed {
    bool proceed = false;
    std::optional<common::Error> error;
  };
  Proceed waitStepConfirm(const CancelToken& token, const std::string& prompt);
  common::Status waitForAxes(const CancelToken& token, const std::vector<std::string>& axes,
                             const std::vector<double>& targetsMm,
                             std::chrono::nanoseconds timeout);
  common::Status waitForTransform(const CancelToken& token, std::chrono::nanoseconds timeout);
  int32_t getAxisToleranceRaw(const std::string& axis) const;

  // Through the run's gate when given: a stopped run writes no progress.
  void reportLoadProgress(int64_t step, int64_t sub, CommandGate* gate = nullptr);
  double getZMaxMm();
  using ScanStart = LoadScanStart;
  ScanStart getScanStartXYMm();
  static std::string formatIntSlice(const std::vector<int>& values);

  // Whether an abort has begun stopping the current (or last) run's commands.
  bool stopRequested() const;

  // Mutex shared with tests that call resolveLoadingPlan directly.
  std::mutex& lockForTests() { return mu_; }

 private:
  void run(std::stop_token token, uint64_t seq, LoadingPlan plan, std::shared_ptr<RunDone> done,
           std::shared_ptr<CommandGate> gate);
  void runSteps(const std::stop_token& token, LoadingPlan& plan, CommandGate& gate);
  friend class LoadRun;  // runSteps' steps (load_run.cpp)
  void deferredEnd(uint64_t seq, const std::shared_ptr<RunDone>& done);
  void logRunStart(const LoadingPlan& plan, int first, bool resume, bool mode);
  // A failed wait with default code: quiet when the token ended, else the fault.
  void failedWait(const std::stop_token& token, const CommandGate& gate, const common::Status& st,
                  FaultCode def, const std::string& reason);
  // Stops the running run's gate (when there is one) before its abort writes.
  void stopRunGate();
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void sendHub(const std::string& text) const;
  bool hubLinked() const;
  bool mbConnected() const;
  void setSub(const std::string& sub);
  int64_t countCommands(const LoadingPlan& plan);
  // Plan progress cleared in place.
  static void clearProgress(LoadingPlan* plan) { LoadPlanSource::ClearProgress(plan); }
  void reapRuns();

  const std::shared_ptr<PlcPort> mb_;
  const std::optional<LoadHubPort> hub_;
  GrabManager* const grabMgr_;
  StateMachine* const sm_;
  const PrintFn logFn_;
  const std::shared_ptr<MotionOwner> motion_;

  LoadSettings settings_;
  LoadPlanSource plans_;
  LoadPlcReporter reporter_;
  LoadMotionWaits waits_;

  mutable std::mutex mu_;
  bool running_ = false;
  uint64_t runSeq_ = 0;
  bool aborted_ = false;
  std::shared_ptr<std::stop_source> cancelFn_;
  std::shared_ptr<CommandGate> gate_;  // the running run's PLC command gate
  std::shared_ptr<RunDone> runDone_;
  int64_t currentStep_ = 0;
  int64_t totalSteps_ = 0;
  std::string currentSub_ = "Idle";
  SteadyClock::time_point startTime_{};
  bool stepMode_ = false;
  bool waitingStep_ = false;
  std::string stepPrompt_;
  int64_t stepCmdIndex_ = 0;
  int64_t totalCmdCount_ = 0;
  StepConfirmQueue stepConfirmChan_;
  FaultCode lastFaultCode_ = kFaultNone;
  std::string lastFaultReason_;

  std::mutex runsMu_;
  struct RunTask {
    std::shared_ptr<RunDone> done;
    std::jthread thread;
  };
  std::vector<RunTask> runs_;
};

// Start-up's constructor with the built-in defaults; the configured overrides
// go through the setters.
std::shared_ptr<LoadWorkflow> NewLoadWorkflow(std::shared_ptr<ModbusClient> mb,
                                              std::optional<LoadHubPort> hub,
                                              GrabManager* grab, ScanWorkflow* scan,
                                              StateMachine* sm, PrintFn logFn,
                                              std::shared_ptr<MotionOwner> motion = nullptr);

}  // namespace crane
