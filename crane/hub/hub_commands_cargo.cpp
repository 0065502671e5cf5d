// hub_commands_cargo.cpp: the remote place, truck and plan actions. They keep
// the scan workflow's memory, cargo.json / loading_plan.json and vantor's view
// in step: a layout or plan made or cleared here goes to the hub before the
// reply.
#include <optional>
#include <string>
#include <vector>

#include "crane/planner/cargo.h"
#include "crane/planner/cargo_layout.h"
#include "crane/machine/cargo_settings.h"
#include "crane/hub/hub_commands.h"
#include "crane/hub/hub_words.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/planner/plan.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

using common::Quote;
using common::Sprintf;

namespace {

// 1114 and 1115 are read for the gaps when a layout is computed from typed dimensions. 1052 is
// written by setPlanAlignment as 1 for positive and 0 otherwise.
constexpr uint16_t kCenterGapReg = 1114;
constexpr uint16_t kFenceGapReg = 1115;
constexpr uint16_t kConveyorDirReg = 1052;

// A layout or plan that is in force but could not be written to disk: the
// files keep what they held before, and the sender is told after the reply.
void ackNotSaved(HubChannel& hub, const char* action, const SaveOutcome& saved) {
  if (saved.ok()) return;
  hub.SendChat(Sprintf("crane ack %s ERROR not saved: %s", action,
                       saved.status().error().Message().c_str()));
}

}  // namespace

// An empty optional means the refusal has already been answered, so callers only return. Without a
// scan workflow an empty Edit is handed out and the command goes ahead. The caller must keep the
// returned Edit in a named variable for as long as it changes things, since its lifetime spans the
// edit.
std::optional<MotionOwner::Edit> HubCommands::beginEdit(const std::string& prefix) {
  if (wiring_.scanWf == nullptr) return MotionOwner::Edit();
  auto edit = wiring_.scanWf->BeginLayoutEdit();
  if (!edit.ok()) {
    SendChat(prefix + " ERROR " + edit.error().Message());
    return std::nullopt;
  }
  return std::move(edit).value();
}

// ---- place ----

void HubCommands::cmdPlace(const std::vector<std::string>& w) {
  // A missing third word becomes "", which matches no sub-command and so reaches cmdPlaceCompute;
  // dimensions such as "crane place 1000 1200 20" get there the same way.
  const std::string w3 = w.size() >= 3 ? common::ToLowerAscii(w[2]) : "";
  if (w3 == "align") {
    if (w.size() < 4) {
      std::string word = GetLoadAlignment();
      int dir = GetInternalLoadDir();
      // Without a value the command only reports. When mb is set, the word and direction come from
      // its sync instead of the local settings.
      if (wiring_.mb) {
        ModbusClient::DirSync ds = wiring_.mb->SyncLoadDirFromPLC();
        word = ds.word;
        dir = ds.direction;
      }
      SendChat(Sprintf("crane ack place align OK alignment=%s dir=%d", word.c_str(), dir));
      return;
    }
    auto value = TryParseLoadDirection(w[3]);
    if (!value) {
      SendChat("crane ack place align ERROR invalid alignment " + Quote(w[3]));
      return;
    }
    SetLoadAlignment(*value);
    // The value written has two states, 1 for positive and 0 for the other side, so centre has no
    // counterpart and is kept locally only.
    if (*value != kAlignCenter && wiring_.mb) {
      (void)wiring_.mb->WritePLCLoadDir(*value == kAlignPositive ? 1 : 0);
    }
    SendChat(Sprintf("crane ack place align OK alignment=%s dir=%d", value->c_str(),
                     static_cast<int>(GetInternalLoadDir())));
    return;
  }
  if (w3 == "clear") {
    auto edit = beginEdit("crane ack place");
    if (!edit) return;
    // A default-constructed plan stands for "no layout". It replaces the one in memory and the one
    // on disk, so neither can bring the old layout back; the hub is told next, and a failed save
    // is reported after the reply.
    const CargoPlan empty;
    SaveOutcome saved;
    if (wiring_.scanWf != nullptr) saved.Add(wiring_.scanWf->SetLastCargo(empty));
    saved.Add(SaveCargoPlan(&empty));
    SendRawOrChat("vantor cargo clear");
    SendChat("crane ack place OK cleared");
    ackNotSaved(channel_, "place", saved);
    return;
  }
  if (w3 == "midgap" || w3 == "centergap") {
    if (w.size() < 4) {
      if (mbConnected()) {
        // The register value is shown beside the local setting and does not change it; a failed
        // read falls back to the shorter reply below.
        if (auto reg = wiring_.mb->ReadInt16(kCenterGapReg)) {
          SendChat(Sprintf("crane ack place centergap OK center_gap=%.1f plc_1114=%d",
                           GetLayer1CenterGap(), *reg));
          return;
        }
      }
      SendChat(Sprintf("crane ack place centergap OK center_gap=%.1f", GetLayer1CenterGap()));
      return;
    }
    auto gap = ParseLayer1CenterGap(w[3]);
    if (!gap) {
      SendChat("crane ack place centergap ERROR " + gap.error().Message());
      return;
    }
    SetLayer1CenterGap(*gap);
    // The reply reads the setting back, so it shows the value in force rather than the word typed.
    SendChat(Sprintf("crane ack place centergap OK center_gap=%.1f", GetLayer1CenterGap()));
    return;
  }
  if (w3 == "status") {
    std::optional<CargoPlan> cargo = ActiveCargoPlan(wiring_.scanWf);
    if (!cargo) {
      SendChat("crane ack place status valid=0");
      return;
    }
    SendChat(Sprintf("crane ack place status valid=1 count=%d layers=%d diam=%.1f height=%.1f",
                     static_cast<int>(cargo->Cylinders.size()), cargo->Layers, cargo->Diameter,
                     cargo->Height));
    return;
  }
  cmdPlaceCompute(w);
}

