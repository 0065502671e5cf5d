// hub_ports.cpp: the workflows' hub seams over the real hub manager.
#include "crane/hub/hub_ports.h"

#include "crane/hub/hub_manager.h"
#include "crane/workflows/scan_workflow.h"

namespace crane {

// Each callback captures the raw pointer and takes no share in ownership, so the hub must outlive
// every copy of the returned port.
std::optional<LoadHubPort> HubPortFor(HubManager* hub) {
  if (hub == nullptr) return std::nullopt;
  LoadHubPort p;
  p.IsConnected = [hub] { return hub->IsConnected(); };
  p.SendChat = [hub](const std::string& t) { hub->SendChat(t); };
  p.SendRawOrChat = [hub](const std::string& t) { hub->SendRawOrChat(t); };
  p.SetHookShape = [hub](const std::string& s) { hub->SetHookShape(s); };
  return p;
}

void SetScanHub(ScanWorkflow& scan, HubManager* hub) {
  // Both callbacks are cleared together, so the scan workflow is not left with a sender but no
  // connection test.
  if (hub == nullptr) {
    scan.SetHubSender(nullptr, nullptr);
    return;
  }
  scan.SetHubSender([hub](const std::string& text) { hub->SendRawOrChat(text); },
                    [hub] { return hub->IsConnected(); });
}

}  // namespace crane
