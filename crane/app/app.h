// app.h: crane's start-up, supervision and shutdown (RunCrane), and the
// safety reactions that start-up wires into the Modbus client: a lost or
// restored PLC link, a failure inside the poll task, and the PLC's scan and
// load trigger edges.
//
// CraneApp owns every long-lived object of crane; main builds one and never
// destroys it before the process ends. The handlers may be called from any
// task; each that does more than a state change or a flag test runs its work
// on a task of its own, so the poll task is never held by an abort, a state
// change or a Modbus write. needStopOnReconnect is the only state the
// handlers share and is touched by atomic set and swap only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crane/machine/config.h"
#include "crane/machine/fault_codes.h"
#include "crane/hub/hub_manager.h"
#include "crane/machine/motion_owner.h"

namespace crane {

class ConsoleReader;
class StateMachine;
class ModbusClient;
class ProcessManager;
class ScanWorkflow;
class GrabManager;
class LoadWorkflow;

// The four command-line switches.
struct Switches {
  bool hide = false, daemon = false, background = false, debug = false;
};
// hide_sub after the switches: any of -hide/-daemon/-b makes it true, then
// -debug makes it false; without switches it stays as configured.
bool ApplySwitches(const Switches& s, bool hideSub);

class CraneApp {
 public:
  // The reader must hold the state machine (sm) and the exit queue (sigExit).
  explicit CraneApp(std::shared_ptr<ConsoleReader> reader);
  ~CraneApp();  // waits for the handler tasks
  CraneApp(const CraneApp&) = delete;
  CraneApp& operator=(const CraneApp&) = delete;

  // Start-up from the loaded configuration: child programs (auto_proc), the
  // Modbus client, hub manager, scan workflow, grab manager and load workflow
  // with their overrides, each stored in the reader as it is built; then the
  // reference data and the callbacks. `hubTiming` is for tests.
  void Build(const Config& cfg, HubTiming hubTiming = {});
  // CONNECTING, then the poll task and the hub manager.
  void StartLinks();
  // One supervision tick: more than 5 consecutive poll errors in READY or
  // RUNNING move the state to FAULT.
  void Tick();
  // Stops workflows, hub, Modbus client and child programs, in that order,
  // and waits for the handler tasks.
  void Shutdown();
  // After Shutdown and the console's Stop: lets go of the subsystems (the
  // console's references too), so each one's destructor joins its tasks.
  void Release();

  // ---- handlers wired into the Modbus client ----
  void OnStatusChange(bool connected, const std::string& reason);
  void OnPollPanic(const std::string& text);
  void OnScanTrigger();
  void OnLoadTrigger();
  bool abortActiveWorkflows(const std::string& reason, FaultCode scanCode, FaultCode loadCode);
  void stopAxesAfterReconnect();

  bool NeedStopOnReconnect() const { return needStopOnReconnect_.load(); }
  // Waits for the handler tasks started so far.
  void WaitTasks();

  const std::shared_ptr<ConsoleReader> reader;
  std::shared_ptr<StateMachine> sm;
  std::shared_ptr<ProcessManager> pm;
  std::shared_ptr<ModbusClient> mb;
  std::shared_ptr<HubManager> hub;
  std::shared_ptr<ScanWorkflow> scanWf;
  std::shared_ptr<GrabManager> grabMgr;
  std::shared_ptr<LoadWorkflow> loadWf;
  // Which of the scan and the load drives the crane; shared by both.
  std::shared_ptr<MotionOwner> motion = std::make_shared<MotionOwner>();

 private:
  void spawn(std::function<void()> fn);
  void reapLocked();
  void onLinkLost(const std::string& reason, bool axisMoving, int stateBefore);

  uint16_t scanTriggerReg_ = 0, loadTriggerReg_ = 0;
  std::atomic<bool> needStopOnReconnect_{false};

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// The whole program: switches, console, start-up, supervision until the
// first exit request, shutdown. Returns the exit status.
int RunCrane(int argc, char** argv);

}  // namespace crane
