// hub_manager.h: HubManager, crane's side of the hub.
//
// Owns the process's hub link, frames outgoing texts as chat lines and picks
// the chat texts out of what the hub delivers. Keeps vantor informed: the
// crane position on every motion update that moves, the four hook holding
// flags when they change, and every tick (2 s) the state, the position (when
// none went out lately), the hooks and the spreader shape. Received chat texts
// are handled one at a time, in order, on the manager's own task: remote
// commands ("crane ..." / "all ...") and vantor's truck and marker results.
//
// Built once at start-up (NewHubManager), shared by pointer until exit.
// Wiring fields (scanWf, grabMgr, loadWf, sendFn, isConnFn) are set before
// Start and not changed afterwards. Every public operation may be called
// from any task; posMu guards the motion memory, the threshold and the shape
// and is never held while sending or calling another object.
//
// Sources: hub_manager.cpp (core, reports), hub_results.cpp and
// hub_vantor_text.cpp (vantor results),
// hub_commands.cpp (routing, machine and motion actions), hub_commands_run.cpp
// (scan, load, step), hub_commands_cargo.cpp (place, truck, plan).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crane/machine/motion_owner.h"
#include "crane/machine/statemachine.h"
#include "libcommon/bounded_queue.h"

namespace liblink {
class Link;
}

namespace crane {

// Declared only, so that this header pulls in none of its neighbours.
class ModbusClient;
struct MotionData;
struct LimitsData;
struct OriginRaw;
struct TruckResult;
class ScanWorkflow;
class GrabManager;
class LoadWorkflow;

// Periods of the processing loop and the link it drives; tests shorten them.
struct HubTiming {
  std::chrono::milliseconds tick{2000};       // periodic reports
  std::chrono::milliseconds posRecent{1500};  // a pos chat younger than this skips the tick's
  liblink::Link* link = nullptr;              // null: the process's one link
};

class HubManager {
 public:
  static constexpr size_t kRxQueueCapacity = 64;
  static constexpr uint32_t kReceiveMask = 0x600;
  static constexpr int32_t kDefaultHookThresholdRaw = 20;  // 2.0 mm

  HubManager(std::string addrPort, uint32_t lineNo, std::shared_ptr<StateMachine> sm,
             std::shared_ptr<ModbusClient> mb, HubTiming timing = {});
  // Stops the manager and waits for the link's loop to return.
  ~HubManager();
  HubManager(const HubManager&) = delete;
  HubManager& operator=(const HubManager&) = delete;

  // ---- wiring (set by start-up before Start) ----
  const std::string addrPort;
  const uint32_t lineNo;
  const std::shared_ptr<StateMachine> sm;  // may be null
  const std::shared_ptr<ModbusClient> mb;  // may be null
  // Not owned: these objects hold the manager too, start-up owns all of them.
  ScanWorkflow* scanWf = nullptr;
  GrabManager* grabMgr = nullptr;
  LoadWorkflow* loadWf = nullptr;
  // Unset: the link's own Send / IsConnected.
  std::function<void(const std::string& line)> sendFn;
  std::function<bool()> isConnFn;

  // ---- lifecycle ----
  // Logs "[Hub] Connecting to corvex at %s (Line: %d)...", runs the link on a
  // task of its own and starts processLoop. Returns at once. Called once.
  void Start();
  // Idempotent: gives the stop signal, stops the link, waits for processLoop
  // and logs "[Hub] Hub manager stopped.". Does not wait for the link.
  void Stop();
  bool IsConnected() const;

  // ---- sending ----
  // Frames the text as a chat line and hands it to the link; never fails.
  void SendChat(const std::string& text);
  // A trimmed text that already is a hub line goes out as it is (plus LF),
  // any other non-empty text as a chat line; an empty one sends nothing.
  void SendRawOrChat(const std::string& text);
  // Records the send time, then sends "pos %d %d %d".
  void SendPosChat(int32_t x, int32_t y, int32_t z);

