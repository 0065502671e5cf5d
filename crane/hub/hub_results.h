// hub_results.h: HubResultIntake, vantor's truck-bed and marker results taken
// in from the hub and handed to the scan workflow, which decides what to
// keep. The origin that vantor's "pos" is relative to is crane's current one,
// refreshed from the PLC first. Runs on the processing task; holds no state.
#pragma once

#include <string>

#include "crane/hub/hub_reports.h"
#include "crane/hub/hub_wiring.h"

namespace crane {

class HubResultIntake {
 public:
  HubResultIntake(const HubWiring& wiring, const HubReporter& origin)
      : wiring_(wiring), origin_(origin) {}

  // "vantor marker ..." and "vantor result ..." texts.
  void HandleMarker(const std::string& text);
  void HandleTruck(const std::string& text);

 private:
  // Refreshes the reference point from the PLC while the link is up.
  void syncRefIfConnected();

  const HubWiring& wiring_;
  const HubReporter& origin_;
};

}  // namespace crane