// The truck a layout is computed for: the scan's, else reference.json's.
std::optional<TruckResult> HubCommands::placementTruck() {
  std::optional<TruckResult> truck;
  if (wiring_.scanWf != nullptr) {
    auto [t, held] = wiring_.scanWf->GetLastTruck();
    // A held truck that is not valid counts as none, so the stored one gets its turn; the stored
    // one must pass the same kind of test.
    if (held && t.Valid) truck = t;
  }
  if (!truck) {
    auto stored = LoadPersistedReferenceWithCargo();
    if (stored && stored->HasTruck && stored->Truck.Valid) truck = stored->Truck;
  }
  return truck;
}

void HubCommands::clearFailedPlacement(const common::Error& error) {
  // A failed layout leaves no stale layout or plan anywhere.
  const CargoPlan emptyCargo;
  // A loading plan is computed from a layout, so once the layout is gone the plan must go with it,
  // in memory, on disk and at the hub.
  const LoadingPlan emptyPlan;
  SaveOutcome saved;
  if (wiring_.scanWf != nullptr) {
    saved.Add(wiring_.scanWf->SetLastCargo(emptyCargo));
    saved.Add(wiring_.scanWf->SetLastLoadingPlan(emptyPlan));
  }
  saved.Add(SaveCargoPlan(&emptyCargo));
  saved.Add(SaveLoadingPlan(&emptyPlan));
  SendRawOrChat("vantor cargo clear");
  SendRawOrChat("vantor plan clear");
  SendChat("crane ack place ERROR " + error.Message());
  ackNotSaved(channel_, "place", saved);
}

