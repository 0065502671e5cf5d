// crane's start-up, wiring, supervision and shutdown.
#include "crane/app/app.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "crane/console/console.h"
#include "crane/console/console_reader.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_ports.h"
#include "crane/workflows/load_workflow.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/processes/procmanager.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "libcommon/flags.h"
#include "libcommon/logger.h"

namespace crane {

namespace {

using common::Logf;
using namespace std::chrono_literals;

constexpr char kVersion[] = "1.0.0";
constexpr char kBuild[] = "2026-09-23";
constexpr char kShutdownReason[] = "Application shutdown";
// Tick compares with >, so a count of 5 is still tolerated and 6 is the first that counts as a
// fault.
constexpr int kConsecutiveErrLimit = 5;

bool InAny(State s, std::initializer_list<State> states) {
  for (State x : states)
    if (s == x) return true;
  return false;
}

}  // namespace

// The debug switch is applied last and wins: hide and debug together give false. With no switch
// set, the configured value comes back unchanged.
bool ApplySwitches(const Switches& s, bool hideSub) {
  if (s.hide || s.daemon || s.background) hideSub = true;
  if (s.debug) hideSub = false;
  return hideSub;
}

// Takes the state machine from the reader once, so it has to be stored there before the app is
// constructed; a later store would not reach sm.
CraneApp::CraneApp(std::shared_ptr<ConsoleReader> r) : reader(std::move(r)) {
  sm = reader->sm.load();
}

// Destroying a std::thread that is still joinable ends the process, so whatever is left has to be
// joined here.
CraneApp::~CraneApp() {
  WaitTasks();
}

// Runs fn on a thread of its own, so a callback can return without waiting for the work. Finished
// tasks are joined on the next call, which keeps the list from growing with every link change.
void CraneApp::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  reapLocked();
  // The thread shares ownership of done, because its Task entry can move when the vector grows or
  // is swapped out. An exception leaving the thread function would end the process, hence the two
  // catch blocks.
  tasks_.push_back(Task{done, std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            Logf("[Main] handler task failed: %s", e.what());
                          } catch (...) {
                            Logf("[Main] handler task failed");
                          }
                          // Set after both catch paths, so a failed task is reaped like one that
                          // succeeded.
                          done->store(true);
                        })});
}

