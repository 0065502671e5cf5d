// console_commands_active.h: what the cargo, plan and truck commands share:
// the active cargo layout and loading plan (the scan workflow's, else the
// files'), the truck source, and the hub and PLC link tests.
// Console input task; each call reads its sources afresh.
#pragma once

#include <optional>
#include <string>

#include "crane/planner/cargo.h"
#include "crane/machine/motion_owner.h"
#include "crane/planner/truck_result.h"

namespace crane {

class ConsoleReader;

// The scan workflow's last plan when valid, else loading_plan.json when it
// reads and is valid.
std::optional<LoadingPlan> ActiveLoadingPlan(ConsoleReader& r);
// The scan workflow's last layout when valid, else cargo.json when valid.
std::optional<CargoPlan> ActiveCargoPlan(ConsoleReader& r);
// The scan workflow's last truck when valid, else reference.json's when valid.
std::optional<TruckResult> FindTruck(ConsoleReader& r);

// The hub manager exists and reports its link up.
bool HubConnected(ConsoleReader& r);
// SendRawOrChat through the hub manager, when there is one.
void SendHub(ConsoleReader& r, const std::string& text);
// The Modbus client exists and reports its link up.
bool PlcLinkUp(ConsoleReader& r);

// When a save of the command failed: "[Error] Not saved to disk (the data
// files keep their previous state): %v". Returns whether all saves succeeded.
bool PrintSaveOutcome(ConsoleReader& r, const SaveOutcome& saved);

// An edit of the layout or plan through the scan workflow (an empty one
// without it). While a load runs it is refused: "[Error] <what>: %v" is
// printed and nullopt returned, and the command changes nothing.
std::optional<MotionOwner::Edit> BeginEdit(ConsoleReader& r, const char* what);

}  // namespace crane