void HubCommands::cmdPlaceCompute(const std::vector<std::string>& w) {
  // Held to the end: no load starts on a layout that is being replaced.
  auto edit = beginEdit("crane ack place");
  if (!edit) return;
  // These are starting values from the local settings; PLC or typed values replace them below for
  // this computation only, and are not written back to the settings here.
  LoadAlignment alignment = GetLoadAlignment();
  double fenceGap = GetLoadMargin();
  double centerGap = GetLayer1CenterGap();
  bool alignGiven = false, gapGiven = false;
  double diameter = 0, height = 0;
  int64_t quantity = 0;

  std::optional<LoadAlignment> plcAlign;
  // A single extra word selects the PLC branch only if it reads as an alignment. "crane place
  // 1000" does not, so it goes to the typed branch and fails there for having fewer than five
  // words.
  if (w.size() == 3) plcAlign = TryParseLoadAlignment(w[2]);
  if (w.size() == 2 || plcAlign) {
    if (plcAlign) {
      alignment = *plcAlign;
      alignGiven = true;
    }
    if (!mbConnected()) {
      SendChat(
          "crane ack place ERROR usage: crane place [diameter height quantity] [gap] [align] | "
          "status | clear (modbus not connected)");
      return;
    }
    auto p = wiring_.mb->ReadPLCPlacePlanParams();
    if (!p) {
      SendChat("crane ack place ERROR " + p.error().Message());
      return;
    }
    // PLC dimensions must exceed 100, so a register at 100 is refused and 101 passes; typed
    // dimensions need only be above zero. The reply names the register behind each value.
    if (!(p->diameter > 100 && p->height > 100 && p->bag_quantity > 0)) {
      SendChat(
          Sprintf("crane ack place ERROR invalid PLC parameters: diam=%d(1110) height=%d(1111) "
                  "qty=%d(1230)",
                  p->diameter, p->height, p->bag_quantity));
      return;
    }
    diameter = p->diameter;
    height = p->height;
    quantity = p->bag_quantity;
    // A negative gap means "not given" and keeps the local setting, while 0 is a real gap and is
    // taken.
    if (p->fence_gap >= 0) fenceGap = p->fence_gap;
    if (p->layer1_center_gap >= 0) centerGap = p->layer1_center_gap;
  } else {
    if (w.size() < 5) {
      SendChat("crane ack place ERROR usage: crane place [diameter height quantity] [gap] [align]");
      return;
    }
    auto d = ParseDimension(w[2]);
    // Writing the test as "not greater than zero" also refuses NaN, which "less than or equal"
    // would let through.
    if (!d || !(*d > 0)) {
      SendChat("crane ack place ERROR invalid diameter " + Quote(w[2]));
      return;
    }
    auto h = ParseDimension(w[3]);
    if (!h || !(*h > 0)) {
      SendChat("crane ack place ERROR invalid height " + Quote(w[3]));
      return;
    }
    auto n = hubwords::ParseInteger(w[4]);
    if (!n || *n < 1) {
      SendChat("crane ack place ERROR invalid quantity " + Quote(w[4]));
      return;
    }
    diameter = *d;
    height = *h;
    quantity = *n;
    // Options after the quantity may come in either order. Each is tried as an alignment first and
    // as a fence gap second, and the last of each kind wins; a word that is neither ends the
    // command before anything is computed or stored.
    for (size_t i = 5; i < w.size(); i++) {
      if (auto a = TryParseLoadAlignment(w[i])) {
        alignment = *a;
        alignGiven = true;
      } else if (auto g = ParseFenceGap(w[i])) {
        fenceGap = *g;
        gapGiven = true;
      } else {
        SendChat("crane ack place ERROR invalid option " + Quote(w[i]));
        return;
      }
    }
    // A typed fence gap beats register 1115. The centre gap has no option word here, so register
    // 1114 replaces the local setting whenever it can be read and is not negative.
    if (mbConnected()) {
      if (!gapGiven) {
        if (auto r = wiring_.mb->ReadInt16(kFenceGapReg); r && *r >= 0) fenceGap = *r;
      }
      if (auto r = wiring_.mb->ReadInt16(kCenterGapReg); r && *r >= 0) centerGap = *r;
    }
  }
  // Runs after both branches, so an alignment given as a word is kept, and otherwise the synced
  // word replaces the local setting.
  if (!alignGiven && wiring_.mb) alignment = wiring_.mb->SyncLoadDirFromPLC().word;

  std::optional<TruckResult> truck = placementTruck();
  if (!truck) {
    SendChat("crane ack place ERROR no valid carriage scan result");
    return;
  }

  // On failure the previous layout is not kept: clearFailedPlacement wipes layout and plan and
  // sends the error reply itself, so this method just returns.
  auto plan = ComputeCargoPlacementWithOptions(*truck, quantity, diameter, height, alignment,
                                               fenceGap, centerGap, GetCargoSettings());
  if (!plan) {
    clearFailedPlacement(plan.error());
    return;
  }
  // With a scan workflow the save outcome comes from SetLastCargo; without one there is no memory
  // to update and cargo.json is written directly.
  SaveOutcome saved;
  if (wiring_.scanWf != nullptr) {
    saved.Add(wiring_.scanWf->SetLastCargo(*plan));
  } else {
    saved.Add(SaveCargoPlan(&*plan));
  }
  SendRawOrChat(FormatCargoChat(&*plan));
  SendChat(Sprintf("crane ack place OK count=%d layers=%d",
                   static_cast<int>(plan->Cylinders.size()), plan->Layers));
  ackNotSaved(channel_, "place", saved);
}

// ---- truck ----

