// hub_results.cpp: vantor's truck-bed and marker results taken in and handed
// to the scan workflow, which decides what to keep. The origin that vantor's
// "pos" is relative to is crane's current one, refreshed from the PLC first.
#include "crane/hub/hub_results.h"

#include <string>

#include "crane/hub/hub_vantor_text.h"
#include "crane/hub/hub_words.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/logger.h"

namespace crane {

void HubResultIntake::syncRefIfConnected() {
  if (wiring_.mb && wiring_.mb->IsConnected()) (void)wiring_.mb->SyncRefPointFromPLC();
}

void HubResultIntake::HandleMarker(const std::string& text) {
  if (hubwords::Split(text).size() < 2) return;
  syncRefIfConnected();
  auto parsed = ParseVantorMarker(text, origin_.CurrentOrigin());
  if (!parsed) return;
  const MarkerResult& m = *parsed;
  common::Logf(
      "[Hub] Received vantor marker result: Valid=%s, Center=(X: %.1f, Y: %.1f, Z: %.1f mm), "
      "GroundY=%.1f mm, Radius=%.1f mm, CranePos=(%.1f, %.1f, %.1f mm)",
      m.Valid ? "true" : "false", m.X, m.Y, m.Z, m.GroundY, m.Radius, m.CraneX, m.CraneY, m.CraneZ);
  if (wiring_.scanWf == nullptr) return;
  // An empty marker outside a marker scan would only wipe the calibrated one.
  if (!m.Valid && wiring_.scanWf->GetScanMode() != kScanModeMarker) return;
  wiring_.scanWf->SetLastMarker(m);
}

void HubResultIntake::HandleTruck(const std::string& text) {
  if (hubwords::Split(text).size() < 2) return;
  syncRefIfConnected();
  auto parsed = ParseVantorTruck(text, origin_.CurrentOrigin());
  if (!parsed) return;
  const TruckResult& t = *parsed;
  common::Logf(
      "[Hub] Received vantor truck result: Valid=%s, Size=(L: %.1f, W: %.1f mm), FenceH=%.1f mm, "
      "FloorH=%.1f mm, Yaw=%.2f deg, CranePos=(%.1f, %.1f, %.1f mm)",
      t.Valid ? "true" : "false", t.Length, t.Width, t.FenceHeight, t.FloorHeight, t.YawDeg,
      t.CraneX, t.CraneY, t.CraneZ);
  if (wiring_.scanWf == nullptr) return;
  wiring_.scanWf->TakeTruckResult(t);
}

}  // namespace crane
