// hub_commands.cpp: the remote command interpreter's routing and its machine
// and motion actions. Runs on the hub manager's processing task, one text at
// a time; every action of the table answers with exactly one chat text.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "crane/hub_manager.h"
#include "crane/hub_words.h"
#include "crane/modbus_client.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {

using common::Sprintf;

void HubManager::dispatchCommand(const std::string& text) {
  const std::vector<std::string> w = hubwords::Split(text);
  if (w.empty()) return;
  const std::string target = hubwords::Lower(w[0]);
  if (target == "vantor") {
    if (w.size() < 2) return;
    const std::string kind = hubwords::Lower(w[1]);
    if (kind == "marker") {
      handleVantorMarker(text);
    } else if (kind == "result") {
      handleVantorResult(text);
    }
    return;
  }
  if (target != "crane" && target != "all") return;
  if (w.size() < 2) return;
  const std::string action = hubwords::Lower(w[1]);
  if (action == "status") {
    cmdStatus();
  } else if (action == "start") {
    cmdState("start", State::RUNNING, "Remote command via Hub");
  } else if (action == "pause") {
    cmdState("pause", State::PAUSED, "Remote command via Hub");
  } else if (action == "reset") {
    cmdState("reset", State::READY, "Fault cleared by user/system");
  } else {
    common::Logf("[Hub] Unknown action: %s", w[1].c_str());
  }
}

void HubManager::cmdStatus() {
  StateInfo info;
  if (sm) info = sm->GetStateInfo();
  SendChat(Sprintf("crane status state=%s uptime=%s fault=%s", String(info.state),
                   hubwords::RoundedSeconds(info.since_change).c_str(),
                   common::Quote(info.fault_reason).c_str()));
}

void HubManager::cmdState(const std::string& action, State next, const char* reason) {
  if (sm) sm->TransitionTo(next, reason);
  SendChat("crane ack " + action + " OK");
}

}  // namespace crane
