// scan_hub.cpp: the scan workflow's seam to the hub manager.
#include "crane/hub_manager.h"
#include "crane/scan_workflow.h"

namespace crane {

void ScanWorkflow::SetHub(HubManager* hub) {
  if (hub == nullptr) {
    SetHubSender(nullptr, nullptr);
    return;
  }
  SetHubSender([hub](const std::string& text) { hub->SendRawOrChat(text); },
               [hub] { return hub->IsConnected(); });
}

}  // namespace crane
