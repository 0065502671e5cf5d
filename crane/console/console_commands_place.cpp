// The console's "place" and "truck" commands.
#include "crane/console/console_commands_place.h"

#include <climits>
#include <optional>

#include "crane/planner/cargo_layout.h"
#include "crane/planner/cargo_report.h"
#include "crane/machine/cargo_settings.h"
#include "crane/console/console_commands_active.h"
#include "crane/machine/command_words.h"
#include "crane/console/console_reader.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/gofmt.h"

namespace crane {

namespace {

using Words = std::vector<std::string>;

// An exclusive limit: a diameter or height of 100 mm is refused and 100.1 mm passes. It applies to
// typed and to PLC values alike.
constexpr double kMinBagMm = 100.0;
constexpr double kDefaultFenceGapMm = 50.0;
constexpr double kDefaultCenterGapMm = 100.0;
// The load direction register named in the offline texts.
constexpr int kLoadDirRegText = 1116;
constexpr char kPlaceRefused[] = "Cylinder placement not changed";

std::string Msg(const common::Error& e) {
  return e.Message();
}

// The bed assumed when no truck was scanned or stored.
TruckResult StandardWagon() {
  // Lengths are in millimetres: 12000 is the 12.0 m named in placementRun's notice. Fields not set
  // here, the crane center and yaw among them, keep the defaults of TruckResult.
  TruckResult t;
  t.Valid = true;
  t.Length = 12000;
  t.Width = 2400;
  t.FenceHeight = 1500;
  t.Depth = 1500;
  t.FloorHeight = 1200;
  t.FloorY = -1400;
  return t;
}

// A PLC register read while the link is up; nullopt when down or failed.
std::optional<int16_t> ReadPlc(ConsoleReader& r, uint16_t reg) {
  // The client is loaded once, so the link test and the read use the same object. A link that is
  // down and a failed read look alike to the caller, which then falls back to the configured
  // value.
  auto mb = r.mb.load();
  if (!mb || !mb->IsConnected()) return std::nullopt;
  auto v = mb->ReadInt16(reg);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Empties the workflow's copies, both files and, with the hub up, the vantor scene. The files are
// written even when the workflow took the empty plans, since the active layout and plan lookups
// fall back to them. Printing the save result is left to the caller, so its own message can come
// first.
SaveOutcome clearPlansEverywhere(ConsoleReader& r) {
  CargoPlan emptyCargo;
  LoadingPlan emptyPlan;
  SaveOutcome saved;
  if (auto scan = r.scanWf.load()) {
    saved.Add(scan->SetLastCargo(emptyCargo));
    saved.Add(scan->SetLastLoadingPlan(emptyPlan));
  }
  saved.Add(SaveCargoPlan(&emptyCargo));
  saved.Add(SaveLoadingPlan(&emptyPlan));
  if (HubConnected(r)) {
    SendHub(r, "vantor cargo clear");
    SendHub(r, "vantor plan clear");
  }
  return saved;
}

// With no value the command shows the setting and, when it can be read, the register beside it;
// the register is not copied into the setting.
void placeGap(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    if (auto v = ReadPlc(r, plc::kFenceGap)) {
      r.printf(
          "[Config] Wagon placement fence gap: %.1f mm (PLC reg 1115: %d mm, default: %.1f mm / "
          "第一个抓放距离围栏)\n",
          GetLoadMargin(), *v, kDefaultFenceGapMm);
    } else {
      r.printf(
          "[Config] Wagon placement fence gap: %.1f mm (configured via crane.json, default: %.1f "
          "mm / 第一个抓放距离围栏)\n",
          GetLoadMargin(), kDefaultFenceGapMm);
    }
    return;
  }
  auto v = ParseFenceGap(args[2]);
  if (!v.ok()) {
    r.println(
        "[Error] Invalid gap format. Usage: place gap <distance> (e.g. 50mm, 0.05m, 500 = 50mm in "
        "0.1mm units)");
    return;
  }
  // Changes the setting alone and leaves the current layout as it is. The next "place" starts from
  // this gap, but a gap typed there or a non-negative register 1115 takes its place.
  SetLoadMargin(*v);
  r.printf("[Config] Wagon placement fence gap set to: %.1f mm\n", *v);
}

void placeCenterGap(ConsoleReader& r, const Words& args) {
  if (args.size() < 3) {
    if (auto v = ReadPlc(r, plc::kLayer1CenterGap)) {
      r.printf(
          "[Config] Wagon Layer-1 center gap (底层中缝): %.1f mm (PLC reg 1114: %d mm, default: "
          "%.1f mm / 第一层两列中间留出距离)\n",
          GetLayer1CenterGap(), *v, kDefaultCenterGapMm);
    } else {
      r.printf(
          "[Config] Wagon Layer-1 center gap (底层中缝): %.1f mm (configured via crane.json, "
          "default: %.1f mm / 第一层两列中间留出距离)\n",
          GetLayer1CenterGap(), kDefaultCenterGapMm);
    }
    return;
  }
  auto v = ParseLayer1CenterGap(args[2]);
  if (!v.ok()) {
    r.println(
        "[Error] Invalid center gap format. Usage: place centergap <distance> (e.g. 100mm, 0.1m, "
        "1000 = 100mm in 0.1mm units)");
    return;
  }
  // The "place" command has no word for this gap, so a non-negative register 1114 read during a
  // placement run overrides the value set here. It counts when that register cannot be read or is
  // negative.
  SetLayer1CenterGap(*v);
  r.printf("[Config] Wagon Layer-1 center gap (底层中缝) set to: %.1f mm\n", *v);
}

void placeAlign(ConsoleReader& r, const Words& args) {
  auto mb = r.mb.load();
  if (args.size() < 3) {
    if (mb) {
      // The link is not tested first: from_plc in the result tells whether the direction came from
      // the register, and if not, the cached one is shown below.
      auto d = mb->SyncLoadDirFromPLC();
      if (d.from_plc) {
        r.printf(
            "[Config] Wagon bag loading direction: %s (PLC reg %d: %d -> 0=靠负方向, 1=靠正方向, "
            "default: 0/靠负方向)\n",
            d.word.c_str(), mb->GetLoadDirReg(), d.direction);
        return;
      }
    }
    r.printf(
        "[Config] Wagon bag loading direction: %s (cached load_dir=%d -> 0=靠负方向, 1=靠正方向; "
        "PLC reg %d offline, default: 0/靠负方向)\n",
        GetLoadAlignment().c_str(), GetInternalLoadDir(), kLoadDirRegText);
    return;
  }
  auto word = TryParseLoadDirection(args[2]);
  if (!word) {
    r.println(
        "[Error] Invalid alignment. Usage: place align <negative|positive|center|0|1> "
        "(0=靠负方向, 1=靠正方向)");
    return;
  }
  SetLoadAlignment(*word);
  const int dir = *word == kAlignPositive ? 1 : 0;
  // Center has no register value of its own, as the texts for the register name just the two
  // directions, so it is kept in the local setting and not written. The result of the write is not
  // used; the message below depends on the link state alone.
  if (*word != kAlignCenter && mb) (void)mb->WritePLCLoadDir(static_cast<int16_t>(dir));
  if (mb && mb->IsConnected()) {
    r.printf(
        "[Config] Wagon bag loading direction set to: %s (PLC reg %d: %d -> 0=靠负方向, "
        "1=靠正方向)\n",
        word->c_str(), mb->GetLoadDirReg(), dir);
  } else {
    r.printf(
        "[Config] Wagon bag loading direction set to: %s (cached load_dir=%d -> 0=靠负方向, "
        "1=靠正方向; PLC reg %d offline)\n",
        word->c_str(), GetInternalLoadDir(), kLoadDirRegText);
  }
}

void placeSend(ConsoleReader& r) {
  auto cargo = ActiveCargoPlan(r);
  if (!cargo) {
    r.println(
        "[Error] No active cylinder placement plan to send. Run 'place [diameter height "
        "quantity]' first.");
    return;
  }
  if (!HubConnected(r)) {
    r.println("[Hub] Warning: corvex is not currently connected");
    return;
  }
  SendHub(r, FormatCargoChat(&*cargo));
  // A layout may be stored with or without a plan. Without a valid one the scene is told to clear,
  // so that grabs of an earlier plan do not stay over this layout.
  if (cargo->LoadingPlan && cargo->LoadingPlan->Valid) {
    SendHub(r, FormatPlanChat(&*cargo->LoadingPlan));
  } else {
    SendHub(r, "vantor plan clear");
  }
  r.printf("[Hub] Re-sent cylinder placement plan to vantor (%d cylinders)\n", cargo->Count);
}

void placeClear(ConsoleReader& r) {
  const SaveOutcome saved = clearPlansEverywhere(r);
  r.println("[OK] Cylinder placement and loading plan cleared");
  PrintSaveOutcome(r, saved);
}

void placeStatus(ConsoleReader& r) {
  if (auto cargo = ActiveCargoPlan(r)) {
    r.print(FormatCargoTable(&*cargo));
  } else {
    r.println(
        "[Place] No active cylinder placement plan. Use 'place [diameter height quantity]' to "
        "calculate.");
  }
}

// Inputs of one placement run. placementRun seeds the alignment and gaps from the settings, then
// PLC or typed values replace them; diameter, height and quantity have no fallback and must be
// supplied. alignExplicit keeps a typed alignment from being replaced by the direction register.
struct Placement {
  double diameter = 0, height = 0;
  int64_t quantity = 0;
  std::string alignment;
  bool alignExplicit = false;
  double fenceGap = 0, centerGap = 0;
};

// Fills the placement from one combined register read. p is written after the checks have passed,
// and false means that the reason has been printed and the run must stop.
bool readPlcParameters(ConsoleReader& r, Placement& p) {
  auto mb = r.mb.load();
  if (!mb || !mb->IsConnected()) {
    r.println(
        "[Error] Missing parameters for cylinder placement (Modbus not connected to read PLC "
        "registers 1110, 1111, 1114, 1115, 1230).");
    printPlaceUsage(r);
    return false;
  }
  auto v = mb->ReadPLCPlacePlanParams();
  if (!v.ok()) {
    r.printf(
        "[Error] Failed to read placement parameters from PLC registers (1110, 1111, 1114, 1115, "
        "1230): %s\n",
        Msg(v.error()).c_str());
    return false;
  }
  // Printed before the range checks, so the operator sees all five readings even when one is
  // refused.
  r.printf(
      "[PLC] Read placement parameters from PLC: Diameter=%d mm (1110), Height=%d mm (1111), "
      "Quantity=%d (1230), L1CenterGap=%d mm (1114), FenceGap=%d mm (1115)\n",
      v->diameter, v->height, v->bag_quantity, v->layer1_center_gap, v->fence_gap);
  if (v->diameter <= kMinBagMm) {
    r.printf(
        "[Error] PLC register 1110 (袋子直径) = %d mm is too small: must be greater than %.0f mm\n",
        v->diameter, kMinBagMm);
    return false;
  }
  if (v->height <= kMinBagMm) {
    r.printf(
        "[Error] PLC register 1111 (袋子高度) = %d mm is too small: must be greater than %.0f mm\n",
        v->height, kMinBagMm);
    return false;
  }
  if (v->bag_quantity < 1) {
    r.printf("[Error] PLC register 1230 (装袋数量) = %d is invalid: must be positive integer\n",
             v->bag_quantity);
    return false;
  }
  p.diameter = v->diameter;
  p.height = v->height;
  p.quantity = v->bag_quantity;
  // A negative gap register keeps the configured value seeded by placementRun, while 0 is a real
  // gap: with a setting of 50 mm, a reading of -1 gives 50 mm and a reading of 0 gives 0 mm.
  if (v->fence_gap >= 0) p.fenceGap = v->fence_gap;
  if (v->layer1_center_gap >= 0) p.centerGap = v->layer1_center_gap;
  return true;
}

bool readDimension(ConsoleReader& r, const std::string& word, const char* what, double& out) {
  auto v = ParseDimension(word);
  if (!v.ok()) {
    r.printf("[Error] Invalid cylinder %s %s: %s\n", what, common::Quote(word).c_str(),
             Msg(v.error()).c_str());
    return false;
  }
  // The limit is applied after conversion to millimetres: by the usage's unit rule a bare 1000 is
  // 100 mm and is refused, while 1200mm and 12000 are the same length.
  if (*v <= kMinBagMm) {
    r.printf("[Error] Cylinder %s %s = %.1f mm is too small: must be greater than %.0f mm\n", what,
             common::Quote(word).c_str(), *v, kMinBagMm);
    return false;
  }
  out = *v;
  return true;
}

// Needs at least four words, which placementRun ensures by requiring three parameters; indexes 1
// to 3 are read without a test.
bool readTypedParameters(ConsoleReader& r, const Words& args, Placement& p) {
  if (!readDimension(r, args[1], "diameter", p.diameter)) return false;
  if (!readDimension(r, args[2], "height", p.height)) return false;
  auto q = ParseDecimalInt(args[3], 1, INT32_MAX);
  if (!q) {
    r.printf("[Error] Invalid cylinder quantity %s: must be positive integer\n",
             common::Quote(args[3]).c_str());
    return false;
  }
  p.quantity = *q;
  bool gapExplicit = false;
  // The words after the quantity may come in any order, and a repeated kind overrides the earlier
  // one. Alignment is tried first, so a word that both parsers accept counts as alignment. "6 80mm
  // positive" gives quantity 6, an 80 mm gap and positive alignment.
  for (size_t i = 4; i < args.size(); ++i) {
    if (auto a = TryParseLoadAlignment(args[i])) {
      p.alignment = *a;
      p.alignExplicit = true;
    } else if (auto g = ParseFenceGap(args[i]); g.ok()) {
      p.fenceGap = *g;
      gapExplicit = true;
    } else {
      r.printf(
          "[Error] Invalid parameter %s: expected fence gap (m / mm / unitless 0.1mm) or align "
          "(negative|positive|center)\n",
          common::Quote(args[i]).c_str());
      return false;
    }
  }
  // The gap is chosen by priority: a typed word, then register 1115 when it can be read and is not
  // negative, then the configured setting already in p.
  if (!gapExplicit) {
    if (auto v = ReadPlc(r, plc::kFenceGap); v && *v >= 0) {
      r.printf("[PLC] Using fence gap from PLC reg 1115: %d mm\n", *v);
      p.fenceGap = *v;
    }
  }
  if (auto v = ReadPlc(r, plc::kLayer1CenterGap); v && *v >= 0) {
    r.printf("[PLC] Using Layer-1 center gap (底层中缝) from PLC reg 1114: %d mm\n", *v);
    p.centerGap = *v;
  }
  return true;
}

// Gathers the inputs, picks the truck, computes the layout, then saves, sends and prints it. A
// return before the computation leaves the stored layout untouched; a failed computation clears
// it.
void placementRun(ConsoleReader& r, const Words& args) {
  Placement p;
  p.alignment = GetLoadAlignment();
  p.fenceGap = GetLoadMargin();
  p.centerGap = GetLayer1CenterGap();
  // args must hold the command word; with an empty list the unsigned subtraction would wrap.
  const size_t params = args.size() - 1;
  std::optional<LoadAlignment> onlyAlign;
  if (params == 1) onlyAlign = TryParseLoadAlignment(args[1]);
  // "place" and "place positive" take the sizes from the PLC. "place 1200mm" has one parameter
  // that is not an alignment and, like two parameters, ends in the usage error. Three or more are
  // read as typed sizes.
  if (params == 0 || onlyAlign) {
    if (onlyAlign) {
      p.alignment = *onlyAlign;
      p.alignExplicit = true;
    }
    if (!readPlcParameters(r, p)) return;
  } else if (params >= 3) {
    if (!readTypedParameters(r, args, p)) return;
  } else {
    r.println("[Error] Missing parameters for cylinder placement.");
    printPlaceUsage(r);
    return;
  }

  auto mb = r.mb.load();
  if (!p.alignExplicit && mb) {
    auto d = mb->SyncLoadDirFromPLC();
    // The word is taken even when the register gave nothing; just the message depends on from_plc.
    // Without a client the seeded setting stays.
    p.alignment = d.word;
    if (d.from_plc)
      r.printf("[PLC] Read bag loading direction from PLC reg %d: %d (%s)\n", mb->GetLoadDirReg(),
               d.direction, d.word.c_str());
  }

  TruckResult truck;
  if (auto found = FindTruck(r)) {
    truck = *found;
    r.printf(
        "[Place] Using detected carriage: Size=(L: %.1f mm, W: %.1f mm), Fence=%.1f mm, "
        "Yaw=%.2f°, Center=(%.1f, %.1f, %.1f mm)\n",
        truck.Length, truck.Width, truck.FenceHeight, truck.YawDeg, truck.CraneX, truck.CraneY,
        truck.CraneZ);
  } else {
    r.println(
        "[Place] Notice: No scanned truck carriage found. Using standard freight wagon (L: 12.0m, "
        "W: 2.4m, Fence: 1.5m). Run 'scan' to calibrate real wagon.");
    truck = StandardWagon();
  }

  auto computed = ComputeCargoPlacementWithOptions(truck, p.quantity, p.diameter, p.height,
                                                   p.alignment, p.fenceGap, p.centerGap,
                                                   GetCargoSettings());
  if (!computed.ok()) {
    // The old layout does not survive a failed computation: it was made for other inputs, and
    // leaving it would let a later "plan" work on cylinders the operator has tried to replace.
    const SaveOutcome saved = clearPlansEverywhere(r);
    r.printf("[Error] Cylinder placement calculation failed: %s\n", Msg(computed.error()).c_str());
    PrintSaveOutcome(r, saved);
    return;
  }
  CargoPlan plan = std::move(computed).value();
  LoadingPlan emptyPlan;
  SaveOutcome saved;
  // The plan's grabs refer to the cylinders of the previous layout, so the plan file is emptied
  // with the new layout and "plan" has to be run again.
  saved.Add(SaveLoadingPlan(&emptyPlan));
  if (auto scan = r.scanWf.load()) {
    saved.Add(scan->SetLastCargo(plan));
  } else {
    saved.Add(SaveCargoPlan(&plan));
  }
  const bool ok = PrintSaveOutcome(r, saved);
  if (HubConnected(r)) {
    SendHub(r, FormatCargoChat(&plan));
    SendHub(r, "vantor plan clear");
    r.printf("[Hub] Dispatched cylinder placement simulation to vantor (%d cylinders, %d layers)\n",
             plan.Count, plan.Layers);
  } else if (ok) {
    r.println(
        "[Hub] Notice: corvex not connected; cylinder placement saved to disk (will show once "
        "connected)");
  } else {
    r.println(
        "[Hub] Notice: corvex not connected; cylinder placement kept in memory only (will show "
        "once connected)");
  }
  r.print(FormatCargoTable(&plan));
}

void printCorners(ConsoleReader& r, const std::array<TruckPoint3D, 4>& corners) {
  for (size_t i = 0; i < corners.size(); ++i)
    r.printf("  [%d] X: %8.1f, Y: %8.1f, Z: %8.1f mm\n", static_cast<int>(i + 1), corners[i].X,
             corners[i].Y, corners[i].Z);
}

}  // namespace

void printPlaceUsage(ConsoleReader& r) {
  // Adjacent literals join into one entry and a comma ends it, so an entry spans several source
  // lines; a dropped comma would run two usage lines together.
  static const char* const kLines[] = {
      "[Usage] Cylinder placement commands:",
      "  place [align]                                        : Calculate cylinder placement "
      "using PLC registers (1110=diam, 1111=height, 1230=qty, 1114=centergap, 1115=gap)",
      "  place <diameter> <height> <quantity> [gap] [align]   : Calculate cylinder placement "
      "inside wagon and send to vantor",
      "                                                         layers: automatic (1 layer if it "
      "fits, otherwise 2 layers)",
      "                                                         units: 'm', 'mm', or unitless = "
      "0.1mm (e.g. 12000 = 1200mm)",
      "                                                         diameter/height: must be > 100mm "
      "(or read from PLC reg 1110/1111 if omitted)",
      "                                                         quantity: positive integer (or "
      "read from PLC reg 1230 if omitted)",
      "                                                         gap: distance from first placed "
      "cylinder to fence (read from PLC reg 1115 if omitted)",
      "                                                         align: negative (default, "
      "靠x负方向) | positive (靠x正方向) | center (居中)",
      "                                                         e.g. place                      "
      "(read D:1110, H:1111, N:1230, cgap:1114, gap:1115, dir:1116 from PLC)",
      "                                                         e.g. place 1200mm 1500mm 6      "
      "(D: 1200mm, H: 1500mm, N: 6, cgap:1114, gap:1115)",
      "                                                         e.g. place 12000 15000 6        "
      "(same as above, unitless = 0.1mm)",
      "                                                         e.g. place 1200mm 1500mm 6 80mm "
      "(gap: 80mm from fence)",
      "                                                         e.g. place 1.2m 1.5m 8          "
      "(D: 1.2m, H: 1.5m, N: 8)",
      "                                                         e.g. place 1.2m 1.5m 6 80mm "
      "positive (gap 80mm, bias towards positive X)",
      "  place align [negative|positive|center|0|1]           : View or set wagon bag loading "
      "direction (PLC reg 1116, INT16: 0=靠负方向, 1=靠正方向)",
      "  place gap [distance]                                 : View or set default fence gap of "
      "first placed cylinder (PLC reg 1115, e.g. place gap 80mm)",
      "  place centergap [distance]                           : View or set default Layer-1 center "
      "gap / 底层中缝 (PLC reg 1114, default 100mm, e.g. place centergap 100mm)",
      "  place status                                         : View current cylinder placement "
      "table and coordinates",
      "  place send                                           : Re-send cylinder placement to "
      "vantor",
      "  place clear                                          : Clear active cylinder placement "
      "and loading plan",
  };
  for (const char* line : kLines) r.println(line);
}

// An edit is opened for the forms that replace or clear the layout. The gap and alignment forms
// store settings without recomputing, so they stay available while a load runs, as do status and
// send.
void handlePlaceCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  const std::string sub = ToLowerAscii(WordAt(args, 1));
  if (sub == "help") {
    printPlaceUsage(r);
  } else if (sub == "gap") {
    placeGap(r, args);
  } else if (sub == "centergap" || sub == "midgap") {
    placeCenterGap(r, args);
  } else if (sub == "align") {
    placeAlign(r, args);
  } else if (sub == "send") {
    placeSend(r);
  } else if (sub == "clear") {
    if (auto edit = BeginEdit(r, kPlaceRefused)) placeClear(r);
  } else if (sub == "status") {
    placeStatus(r);
  } else if (auto edit = BeginEdit(r, kPlaceRefused)) {
    // Held to the end: no load starts on a layout that is being replaced.
    placementRun(r, args);
  }
}

void handleTruckCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  const std::string sub = ToLowerAscii(WordAt(args, 1));
  if (args.size() < 2 || sub == "help") {
    r.println("[Usage] truck commands:");
    r.println("  truck status : View last detected carriage coordinates and corners");
    r.println(
        "  truck drop   : Lower carriage mathematical coordinates to ground level (translates "
        "carriage floor to ground)");
  } else if (sub == "status") {
    printTruckStatus(r);
  } else if (sub == "drop") {
    handleDropCommand(r);
  } else {
    r.printf("[Error] Unknown truck subcommand: %s (type 'truck help' for usage)\n",
             common::Quote(args[1]).c_str());
  }
}

// Shows the truck a placement run would use, since both ask FindTruck. With none found it stops
// here, where placementRun would go on with the standard wagon.
void printTruckStatus(ConsoleReader& r) {
  auto found = FindTruck(r);
  if (!found) {
    r.println("[Truck] No carriage result stored yet. Run 'scan' to detect carriage.");
    return;
  }
  const TruckResult& t = *found;
  std::string note;
  if (auto mb = r.mb.load()) {
    // The register is named when a client exists, whether or not its link is up. The value is the
    // cached direction in both branches, as nothing is read from the PLC here.
    note = common::Sprintf("PLC reg %d=%d", mb->GetLoadDirReg(), GetInternalLoadDir());
  } else {
    note = common::Sprintf("internal var load_dir=%d", GetInternalLoadDir());
  }
  r.printf(
      "[Truck] Valid: %s, Length: %.1f mm, Width: %.1f mm, FenceH: %.1f mm, FloorH: %.1f mm, Yaw: "
      "%.2f deg (LoadAlign: %s, %s)\n",
      common::FormatBool(t.Valid), t.Length, t.Width, t.FenceHeight, t.FloorHeight, t.YawDeg,
      GetLoadAlignment().c_str(), note.c_str());
  r.printf("[Truck] Crane Center: (X: %.1f, Y: %.1f, Z: %.1f mm), Raw: (%d, %d, %d)\n", t.CraneX,
           t.CraneY, t.CraneZ, t.CraneXRaw, t.CraneYRaw, t.CraneZRaw);
  r.printf("[Truck] Vantor Center: (X: %.1f, Y: %.1f, Z: %.1f mm)\n", t.CenterX, t.CenterY,
           t.CenterZ);
  r.printf("[Truck] Floor 4 Corners (Crane mm):\n");
  printCorners(r, t.CornersBottomCrane);
  r.printf("[Truck] Rail Top 4 Corners (Crane mm):\n");
  printCorners(r, t.CornersTopCrane);
}

