// hub_manager.cpp: construction of HubManager and the wiring of its parts.
#include "crane/hub/hub_manager.h"

#include <utility>

namespace crane {

HubManager::HubManager(std::string addrPort_, uint32_t lineNo_, std::shared_ptr<StateMachine> sm_,
                       std::shared_ptr<ModbusClient> mb_, HubTiming timing)
    : HubWiring(std::move(addrPort_), lineNo_, std::move(sm_), std::move(mb_)),
      channel_(*this, timing,
               HubChannel::Handlers{[this] { reporter_.PeriodicReports(); },
                                    [this](const std::string& line) { handleMessage(line); }}),
      reporter_(*this, channel_, timing.posRecent) {}

HubManager::~HubManager() {
  // The processing task calls into the parts: it ends before they go.
  channel_.Stop();
}

std::shared_ptr<HubManager> NewHubManager(const std::string& addrPort, uint32_t lineNo,
                                          std::shared_ptr<StateMachine> sm,
                                          std::shared_ptr<ModbusClient> mb, HubTiming timing) {
  return std::make_shared<HubManager>(addrPort, lineNo, std::move(sm), std::move(mb), timing);
}

void HubManager::handleMessage(const std::string& line) {
  if (auto text = HubChannel::AcceptCommand(line)) dispatchCommand(*text);
}

}  // namespace crane