void HubCommands::cmdTruck(const std::vector<std::string>& w) {
  // A missing or unknown word ends in the usage text at the bottom, so truck has no default
  // action.
  const std::string w3 = w.size() >= 3 ? common::ToLowerAscii(w[2]) : "";
  if (w3 == "drop") {
    if (wiring_.scanWf == nullptr) {
      SendChat("crane ack truck drop ERROR scan workflow not initialized");
      return;
    }
    auto edit = beginEdit("crane ack truck drop");
    if (!edit) return;
    // Two results come back from the drop: delta tells whether it happened, saved whether it
    // reached the disk. A drop that is in force but unsaved is answered OK first and followed by
    // the error.
    SaveOutcome saved;
    auto delta = wiring_.scanWf->DropTruckToGround(&saved);
    if (!delta) {
      SendChat("crane ack truck drop ERROR " + delta.error().Message());
      return;
    }
    SendRawOrChat("vantor drop");
    // The layout is read again after the drop, and it and its nested plan are sent after "vantor
    // drop", so the hub ends up with what the workflow now holds.
    if (auto cargo = wiring_.scanWf->GetLastCargo(); cargo && cargo->Valid) {
      SendRawOrChat(FormatCargoChat(&*cargo));
      if (cargo->LoadingPlan && cargo->LoadingPlan->Valid)
        SendRawOrChat(FormatPlanChat(&*cargo->LoadingPlan));
    }
    SendChat(Sprintf("crane ack truck drop OK delta=%.1f", *delta));
    ackNotSaved(channel_, "truck drop", saved);
    return;
  }
  if (w3 == "status") {
    if (wiring_.scanWf != nullptr) {
      // The scan workflow's truck is the only source here; unlike placementTruck, status does not
      // look at reference.json.
      auto [t, held] = wiring_.scanWf->GetLastTruck();
      if (held && t.Valid) {
        SendChat(Sprintf(
            "crane ack truck status valid=1 length=%.1f width=%.1f fence_h=%.1f floor_h=%.1f "
            "yaw=%.2f align=%s load_dir=%d",
            t.Length, t.Width, t.FenceHeight, t.FloorHeight, t.YawDeg, GetLoadAlignment().c_str(),
            static_cast<int>(GetInternalLoadDir())));
        return;
      }
    }
    SendChat("crane ack truck status valid=0");
    return;
  }
  SendChat("crane ack truck ERROR usage: crane truck <status|drop>");
}

// ---- plan ----

void HubCommands::setPlanAlignment(const std::string& value) {
  // The local setting changes first and does not depend on the register write, so an alignment can
  // be chosen while the PLC is offline.
  SetPlanAlignment(value);
  if (mbConnected()) {
    (void)wiring_.mb->WriteSingleRegister(kConveyorDirReg, value == kAlignPositive ? 1 : 0);
  }
}

void HubCommands::cmdPlanAlign(const std::vector<std::string>& w) {
  // A fourth word sets the alignment; without one the command only reports it.
  if (w.size() >= 4) {
    auto value = TryParseGrabOrientation(w[3]);
    if (!value) {
      SendChat("crane ack plan align ERROR invalid alignment " + Quote(w[3]));
      return;
    }
    setPlanAlignment(*value);
    SendChat("crane ack plan align OK alignment=" + *value);
    return;
  }
  if (mbConnected()) {
    ModbusClient::DirSync ds = wiring_.mb->SyncConveyorDirFromPLC();
    // dir is shown only when the sync really read the PLC; otherwise the reply carries the local
    // setting alone.
    if (ds.from_plc) {
      SendChat(
          Sprintf("crane ack plan align OK alignment=%s dir=%d", ds.word.c_str(), ds.direction));
      return;
    }
  }
  SendChat("crane ack plan align OK alignment=" + GetPlanAlignment());
}

void HubCommands::cmdPlanStatus() {
  std::optional<LoadingPlan> plan = ActiveLoadingPlan(wiring_.scanWf);
  if (!plan) {
    SendChat("crane ack plan status valid=0");
    return;
  }
  int done = 0;
  // Progress is counted from the steps' own flags, while completed in the reply is the plan's
  // separate flag.
  for (const auto& s : plan->Steps) done += s.Completed ? 1 : 0;
  SendChat(
      Sprintf("crane ack plan status valid=1 total_steps=%d completed_steps=%d completed=%s "
              "total_cylinders=%d layers=%d l1_steps=%d l2_steps=%d",
              plan->TotalSteps, done, common::FormatBool(plan->Completed), plan->TotalCylinders,
              plan->Layers, plan->Layer1Steps, plan->Layer2Steps));
}

