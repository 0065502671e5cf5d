// hub_manager.h: HubManager, crane's side of the hub.
//
// A facade over the parts of the hub side, built in this order:
//   HubChannel       (hub_channel.h)   the link, chat framing and the processing task
//   HubReporter      (hub_reports.h)   position, hook and periodic reports; the origin
//   HubResultIntake  (hub_results.h)   vantor's truck and marker results
//   HubCommands      (hub_commands.h)  the remote command interpreter
// Received chat texts are handled one at a time, in order, on the channel's
// processing task: remote commands ("crane ..." / "all ...") and vantor's
// truck and marker results.
//
// Built once at start-up (NewHubManager), shared by pointer until exit.
// Wiring fields (HubWiring: scanWf, grabMgr, loadWf, sendFn, isConnFn) are set
// before Start and not changed afterwards. Every public operation may be
// called from any task; each part owns its lock, none is held while sending
// or calling another object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crane/hub/hub_channel.h"
#include "crane/hub/hub_commands.h"
#include "crane/hub/hub_reports.h"
#include "crane/hub/hub_results.h"
#include "crane/hub/hub_wiring.h"
#include "crane/machine/statemachine.h"

namespace crane {

// Declared only, so that this header pulls in none of its neighbours.
class ModbusClient;
struct MotionData;
struct LimitsData;

class HubManager : public HubWiring {
 public:
  static constexpr size_t kRxQueueCapacity = HubChannel::kRxQueueCapacity;
  static constexpr uint32_t kReceiveMask = HubChannel::kReceiveMask;
  static constexpr int32_t kDefaultHookThresholdRaw = HubReporter::kDefaultHookThresholdRaw;

  HubManager(std::string addrPort, uint32_t lineNo, std::shared_ptr<StateMachine> sm,
             std::shared_ptr<ModbusClient> mb, HubTiming timing = {});
  // Stops the manager and waits for the link's loop to return.
  ~HubManager();
  HubManager(const HubManager&) = delete;
  HubManager& operator=(const HubManager&) = delete;

  // ---- lifecycle (HubChannel) ----
  void Start() { channel_.Start(); }
  void Stop() { channel_.Stop(); }
  bool IsConnected() const { return channel_.IsConnected(); }

  // ---- sending ----
  void SendChat(const std::string& text) { channel_.SendChat(text); }
  void SendRawOrChat(const std::string& text) { channel_.SendRawOrChat(text); }
  void SendPosChat(int32_t x, int32_t y, int32_t z) { reporter_.SendPosChat(x, y, z); }

  // ---- hooks, shape and motion (HubReporter) ----
  void SetHookGrabThresholdMm(double mm) { reporter_.SetHookGrabThresholdMm(mm); }
  int32_t GetHookGrabThresholdRaw() const { return reporter_.GetHookGrabThresholdRaw(); }
  void SetHookShape(const std::string& word) { reporter_.SetHookShape(word); }
  std::string GetHookShape() const { return reporter_.GetHookShape(); }
  static std::string FormatHooksChatMsg(int32_t thresholdRaw, const MotionData& motion) {
    return HubReporter::FormatHooksChatMsg(thresholdRaw, motion);
  }
  int32_t GetOriginRaw(const std::string& axis, const LimitsData* limits = nullptr) const {
    return reporter_.GetOriginRaw(axis, limits);
  }
  // The Modbus client's motion callback (runs on the poll task).
  void OnMotionUpdate(const MotionData& motion, const LimitsData& limits) {
    reporter_.OnMotionUpdate(motion, limits);
  }

  // ---- received texts (run on the processing task; tests call them) ----
  // Chat acceptance of one received line; an accepted text is logged as
  // "[Hub] Received command: %s" and dispatched.
  void handleMessage(const std::string& line);
  void dispatchCommand(const std::string& text) { commands_.dispatchCommand(text); }
  void handleVantorMarker(const std::string& text) { intake_.HandleMarker(text); }
  void handleVantorResult(const std::string& text) { intake_.HandleTruck(text); }
  void handlePlanCommand(const std::vector<std::string>& words) {
    commands_.handlePlanCommand(words);
  }
  void cmdPlanAlign(const std::vector<std::string>& w) { commands_.cmdPlanAlign(w); }
  void cmdPlanStatus() { commands_.cmdPlanStatus(); }

 private:
  HubChannel channel_;
  HubReporter reporter_;
  HubResultIntake intake_{*this, reporter_};
  HubCommands commands_{*this, channel_, reporter_, intake_};
};

std::shared_ptr<HubManager> NewHubManager(const std::string& addrPort, uint32_t lineNo,
                                          std::shared_ptr<StateMachine> sm,
                                          std::shared_ptr<ModbusClient> mb, HubTiming timing = {});

}  // namespace crane