  // ---- hooks and shape ----
  // mm above 0: the threshold becomes mm x 10 rounded half away from zero.
  void SetHookGrabThresholdMm(double mm);
  // The threshold in 0.1 mm; 20 when not above 0.
  int32_t GetHookGrabThresholdRaw() const;
  // "square" for r / rect / square / 口字 / 口字形 (trimmed, any case), else
  // "line"; stored, and sent as "vantor hooks shape ..." while connected.
  void SetHookShape(const std::string& word);
  std::string GetHookShape() const;
  // "vantor hooks %d,%d,%d,%d pos=%.1f,%.1f,%.1f,%.1f"; a threshold not
  // above 0 counts as 20. Does not look at HasHooks.
  static std::string FormatHooksChatMsg(int32_t thresholdRaw, const MotionData& motion);

  // ---- motion ----
  // The origin of one axis in 0.1 mm: the valid reference point, else the
  // middle of the soft limits (`limits` when given, else the client's).
  int32_t GetOriginRaw(const std::string& axis, const LimitsData* limits = nullptr) const;
  // The Modbus client's motion callback (runs on the poll task).
  void OnMotionUpdate(const MotionData& motion, const LimitsData& limits);

  // ---- received texts (run on the processing task; tests call them) ----
  // Chat acceptance of one received line; an accepted text is logged as
  // "[Hub] Received command: %s" and dispatched.
  void handleMessage(const std::string& line);
  // Remote commands and vantor's results.
  void dispatchCommand(const std::string& text);
  void handleVantorMarker(const std::string& text);
  void handleVantorResult(const std::string& text);
  void handlePlanCommand(const std::vector<std::string>& words);
  void cmdPlanAlign(const std::vector<std::string>& w);
  void cmdPlanStatus();

 private:
  void processLoop();
  void periodicReports();
  void ackRefNotSaved();
  void onLinkLine(const std::string& line);
  void sendLine(const std::string& line);

  // Actions of the remote command interpreter; `w` are the words, w[1] the action.
  void cmdStatus();
  void cmdState(const std::string& action, State next, const char* reason);
  void stopWorkflows(const std::string& reason);
  void cmdStop(const std::vector<std::string>& w);
  void cmdHalt(const std::vector<std::string>& w);
  void cmdRef(const std::vector<std::string>& w);
  void cmdMove(const std::vector<std::string>& w);
  void cmdTransform(const std::vector<std::string>& w);
  void cmdGrab(const std::vector<std::string>& w);
  void cmdScan(const std::vector<std::string>& w);
  void cmdLoad(const std::vector<std::string>& w);
  void cmdStep(const std::vector<std::string>& w);
  void cmdPlace(const std::vector<std::string>& w);
  void cmdPlaceCompute(const std::vector<std::string>& w);
  std::optional<TruckResult> placementTruck();
  void clearFailedPlacement(const common::Error& error);
  void cmdTruck(const std::vector<std::string>& w);
  void setPlanAlignment(const std::string& value);
  // An edit of the layout or plan; an error (a load runs) is answered with
  // "<prefix> ERROR %v" and nothing changes.
  std::optional<MotionOwner::Edit> beginEdit(const std::string& prefix);
  std::string markerOffsetSuffix();
  bool mbConnected() const;
  // Refreshes the reference point from the PLC while the link is up.
  void syncRefIfConnected();
  OriginRaw currentOrigin() const;

  const HubTiming timing_;
  liblink::Link* link_;

  // stopChan
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  bool started_ = false;

  common::BoundedQueue<std::string> rxChan_{kRxQueueCapacity};
  std::thread loopThread_;  // processLoop (the wait count)
  std::thread linkThread_;  // the link's reconnect loop

  mutable std::mutex posMu_;
  int32_t lastXPos_ = 0, lastYPos_ = 0, lastZPos_ = 0;
  bool hasLastPos_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastPosSentAt_;
  int32_t hookThresholdRaw_ = kDefaultHookThresholdRaw;
  std::array<bool, 4> lastHookStates_{};
  bool hasLastHooks_ = false;
  std::string hookShape_ = "line";
};

std::shared_ptr<HubManager> NewHubManager(const std::string& addrPort, uint32_t lineNo,
                                          std::shared_ptr<StateMachine> sm,
                                          std::shared_ptr<ModbusClient> mb, HubTiming timing = {});

}  // namespace crane