void HubCommands::handlePlanCommand(const std::vector<std::string>& w) {
  // Words other than align, clear and status are parameters, so "crane plan" alone and "crane plan
  // 1200 30" both compute a plan.
  const std::string w3 = w.size() >= 3 ? common::ToLowerAscii(w[2]) : "";
  if (w3 == "align") {
    cmdPlanAlign(w);
    return;
  }
  if (w3 == "clear") {
    auto edit = beginEdit("crane ack plan");
    if (!edit) return;
    const LoadingPlan empty;
    // Same order as clearing a layout: memory, file, hub, reply, then any save failure. The edit
    // stays held throughout, so no load can start in between.
    SaveOutcome saved;
    if (wiring_.scanWf != nullptr) saved.Add(wiring_.scanWf->SetLastLoadingPlan(empty));
    saved.Add(SaveLoadingPlan(&empty));
    SendChat("vantor plan clear");
    SendChat("crane ack plan OK cleared");
    ackNotSaved(channel_, "plan", saved);
    return;
  }
  if (w3 == "status") {
    cmdPlanStatus();
    return;
  }

  // Compute. Each word takes effect at once, so a later bad word leaves the
  // earlier settings changed. Refused first while a load runs.
  auto edit = beginEdit("crane ack plan");
  if (!edit) return;
  bool alignGiven = false, ropeGiven = false, settleGiven = false;
  // Counts the positional words. Direction words may stand anywhere and are not counted: in "crane
  // plan positive 1200 30", 1200 is the first and sets the rope length, 30 the second and sets the
  // settle; one more number would be refused.
  int others = 0;
  for (size_t i = 2; i < w.size(); i++) {
    const std::string word = common::ToLowerAscii(w[i]);
    if (word == "negative" || word == "positive" || word == kAlignNegative ||
        word == kAlignPositive) {
      setPlanAlignment(TryParseGrabOrientation(word).value_or(kAlignNegative));
      alignGiven = true;
      continue;
    }
    others++;
    if (others == 1) {
      auto rope = ParseDimension(word);
      // Zero is an accepted rope length here; only unreadable and negative words are refused.
      if (!rope || *rope < 0) {
        SendChat("crane ack plan ERROR invalid rope length " + Quote(w[i]));
        return;
      }
      SetRopeLength(*rope);
      ropeGiven = true;
    } else if (others == 2) {
      auto settle = ParseSettle(word);
      if (!settle) {
        SendChat("crane ack plan ERROR " + settle.error().Message());
        return;
      }
      SetLayer2Settle(*settle);
      settleGiven = true;
    } else {
      SendChat("crane ack plan ERROR too many parameters " + Quote(w[i]));
      return;
    }
  }
  // The PLC fills in only what was not typed. One read returns both rope length and settle, so it
  // is skipped when both were given, and a negative value leaves the local setting as it is.
  if (mbConnected()) {
    if (!alignGiven) (void)wiring_.mb->SyncConveyorDirFromPLC();
    if (!ropeGiven || !settleGiven) {
      if (auto p = wiring_.mb->ReadPLCPlanParams()) {
        if (!ropeGiven && p->rope_length >= 0) SetRopeLength(p->rope_length);
        if (!settleGiven && p->layer2_settle >= 0) SetLayer2Settle(p->layer2_settle);
      }
    }
  }

  std::optional<CargoPlan> cargo = ActiveCargoPlan(wiring_.scanWf);
  if (!cargo) {
    SendChat("crane ack plan ERROR no active cargo placement plan");
    return;
  }
  // Must come after the typed words and PLC values have gone through the setters, because the
  // settings fetched here are passed to the computation.
  auto plan = ComputeLoadingPlan(&*cargo, GetCargoSettings());
  if (!plan) {
    SendChat("crane ack plan ERROR " + plan.error().Message());
    return;
  }
  SaveOutcome saved;
  if (wiring_.scanWf != nullptr) {
    saved.Add(wiring_.scanWf->SetLastLoadingPlan(*plan));
  } else {
    saved.Add(SaveLoadingPlan(&*plan));
  }
  // cargo is a local copy, so the plan is attached to it before saving; cargo.json then holds the
  // layout together with the plan made for it.
  cargo->LoadingPlan = *plan;
  saved.Add(SaveCargoPlan(&*cargo));
  if (wiring_.scanWf != nullptr) {
    // The step register is reset only while no scan runs, so a running scan's step is not
    // overwritten. Without a scan workflow the scan trigger is set to 0 directly instead.
    if (!wiring_.scanWf->IsRunning()) wiring_.scanWf->updateStepReg(0);
  } else if (mbConnected()) {
    (void)wiring_.mb->WriteScanTrigger(0);
  }
  // The hub gets the plan and then the layout that carries it, both before the reply, so a sender
  // who sees OK can rely on them having been handed over first.
  SendChat(FormatPlanChat(&*plan));
  SendChat(FormatCargoChat(&*cargo));
  SendChat(Sprintf(
      "crane ack plan OK total_steps=%d total_cylinders=%d layers=%d l1_steps=%d l2_steps=%d "
      "alignment=%s",
      plan->TotalSteps, plan->TotalCylinders, plan->Layers, plan->Layer1Steps, plan->Layer2Steps,
      plan->Alignment.c_str()));
  ackNotSaved(channel_, "plan", saved);
}

}  // namespace crane
