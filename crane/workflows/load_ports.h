// load_ports.h: what the grab manager and the load workflow use of the hub
// manager and the scan workflow, as plain function slots. Start-up fills them
// from the real objects (HubPortFor in hub_ports.cpp, ScanPortFor in
// load_wiring.cpp); tests
// fill them with recorders. An absent port means "no such neighbour".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crane/planner/cargo.h"
#include "crane/workflows/console_print.h"
#include "crane/planner/truck_result.h"
#include "libcommon/error.h"

namespace crane {

class ScanWorkflow;

struct LoadHubPort {
  std::function<bool()> IsConnected;                      // hub link up
  std::function<void(const std::string&)> SendChat;       // text as a chat line
  std::function<void(const std::string&)> SendRawOrChat;  // payload texts
  std::function<void(const std::string&)> SetHookShape;   // "line" / "square"
};

struct LoadScanPort {
  // A deep copy of the last loading plan when one is held and valid.
  std::function<std::optional<LoadingPlan>()> GetLastLoadingPlan;
  // Stores a copy; also updates the cargo plan, cargo.json and loading_plan.json.
  std::function<void(const LoadingPlan&)> SetLastLoadingPlan;
  // A copy of the last cargo layout when one is held and valid.
  std::function<std::optional<CargoPlan>()> GetLastCargo;
  std::function<common::Status(const CargoPlan&)> SetLastCargo;
  // The last truck result when the workflow's flag is set (validity not tested).
  std::function<std::optional<TruckResult>()> GetLastTruck;
  // Writes the scan step register (the workflow's updateStepReg).
  std::function<void(int16_t)> UpdateStepReg;
};

// The truck stored in reference.json when "has_truck" is set.
using ReferenceTruckFn = std::function<std::optional<TruckResult>()>;

// Whether the port is there and its link is up; a failing slot counts as down.
bool HubLinked(const std::optional<LoadHubPort>& port);
// Sends a chat text while the link is up. Hub texts are best effort: a failing
// slot never ends a grab or a load.
void SendChatIfLinked(const std::optional<LoadHubPort>& port, const std::string& text);
// Formats the text and hands it to the console print (if any); a failing
// console never ends a grab or a load either.
void PrintFormatted(const PrintFn& print, const char* fmt, va_list ap);

// The port over the real scan workflow (null pointer: no port).
std::optional<LoadScanPort> ScanPortFor(ScanWorkflow* scan);
// Reads reference.json through the reference store.
ReferenceTruckFn ReferenceTruckFromFile();

}  // namespace crane