void handleDropCommand(ConsoleReader& r) {
  auto scan = r.scanWf.load();
  // Tested before BeginEdit, which gives an empty edit and not a refusal when there is no
  // workflow, while the drop cannot be done without one.
  if (!scan) {
    r.println("[Error] Scan workflow manager not initialized");
    return;
  }
  auto edit = BeginEdit(r, "Carriage not lowered");
  if (!edit) return;
  SaveOutcome saved;
  // Two results come back: the distance or the reason nothing was lowered, and, through saved,
  // whether the changed data reached the disk. A lowered truck with a failed save goes on and
  // reports the save at the end.
  auto dropped = scan->DropTruckToGround(&saved);
  if (!dropped.ok()) {
    r.printf("[Notice] %s\n", Msg(dropped.error()).c_str());
    return;
  }
  const double drop = *dropped;
  const TruckResult t = scan->GetLastTruck().first;
  r.println("[OK] Carriage successfully lowered to ground:");
  r.printf("  Lowered Distance : %.1f mm (%.3f m)\n", drop, drop / 1000.0);
  r.printf(
      "  Carriage Floor   : Crane Z: %.1f mm (raw %d), Vantor Y: %.1f mm (Floor Height: %.1f mm)\n",
      t.CraneZ, t.CraneZRaw, t.FloorY, t.FloorHeight);
  // The fence top in crane Z is the floor plus the fence: a floor at 100 mm with a 1500 mm fence
  // prints 1600.0 mm.
  r.printf("  Fence Top        : Crane Z: %.1f mm, Vantor Y: %.1f mm (Fence Height: %.1f mm)\n",
           t.CraneZ + t.FenceHeight, t.RailTopY, t.FenceHeight);
  auto cargo = scan->GetLastCargo();
  const bool hasCargo = cargo && cargo->Valid;
  const bool hasPlan = hasCargo && cargo->LoadingPlan && cargo->LoadingPlan->Valid;
  if (HubConnected(r)) {
    SendHub(r, "vantor drop");
    if (hasCargo) {
      SendHub(r, FormatCargoChat(&*cargo));
      r.printf("  Updated Cargo    : Cylinders lowered by %.1f mm (synced to vantor)\n", drop);
      if (hasPlan) {
        SendHub(r, FormatPlanChat(&*cargo->LoadingPlan));
        r.printf("  Updated Plan     : Loading grab points lowered by %.1f mm (synced to vantor)\n",
                 drop);
      }
    }
  } else if (hasCargo && saved.ok()) {
    // These lines claim a save, so without the hub they are printed when it succeeded; after a
    // failed one the error at the end stands alone.
    r.printf("  Updated Cargo    : Cylinders lowered by %.1f mm (saved to disk)\n", drop);
    if (hasPlan)
      r.printf("  Updated Plan     : Loading grab points lowered by %.1f mm (saved to disk)\n",
               drop);
  }
  PrintSaveOutcome(r, saved);
}

}  // namespace crane
