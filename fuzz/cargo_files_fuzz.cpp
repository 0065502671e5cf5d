// Feeds arbitrary bytes as the text of cargo.json, loading_plan.json and a
// truck result: each read must either fail cleanly or give a record that
// writes and reads back to itself, and the planner and the report tables must
// cope with whatever record a hand-edited file holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crane/planner/cargo.h"
#include "crane/planner/cargo_report.h"
#include "crane/planner/json_fields.h"
#include "crane/planner/plan.h"
#include "crane/planner/truck_result.h"
#include "libcommon/json_file.h"

namespace {

template <typename Record, typename ToJson, typename FromJson>
void roundTrip(const Record& rec, ToJson to_json, FromJson from_json) {
  const std::string text = common::DumpJson(to_json(rec), 2);
  auto again = crane::ParseJsonText(text);
  if (!again.ok()) __builtin_trap();
  auto back = from_json(*again);
  if (!back.ok()) __builtin_trap();
  // Doubles that are NaN cannot come from JSON, so equality is exact.
  if (!(*back == rec)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = crane::ParseJsonText(in);
  if (!j.ok()) return 0;

  if (auto cargo = crane::CargoPlanFromCraneJson(*j); cargo.ok()) {
    roundTrip(*cargo, crane::CargoPlanToCraneJson, crane::CargoPlanFromCraneJson);
    (void)crane::FormatCargoTable(&*cargo);
    (void)crane::FormatCargoChat(&*cargo);
    if (cargo->Cylinders.size() <= 80) {
      auto plan = crane::ComputeLoadingPlanWithOptions(&*cargo, 300, 200, {});
      if (plan.ok()) (void)crane::FormatLoadingPlanTable(&*plan);
    }
  }
  if (auto plan = crane::LoadingPlanFromCraneJson(*j); plan.ok()) {
    roundTrip(*plan, crane::LoadingPlanToCraneJson, crane::LoadingPlanFromCraneJson);
    (void)crane::FormatLoadingPlanTable(&*plan);
    (void)crane::SetStartStep(&*plan, 2);
  }
  if (auto truck = crane::TruckResultFromJson(*j); truck.ok()) {
    roundTrip(*truck, crane::TruckResultToJson, crane::TruckResultFromJson);
  }
  return 0;
}
