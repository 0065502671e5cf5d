// hub_ports.h: the workflows' seams filled from the real hub manager at
// start-up. The workflows know only their ports; this is where the hub
// manager is plugged into them. Called once while wiring, before any run.
#pragma once

#include <optional>

#include "crane/workflows/load_ports.h"

namespace crane {

class HubManager;
class ScanWorkflow;

// The grab manager's and the load workflow's hub port (null hub: no port).
std::optional<LoadHubPort> HubPortFor(HubManager* hub);

// The scan workflow's hub texts go through the hub manager's SendRawOrChat;
// the warning when it is down comes from its IsConnected. A null hub clears
// the seam.
void SetScanHub(ScanWorkflow& scan, HubManager* hub);

}  // namespace crane
