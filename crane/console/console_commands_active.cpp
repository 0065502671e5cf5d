/*
 * Lets the console commands reach the scan workflow, the stored files, the hub and the PLC client
 * without caring which of them exist. Each source is loaded from the reader once per call, so a
 * test for null and the use after it see one object. Data falls back from the workflow to the
 * files, and an absent hub or client counts as a link that is down.
 */
#include "crane/console/console_commands_active.h"

#include "crane/console/console_reader.h"
#include "crane/hub/hub_manager.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"

namespace crane {

std::optional<LoadingPlan> ActiveLoadingPlan(ConsoleReader& r) {
  return ActiveLoadingPlan(r.scanWf.load().get());
}

std::optional<CargoPlan> ActiveCargoPlan(ConsoleReader& r) {
  return ActiveCargoPlan(r.scanWf.load().get());
}

std::optional<TruckResult> FindTruck(ConsoleReader& r) {
  if (auto scan = r.scanWf.load()) {
    auto [truck, has] = scan->GetLastTruck();
    if (has && truck.Valid) return truck;
  }
  auto stored = LoadPersistedReferenceWithCargo();
  if (stored.ok() && stored->HasTruck && stored->Truck.Valid) return stored->Truck;
  return std::nullopt;
}

bool HubConnected(ConsoleReader& r) {
  auto hub = r.hub.load();
  return hub && hub->IsConnected();
}

void SendHub(ConsoleReader& r, const std::string& text) {
  if (auto hub = r.hub.load()) hub->SendRawOrChat(text);
}

bool PlcLinkUp(ConsoleReader& r) {
  auto mb = r.mb.load();
  return mb && mb->IsConnected();
}

bool PrintSaveOutcome(ConsoleReader& r, const SaveOutcome& saved) {
  if (saved.ok()) return true;
  r.printf("[Error] Not saved to disk (the data files keep their previous state): %s\n",
           saved.status().error().Message().c_str());
  return false;
}

std::optional<MotionOwner::Edit> BeginEdit(ConsoleReader& r, const char* what) {
  auto scan = r.scanWf.load();
  // Without a workflow an empty edit is returned, not nullopt, because callers take nullopt as a
  // refusal and stop.
  if (!scan) return MotionOwner::Edit();
  auto edit = scan->BeginLayoutEdit();
  if (!edit.ok()) {
    r.printf("[Error] %s: %s\n", what, edit.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(edit).value();
}

}  // namespace crane
