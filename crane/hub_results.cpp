// hub_results.cpp: vantor's truck-bed and marker results taken in.
#include "crane/hub_manager.h"

namespace crane {

// Filled in with the scan workflow's intake.
void HubManager::handleVantorMarker(const std::string&) {}
void HubManager::handleVantorResult(const std::string&) {}
void HubManager::handlePlanCommand(const std::vector<std::string>&) {}

}  // namespace crane
