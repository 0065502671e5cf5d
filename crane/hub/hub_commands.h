// hub_commands.h: HubCommands, the remote command interpreter of the hub
// manager: routes "crane ..." / "all ..." texts to their actions and vantor's
// results to the intake. Runs on the processing task, one text at a time;
// every action of the table answers with exactly one chat text. Holds no
// state of its own.
//
// Sources: hub_commands.cpp (routing, machine and motion actions),
// hub_commands_run.cpp (scan, load, step), hub_commands_cargo.cpp (place,
// truck, plan).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crane/hub/hub_channel.h"
#include "crane/hub/hub_reports.h"
#include "crane/hub/hub_results.h"
#include "crane/hub/hub_wiring.h"
#include "crane/machine/motion_owner.h"
#include "libcommon/error.h"

namespace crane {

struct TruckResult;

class HubCommands {
 public:
  HubCommands(const HubWiring& wiring, HubChannel& channel, HubReporter& reporter,
              HubResultIntake& intake)
      : wiring_(wiring), channel_(channel), reporter_(reporter), intake_(intake) {}
  HubCommands(const HubCommands&) = delete;
  HubCommands& operator=(const HubCommands&) = delete;

  // Remote commands and vantor's results.
  void dispatchCommand(const std::string& text);
  void handlePlanCommand(const std::vector<std::string>& words);
  void cmdPlanAlign(const std::vector<std::string>& w);
  void cmdPlanStatus();

 private:
  // Actions of the interpreter; `w` are the words, w[1] the action.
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
  void ackRefNotSaved();
  bool mbConnected() const;

  void SendChat(const std::string& text) { channel_.SendChat(text); }
  void SendRawOrChat(const std::string& text) { channel_.SendRawOrChat(text); }
  int32_t GetOriginRaw(const std::string& axis) const { return reporter_.GetOriginRaw(axis); }
  void SetHookShape(const std::string& word) { reporter_.SetHookShape(word); }

  const HubWiring& wiring_;
  HubChannel& channel_;
  HubReporter& reporter_;
  HubResultIntake& intake_;
};

}  // namespace crane