// The caller holds tasksMu_. Only tasks whose flag is set are joined, so the lock is held no
// longer than a thread needs to exit.
void CraneApp::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void CraneApp::WaitTasks() {
  // The list is swapped out under the lock and joined without it, so a running task can still call
  // spawn without a deadlock. Anything spawned after the swap is left for the next call. Must not
  // be called from a spawned task, which would then join itself.
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

// ---- start-up ----

void CraneApp::Build(const Config& cfg, HubTiming hubTiming) {
  const PrintFn printer = reader->Printer();
  // Kept only for the messages of OnScanTrigger and OnLoadTrigger; the client gets its own copies
  // further down.
  scanTriggerReg_ = cfg.ScanTriggerReg;
  loadTriggerReg_ = cfg.LoadTriggerReg;

  // Without AutoProc pm stays null, which is why Shutdown checks it before use.
  if (cfg.AutoProc) {
    pm = NewProcessManager(cfg.HideSub);
    reader->pm.store(pm);
    pm->StartAll();
  }

  ModbusClientOptions opts;
  opts.addr = cfg.ModbusAddr;
  opts.unit_id = cfg.ModbusUnitID;
  opts.start_addr = cfg.ModbusStartAddr;
  opts.reg_count = cfg.ModbusRegCount;
  opts.poll_ms = cfg.ModbusPollMs;
  opts.limits_start_addr = cfg.LimitsStartAddr;
  opts.limits_reg_count = cfg.LimitsRegCount;
  opts.limits_poll_ms = cfg.LimitsPollMs;
  mb = NewModbusClient(opts);
  reader->mb.store(mb);
  // The default frequency, else the default speed, feeds all three movers.
  double scanSpeed = 0, loadSpeedHz = 50;
  // A DefaultFreq of 30 gives a scan speed of 30 and a load speed of 60. With neither default set,
  // scanSpeed stays 0, so the scan workflow keeps its own speed, while loading is still set to 50.
  if (cfg.DefaultFreq > 0) {
    mb->SetDefaultFreq(cfg.DefaultFreq);
    scanSpeed = cfg.DefaultFreq;
    loadSpeedHz = 2.0 * cfg.DefaultFreq;
  } else if (cfg.DefaultSpeedMmS > 0) {
    mb->SetDefaultSpeed(cfg.DefaultSpeedMmS);
    scanSpeed = cfg.DefaultSpeedMmS;
    loadSpeedHz = 2.0 * cfg.DefaultSpeedMmS;
  }
  // Zero is a valid margin here and is passed on; only a negative value leaves the client's own
  // setting. The timeout below treats zero as not set.
  if (cfg.SoftLimitMarginMm >= 0) mb->SetSoftLimitMargin(cfg.SoftLimitMarginMm);
  if (cfg.ModbusTimeoutMs > 0) mb->SetTimeoutMs(cfg.ModbusTimeoutMs);
  mb->SetDefaultRefZ(cfg.DefaultRefZMm);

  hub = NewHubManager(cfg.HubAddrPort, cfg.HubLineNo, sm, mb, hubTiming);
  reader->hub.store(hub);

  // The axis value wins over the general one. With PosToleranceMm 20, PosToleranceZMm 5 and no XY
  // value, x and y get 20 and z gets 5. When both are zero, the setters below are skipped and the
  // workflows keep their defaults.
  const double tolXY = cfg.PosToleranceXYMm > 0 ? cfg.PosToleranceXYMm : cfg.PosToleranceMm;
  const double tolZ = cfg.PosToleranceZMm > 0 ? cfg.PosToleranceZMm : cfg.PosToleranceMm;

  scanWf = std::make_shared<ScanWorkflow>(mb, sm, printer);
  // The hub and the workflows are given plain pointers to each other, which keep nothing alive.
  // The shared pointers in the app and the reader must therefore last until everything using them
  // has stopped.
  SetScanHub(*scanWf, hub.get());
  scanWf->SetMotionOwner(motion);
  if (scanSpeed > 0) scanWf->SetDefaultSpeed(scanSpeed);
  if (tolXY > 0) {
    scanWf->SetAxisToleranceMm("x", tolXY);
    scanWf->SetAxisToleranceMm("y", tolXY);
  }
  if (tolZ > 0) scanWf->SetAxisToleranceMm("z", tolZ);
  if (cfg.VelToleranceMmS > 0) scanWf->SetVelToleranceMmS(cfg.VelToleranceMmS);
  if (cfg.AxisTimeoutSec > 0) scanWf->SetAxisTimeout(std::chrono::seconds(cfg.AxisTimeoutSec));
  reader->scanWf.store(scanWf);
  hub->scanWf = scanWf.get();

  grabMgr = NewGrabManager(mb, HubPortFor(hub.get()), cfg.GrabTriggerReg, cfg.GrabCountReg, printer);
  reader->grabMgr.store(grabMgr);
  hub->grabMgr = grabMgr.get();

  loadWf = NewLoadWorkflow(mb, HubPortFor(hub.get()), grabMgr.get(), scanWf.get(), sm.get(), printer,
                           motion);
  loadWf->SetSpeedHz(loadSpeedHz);
  if (tolXY > 0) loadWf->SetPosToleranceXYMm(tolXY);
  if (tolZ > 0) loadWf->SetPosToleranceZMm(tolZ);
  if (cfg.VelToleranceMmS > 0) loadWf->SetVelToleranceMmS(cfg.VelToleranceMmS);
  // Zero or less means one hour. The same limit is used for axis moves and for the transform.
  const auto loadTimeout = std::chrono::seconds(cfg.LoadTimeoutSec > 0 ? cfg.LoadTimeoutSec : 3600);
  loadWf->SetAxisTimeout(loadTimeout);
  loadWf->SetTransformTimeout(loadTimeout);
  if (cfg.LoadStepMode) loadWf->SetDefaultStepMode(true);
  reader->loadWf.store(loadWf);
  hub->loadWf = loadWf.get();

  // The callback is in place before the load; the workflow keeps the file
  // from being rewritten while it loads.
  std::weak_ptr<ScanWorkflow> scanRef = scanWf;
  // Captures a weak pointer, since a shared one stored in the client would keep the workflow alive
  // for as long as the client; once the workflow is gone, the callback does nothing.
  mb->SetOnRefChange([scanRef](ReferencePoint p, bool has) {
    if (auto s = scanRef.lock()) s->OnRefPointChanged(p, has);
  });
  // A save cut short (power loss, a full disk) leaves NAME.tmp; the file it
  // was to replace is still the good one.
  RemoveStaleSaveTemps();
  // Only a warning: start-up goes on, because the crane can be run without saving.
  if (auto st = CheckDataFolderWritable(); !st.ok()) {
    Logf("[Main] Warning: data folder cannot be written (%s): layouts, plans and the reference "
         "point will not be saved",
         st.error().Message().c_str());
  }
  // A missing file is not reported, since nothing may have been saved yet. Any other error is
  // logged and start-up continues without the reference data.
  if (auto st = scanWf->LoadPersisted(); !st.ok() && !st.error().Is(common::ErrorKind::kNotFound))
    Logf("[Main] Notice: could not load reference data: %s", st.error().Message().c_str());

  if (cfg.HookGrabThresholdMm > 0) hub->SetHookGrabThresholdMm(cfg.HookGrabThresholdMm);
  std::weak_ptr<HubManager> hubRef = hub;
  mb->SetOnMotionUpdate([hubRef](MotionData m, LimitsData l) {
    if (auto h = hubRef.lock()) h->OnMotionUpdate(m, l);
  });

  // The client outlives none of these handlers' objects: the app owns them all.
  if (cfg.LoadTriggerReg != 0) mb->SetLoadTriggerReg(cfg.LoadTriggerReg);
  // A trigger that comes while the other sequence runs (or a layout is being
  // changed) stays armed: it starts its run once the crane is free, if the
  // PLC still asks for it.
  mb->SetCanTriggerLoad([this] { return !loadWf->IsRunning() && motion->Idle(); });
  mb->SetOnLoadTrigger([this] { OnLoadTrigger(); });
  if (cfg.ScanTriggerReg != 0) mb->SetScanTriggerReg(cfg.ScanTriggerReg);
  mb->SetCanTriggerScan([this] { return !scanWf->IsRunning() && motion->Idle(); });
  mb->SetOnScanTrigger([this] { OnScanTrigger(); });
  if (cfg.GrabTriggerReg != 0) mb->SetGrabTriggerReg(cfg.GrabTriggerReg);
  if (cfg.GrabCountReg != 0) mb->SetGrabCountReg(cfg.GrabCountReg);
  if (cfg.TransformTriggerReg != 0) mb->SetTransformTriggerReg(cfg.TransformTriggerReg);
  if (cfg.LoadDirReg != 0) mb->SetLoadDirReg(cfg.LoadDirReg);

  needStopOnReconnect_.store(false);
  // The status and panic callbacks are in place before StartLinks starts the poller, so the first
  // connection report is not missed.
  mb->SetOnStatusChange(
      [this](bool connected, const std::string& reason) { OnStatusChange(connected, reason); });
  mb->SetOnPollPanic([this](const std::string& text) { OnPollPanic(text); });
}

// Needs Build to have run, as mb and hub are used unchecked. The state is set before the start
// because a fast connection may report at once, and its READY would otherwise be overwritten by
// CONNECTING.
void CraneApp::StartLinks() {
  if (sm) sm->TransitionTo(State::CONNECTING, "Starting Modbus poller and Hub connection");
  mb->Start();
  hub->Start();
}

// ---- supervision and shutdown ----

void CraneApp::Tick() {
  // Without a client or a state machine there is nothing to supervise.
  if (!mb || !sm) return;
  const ModbusStats stats = mb->GetStats();
  // Only READY and RUNNING can fall to FAULT here, so once the fault is set, later ticks do not
  // repeat the transition while the errors go on.
  const State s = sm->GetState();
  if (stats.ConsecutiveErr > kConsecutiveErrLimit && InAny(s, {State::READY, State::RUNNING}))
    sm->TransitionTo(State::FAULT, "Modbus consecutive poll errors exceeded limit");
}

// The order matters: workflows stop while the hub and the Modbus client they use are still up,
// then the links, then the child processes. Handler tasks are joined last, so those spawned while
// the links were stopping are waited for too. The null checks let it run when Build made only some
// of the parts.
void CraneApp::Shutdown() {
  Logf("[Main] Stopping subsystems...");
  if (scanWf && scanWf->IsRunning()) scanWf->StopWithFault(kFaultScanStopped, kShutdownReason);
  if (loadWf && loadWf->IsRunning()) loadWf->AbortWithFault(kFaultLoadStopped, kShutdownReason);
  if (grabMgr && grabMgr->IsRunning()) grabMgr->Cancel(kShutdownReason);
  if (hub) hub->Stop();
  if (mb) mb->Stop();
  if (pm) pm->StopAll();
  WaitTasks();
  Logf("[Main] Crane system terminated cleanly. Goodbye.");
}

// Call after Shutdown. Tasks are joined first because they use the members that are reset below.
void CraneApp::Release() {
  WaitTasks();
  // The console holds the same subsystems; once both let go, each one's
  // destructor joins the tasks it started. Workflows first: they use the
  // links.
  reader->loadWf.store(nullptr);
  reader->grabMgr.store(nullptr);
  reader->scanWf.store(nullptr);
  reader->hub.store(nullptr);
  reader->mb.store(nullptr);
  reader->pm.store(nullptr);
  // The reader's references are already gone, so these resets drop the app's own. The state
  // machine is left alone on both sides.
  loadWf.reset();
  grabMgr.reset();
  scanWf.reset();
  hub.reset();
  mb.reset();
  pm.reset();
}

// ---- safety handlers ----

bool CraneApp::abortActiveWorkflows(const std::string& reason, FaultCode scanCode,
                                    FaultCode loadCode) {
  // The three checks are independent, with no early return, because a load run may have a scan or
  // a grab going at the same time. The result tells the caller whether anything was running.
  bool any = false;
  if (scanWf && scanWf->IsRunning()) {
    scanWf->StopWithFault(scanCode, reason);
    any = true;
  }
  if (loadWf && loadWf->IsRunning()) {
    loadWf->AbortWithFault(loadCode, reason);
    any = true;
  }
  if (grabMgr && grabMgr->IsRunning()) {
    grabMgr->Cancel(reason);
    any = true;
  }
  return any;
}

void CraneApp::stopAxesAfterReconnect() {
  // Returns before touching the flag, so a stop that is due stays due until the link is back.
  if (!mb || !mb->IsConnected()) return;
  bool expected = true;
  // The exchange both tests and clears the flag. Two tasks can get here at once, from a reconnect
  // and from onLinkLost, and only one of them may send the stop.
  if (!needStopOnReconnect_.compare_exchange_strong(expected, false)) return;
  Logf(
      "[Main] [SAFETY] Modbus link restored after a loss during possible motion: stopping all "
      "axes");
  auto st = mb->StopAxis("all");
  if (st.ok()) {
    reader->printf(
        "[Safety] Modbus reconnected: all axes stopped (link was lost during possible motion)\n");
    return;
  }
  Logf("[Main] [SAFETY] StopAxis(all) after reconnect failed: %s (will retry on next reconnect)",
       st.error().Message().c_str());
  // Cleared above before the attempt, so it has to be set again or the failed stop would be
  // forgotten.
  needStopOnReconnect_.store(true);
}

void CraneApp::OnStatusChange(bool connected, const std::string& reason) {
  if (connected) {
    // A reconnect also leads out of FAULT. RUNNING and PAUSED are kept, so a short loss does not
    // turn them into READY.
    if (sm && InAny(sm->GetState(), {State::INIT, State::CONNECTING, State::FAULT}))
      sm->TransitionTo(State::READY, "Modbus connection established");
    // Done in a task so that this callback does not wait for the stop command.
    spawn([this] { stopAxesAfterReconnect(); });
    return;
  }
  // Velocities and state are read here, not in the task, because a quick reconnect could change
  // both before the task runs. A state of -1 means there is no state machine.
  const MotionData m = mb->GetMotionData().motion;
  const bool moving = m.X.Velocity != 0 || m.Y.Velocity != 0 || m.Z.Velocity != 0;
  const int before = sm ? static_cast<int>(sm->GetState()) : -1;
  spawn([this, reason, moving, before] { onLinkLost(reason, moving, before); });
}

void CraneApp::onLinkLost(const std::string& reason, bool axisMoving, int stateBefore) {
  const std::string text = "Modbus connection lost: " + reason;
  // Read before the abort below, which ends the very runs this looks for.
  const bool busy = (scanWf && scanWf->IsRunning()) || (loadWf && loadWf->IsRunning()) ||
                    (grabMgr && grabMgr->IsRunning());
  // Set before the abort, so a link that returns while the workflows are still ending already
  // finds the stop due.
  if (axisMoving || busy) needStopOnReconnect_.store(true);
  if (abortActiveWorkflows(text, kFaultScanLinkLost, kFaultLoadNotConnected)) {
    Logf("[Main] [SAFETY] Active workflows aborted: %s", text.c_str());
    reader->printf("[Safety] %s: active workflows aborted, axes will be stopped on reconnect\n",
                   text.c_str());
  }
  const State before = static_cast<State>(stateBefore);
  // Checks the link again: if it is back by now, the connected report may already have set READY,
  // and a late FAULT would overwrite it.
  if (sm && stateBefore >= 0 && !mb->IsConnected() &&
      InAny(before, {State::READY, State::RUNNING, State::PAUSED}))
    sm->TransitionTo(State::FAULT, text);
  // The link may have come back before the flag was set, in which case the reconnect task found
  // nothing to do. This call makes up for it, and returns at once while the link is still down.
  stopAxesAfterReconnect();
}

void CraneApp::OnPollPanic(const std::string& text) {
  // Unlike onLinkLost, this goes to FAULT from whatever state the machine is in. The text is
  // copied into the task because the reference may not outlive the callback.
  spawn([this, text] {
    if (abortActiveWorkflows(text, kFaultScanLinkLost, kFaultLoadNotConnected))
      Logf("[Main] [SAFETY] Active workflows aborted after Modbus poller panic");
    if (sm) sm->TransitionTo(State::FAULT, text);
  });
}

void CraneApp::OnScanTrigger() {
  Logf("[Main] Scan trigger detected from PLC register %d == 1, starting scan workflow...",
       scanTriggerReg_);
  auto st = scanWf->Start({}, 0);
  if (st.ok()) return;
  // Taken once, since the log, the console and the hub reply below all carry the same text.
  const std::string err = st.error().Message();
  Logf("[Main] Failed to start scan workflow on PLC trigger: %s", err.c_str());
  reader->printf("[Scan] [Error] PLC trigger (reg %d) failed to start scan workflow: %s\n",
                 scanTriggerReg_, err.c_str());
  // A refusal because the crane is taken records no fault, but an older
  // fault may still be on record.
  if (scanWf->GetLastFault().code == kFaultNone || MotionOwner::IsRefusal(st))
    mb->ResetScanTriggerEdge();
  // The reply goes out only on failure and only while the hub is connected; it is not kept for
  // later.
  if (hub->IsConnected()) hub->SendChat("crane ack scan ERROR " + err);
}

void CraneApp::OnLoadTrigger() {
  Logf(
      "[Main] Load trigger detected from PLC register %d == 1, starting wagon loading "
      "workflow...",
      loadTriggerReg_);
  auto st = loadWf->StartFromStep(0);
  if (st.ok()) return;
  const std::string err = st.error().Message();
  Logf("[Main] Failed to start wagon loading workflow on PLC trigger: %s", err.c_str());
  reader->printf("[Load] [Error] PLC trigger (reg %d) failed to start loading workflow: %s\n",
                 loadTriggerReg_, err.c_str());
  // Same rule as for the scan: a refusal with no fault on record, or one because the crane is
  // taken, gives the trigger back so the request can be tried again. After a real fault the edge
  // stays used, so a failing start is not repeated while the register remains 1.
  if (loadWf->GetLastFault().code == kFaultNone || MotionOwner::IsRefusal(st))
    mb->ResetLoadTriggerEdge();
  if (hub->IsConnected()) hub->SendChat("crane ack load ERROR " + err);
}

// ---- the program ----

int RunCrane(int argc, char** argv) {
  common::Logger::Get().SetClock(common::LogClock::kMicroseconds);

  Switches sw;
  common::FlagSet fs("crane");
  fs.Bool("hide", &sw.hide,
          "run child processes (corvex, pellor) in background without terminal window (default)");
  fs.Bool("daemon", &sw.daemon, "run child processes in background as daemon (default)");
  fs.Bool("b", &sw.background, "run child processes in background (default)");
  fs.Bool("debug", &sw.debug, "debug mode: show child process terminal windows");
  const char* argv0 = argc > 0 ? argv[0] : "crane";
  if (auto st = fs.Parse(argc, argv); !st.ok()) {
    // Asking for help prints the usage alone and returns 0; a bad switch prints its error first
    // and returns 2.
    const bool help = common::FlagSet::IsHelp(st.error());
    if (!help) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    std::fprintf(stderr, "Usage of %s:\n%s", argv0, fs.Defaults().c_str());
    return help ? 0 : 2;
  }

  // Before any other task starts, so that only this queue takes the three
  // notifications; the operator's terminal closing (hang-up) is the same
  // orderly shutdown as a terminate.
  auto created = ExitQueue::Create(2);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<ExitQueue> sigExit = std::move(*created);
  using common::ExitSignal;
  if (auto st =
          sigExit->Watch({ExitSignal::kInterrupt, ExitSignal::kTerminate, ExitSignal::kHangup});
      !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  // Never destroyed: the console input task may still be blocked on standard
  // input when main returns, and every object was stopped by Shutdown.
  static auto* const keepReader = new std::shared_ptr<ConsoleReader>(new ConsoleReader());
  const std::shared_ptr<ConsoleReader>& reader = *keepReader;
  reader->sm.store(std::make_shared<StateMachine>());
  reader->ui.store(NewConsoleUI("crane> "));
  // Set before Start, so the input task finds the state machine, the console and the queue from
  // its first command on.
  reader->sigExit = sigExit;
  reader->Start();

  const std::string rule(50, '=');
  Logf("%s", rule.c_str());
  Logf("  Crane Control System v%s (Build: %s)", kVersion, kBuild);
  Logf("%s", rule.c_str());

  LoadConfig();
  Config& cfg = AppConfig();
  // Has to follow LoadConfig, so that the switches win over the loaded value, and precede Build,
  // which passes HideSub to the process manager.
  cfg.HideSub = ApplySwitches(sw, cfg.HideSub);

  // Never deleted, so the callbacks that captured this keep a valid pointer to the end of the
  // process.
  static CraneApp* const app = new CraneApp(reader);
  app->Build(cfg);
  app->StartLinks();
  Logf("[Main] Crane system ready. Type 'help' for command list.");

  auto nextTick = std::chrono::steady_clock::now() + 1s;
  ExitSignal sig = ExitSignal::kInterrupt;
  for (;;) {
    auto wait = nextTick - std::chrono::steady_clock::now();
    // A Tick that overran leaves the deadline in the past; the wait is then zero, so Pop still
    // looks for an exit request before the next Tick.
    if (wait < std::chrono::steady_clock::duration::zero()) wait = {};
    if (auto got = sigExit->Pop(wait)) {
      sig = *got;
      break;
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      app->Tick();
      // Advances from the deadline, not from now, so the period does not drift. If the Tick due at
      // 10.0 ends at 12.5, those due at 11.0 and 12.0 follow at once and the next waits for 13.0.
      nextTick += 1s;
    }
  }
  // Later requests are never read; a closed queue lets a repeated quit return.
  sigExit->Close();
  Logf("[Main] Received signal %s, initiating shutdown...", common::ExitSignalName(sig));

  app->Shutdown();
  std::this_thread::sleep_for(100ms);
  // The console is stopped before Release takes the subsystems away from it.
  reader->Stop();
  app->Release();
  return 0;
}

}  // namespace crane
