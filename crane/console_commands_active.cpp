/*
 * Lets console commands find the current plan, cargo and truck, and reach the hub and PLC link.
 * Lookups prefer a valid result held by the scan workflow and fall back to the saved files, giving
 * nullopt if neither is valid. Each shared pointer is loaded once into a local, which keeps the
 * object alive during the call.
 */
#include "crane/console_commands_active.h"

#include "crane/console_reader.h"
#include "crane/hub_manager.h"
#include "crane/modbus_client.h"
#include "crane/reference_store.h"
#include "crane/scan_workflow.h"

namespace crane {

std::optional<LoadingPlan> ActiveLoadingPlan(ConsoleReader& r) {
  if (auto scan = r.scanWf.load()) {
    if (auto p = scan->GetLastLoadingPlan(); p && p->Valid) return p;
  }
  if (auto p = LoadLoadingPlan(); p.ok() && p->Valid) return std::move(p).value();
  return std::nullopt;
}

std::optional<CargoPlan> ActiveCargoPlan(ConsoleReader& r) {
  if (auto scan = r.scanWf.load()) {
    if (auto c = scan->GetLastCargo(); c && c->Valid) return c;
  }
  if (auto c = LoadCargoPlan(); c.ok() && c->Valid) return std::move(c).value();
  return std::nullopt;
}

std::optional<TruckResult> FindTruck(ConsoleReader& r) {
  if (auto scan = r.scanWf.load()) {
    auto [truck, has] = scan->GetLastTruck();
    if (has && truck.Valid) return truck;
  }
  // The stored truck must be both present and marked valid.
  auto stored = LoadPersistedReferenceWithCargo();
  if (stored.ok() && stored->HasTruck && stored->Truck.Valid) return stored->Truck;
  return std::nullopt;
}

bool HubConnected(ConsoleReader& r) {
  auto hub = r.hub.load();
  return hub && hub->IsConnected();
}

void SendHub(ConsoleReader& r, const std::string& text) {
  // With no hub set, the text is dropped silently.
  if (auto hub = r.hub.load()) hub->SendRawOrChat(text);
}

bool PlcLinkUp(ConsoleReader& r) {
  auto mb = r.mb.load();
  return mb && mb->IsConnected();
}

}  // namespace crane
