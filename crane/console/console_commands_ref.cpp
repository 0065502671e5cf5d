// The console's "ref" and "scan" commands.
#include "crane/console/console_commands_ref.h"

#include <ctime>

#include "crane/machine/command_words.h"
#include "crane/console/console_interpreter.h"
#include "crane/console/console_reader.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"

namespace crane {

namespace {

using Words = std::vector<std::string>;

// The message comes back by value. Callers take c_str() of that temporary inside the printf call,
// where it lives until the full statement ends; a pointer kept for a later line would dangle.
std::string Msg(const common::Error& e) {
  return e.Message();
}

// Local time of day, HH:MM:SS.mmm.
std::string TimeOfDay(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // duration_cast cuts toward zero, so a time before the epoch gives a negative millisecond part,
  // which "%03d" would print with a sign. The correction borrows one second: -1.5 s splits into -1
  // s and -500 ms, and becomes -2 s and 500 ms, the same instant.
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return common::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<int>(ms));
}

// A marker counts as present only if the workflow has one stored and that result is marked valid.
// The caller gets its own copy, so all the fields it prints belong to one result.
std::optional<MarkerResult> PresentMarker(ScanWorkflow& scan) {
  auto [m, has] = scan.GetLastMarker();
  if (has && m.Valid) return m;
  return std::nullopt;
}

// Without a third word the client saves the current position on all axes; with one, the typed
// distance is parsed first and passed as Z. A Z that does not parse returns before the client is
// called, so the earlier reference point stays as it was.
void refSet(ConsoleReader& r, ModbusClient& mb, const Words& args) {
  // The error is only a starting value, so that the result can be declared before the two
  // branches. Each branch either replaces it or returns.
  common::Result<ReferencePoint> saved = common::Error("no reference point");
  // The command words are counted too: "ref set" has two and "ref set 1.2m" has three, with the Z
  // at index 2.
  if (args.size() < 3) {
    saved = mb.SaveCurrentAsRefPoint();
  } else {
    auto z = ParseDistance(args[2]);
    if (!z.ok()) {
      r.printf("[Error] Invalid Z position %s: %s\n", common::Quote(args[2]).c_str(),
               Msg(z.error()).c_str());
      return;
    }
    saved = mb.SaveCurrentAsRefPointWithZ(*z);
  }
  if (!saved.ok()) {
    r.printf("[Error] Failed to save reference point: %s\n", Msg(saved.error()).c_str());
    return;
  }
  const ReferencePoint& p = *saved;
  // The client's callback has saved the file already; saving once more tells
  // whether it took.
  auto scanWf = r.scanWf.load();
  auto persisted = scanWf ? scanWf->SavePersisted() : common::OkStatus();
  if (persisted.ok()) {
    r.printf("[OK] Current coordinates saved as system reference point (persisted to %s):\n",
             GetReferenceFilePath().c_str());
  } else {
    // A failed write does not undo the reference point: the client has already accepted it, so the
    // error is followed by an [OK] line and the coordinates. The two messages together say that
    // the point is set but the file was not written.
    r.printf("[Error] Failed to persist reference data: %s\n", Msg(persisted.error()).c_str());
    r.println("[OK] Current coordinates saved as system reference point:");
  }
  r.printf("  X: %8.1f mm (raw: %d)\n", p.X, p.XRaw);
  r.printf("  Y: %8.1f mm (raw: %d)\n", p.Y, p.YRaw);
  r.printf("  Z: %8.1f mm (raw: %d)\n", p.Z, p.ZRaw);
  r.printf("  Saved at: %s\n", TimeOfDay(p.Timestamp).c_str());
  // The offset comes from the scan workflow after the save, so it is asked for only now. With no
  // workflow, or with an offset that is not known, the line is left out.
  if (auto scan = r.scanWf.load()) {
    MarkerOffset off = scan->GetMarkerOffset();
    if (off.known)
      r.printf("  Offset to Scanned Marker (Grab - Marker): dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm\n",
               off.dx, off.dy, off.dz);
  }
}

void refHelp(ConsoleReader& r) {
  r.println("[Usage] ref commands:");
  r.println("  ref         : View current reference point and offset");
  r.println(
      "  ref set [z] : Save reference point from PLC (X:1042 mm, Y:1048 mm, Z:1050 mm negated; or "
      "current XY + [z])");
  r.println("  ref save    : Manually flush reference & marker calibration to reference.json");
  r.println("  ref load    : Reload reference & marker calibration from reference.json");
  r.println("  ref status  : View saved reference point coordinates and storage file");
  r.println("  ref clear   : Clear saved reference point");
}

// Syncing comes before GetRefPoint, so the point shown is the one the client holds after it has
// looked at the PLC. This means that asking for the status may also change the stored point.
void refStatus(ConsoleReader& r, ModbusClient& mb) {
  mb.SyncRefPointFromPLC();
  auto [p, has] = mb.GetRefPoint();
  const std::string path = GetReferenceFilePath();
  if (!has || !p.Valid) {
    r.printf(
        "[Ref] No reference point saved (Storage: %s). Move grab to marker center and run 'ref "
        "set'.\n",
        path.c_str());
    return;
  }
  r.printf("[Ref] System Reference Point (Saved at %s | File: %s):\n",
           TimeOfDay(p.Timestamp).c_str(), path.c_str());
  r.printf("  Reference : X=%.1f mm (raw %d), Y=%.1f mm (raw %d), Z=%.1f mm (raw %d)\n", p.X,
           p.XRaw, p.Y, p.YRaw, p.Z, p.ZRaw);
  // The current position is shown only while the link is up. The delta is current minus reference:
  // with the grab at X=1520 mm and the reference at X=1500 mm, dX is 20.0.
  if (mb.IsConnected()) {
    const MotionData m = mb.GetMotionData().motion;
    const double x = RawToMm(m.X.Position), y = RawToMm(m.Y.Position), z = RawToMm(m.Z.Position);
    r.printf(
        "  Current   : X=%.1f mm, Y=%.1f mm, Z=%.1f mm (Delta: dX=%.1f, dY=%.1f, dZ=%.1f mm)\n", x,
        y, z, x - p.X, y - p.Y, z - p.Z);
  }
  // This offset is worked out here from the point printed above, as reference minus marker,
  // instead of being taken from GetMarkerOffset. A reference X of 1500 mm and a marker CraneX of
  // 1380 mm give dX=120.0 mm.
  if (auto scan = r.scanWf.load()) {
    if (auto m = PresentMarker(*scan)) {
      r.printf("  Marker Pos: X=%.1f mm, Y=%.1f mm, Z=%.1f mm (Crane)\n", m->CraneX, m->CraneY,
               m->CraneZ);
      r.printf("  Offset    : dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm (Grab - Marker)\n",
               p.X - m->CraneX, p.Y - m->CraneY, p.Z - m->CraneZ);
    }
  }
}

// ---- scan ----

void printOffset(ConsoleReader& r, ScanWorkflow& scan, const char* format) {
  // Prints nothing while the offset is unknown. The format is handed on unchecked by this
  // function, so it must hold exactly three floating-point conversions, in the order dX, dY, dZ.
  MarkerOffset off = scan.GetMarkerOffset();
  if (off.known) r.printf(format, off.dx, off.dy, off.dz);
}

// Reports the offset in force before the start, so the operator sees it even if Start is refused.
// Only a refusal is printed here; a successful start adds no line of its own. A speed of 0 is what
// a bare "scan" passes.
void startTruckScan(ConsoleReader& r, ScanWorkflow& scan, double speed) {
  printOffset(
      r, scan,
      "[Scan] Reference offset active: dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm (Ref - Marker)\n");
  auto st = scan.Start({kScanModeTruck}, speed);
  if (!st.ok()) r.printf("[Error] Failed to start scan: %s\n", Msg(st.error()).c_str());
}

void scanHelp(ConsoleReader& r) {
  r.println("[Usage] scan commands:");
  r.println(
      "  scan [speed]              : Start automated 3D scan workflow in truck bed mode (uses "
      "calibrated offset)");
  r.println(
      "  scan marker [speed]       : Start scan workflow in ground marker (tire) detection mode");
  r.println("  scan marker status        : View last detected ground marker coordinates");
  r.println("  scan stop                 : Abort running scan workflow and halt axes");
  r.println(
      "  scan status               : View current scan workflow progress, last marker and truck");
  r.println(
      "  scan tol [xy|z|pos] [vel] : View or set arrival tolerances (e.g. scan tol xy 20, scan "
      "tol z 16)");
}

// Handles both "scan marker status" and "scan marker [speed]". The status word is tested first,
// because otherwise it would go to the number parser and be rejected as a speed.
void scanMarker(ConsoleReader& r, ScanWorkflow& scan, const Words& args) {
  if (ToLowerAscii(WordAt(args, 2)) == "status") {
    auto m = PresentMarker(scan);
    if (!m) {
      r.println("[Scan Marker] No marker result stored yet");
      return;
    }
    r.printf(
        "[Scan Marker] Valid: %s, Vantor Center=(X: %.1f, Y: %.1f, Z: %.1f mm), GroundY=%.1f mm, "
        "Radius=%.1f mm, CranePos=(X: %.1f, Y: %.1f, Z: %.1f mm), Raw=(%d, %d, %d)\n",
        common::FormatBool(m->Valid), m->X, m->Y, m->Z, m->GroundY, m->Radius, m->CraneX, m->CraneY,
        m->CraneZ, m->CraneXRaw, m->CraneYRaw, m->CraneZRaw);
    printOffset(r, scan,
                "[Scan Marker] Offset (Grab - Marker): dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm\n");
    return;
  }
  // Stays 0 when no speed was typed, the same value a bare "scan" hands to Start. A word that does
  // not parse ends the command before anything is started.
  double speed = 0;
  if (args.size() >= 3) {
    auto v = ParseDecimalFloat(args[2]);
    if (!v) {
      r.printf("[Error] Invalid speed: %s\n", common::Quote(args[2]).c_str());
      return;
    }
    speed = *v;
  }
  auto st = scan.Start({kScanModeMarker}, speed);
  if (!st.ok()) {
    r.printf("[Error] Failed to start marker scan: %s\n", Msg(st.error()).c_str());
    return;
  }
  r.println("[OK] Scan workflow started in MARKER detection mode");
}

// Progress, mode, marker and truck are fetched by separate calls, so when a scan is running they
// may come from slightly different moments. The last marker and truck are printed whether or not a
// scan is running.
void scanStatus(ConsoleReader& r, ScanWorkflow& scan) {
  ScanStatus s = scan.GetStatus();
  const std::string mode = scan.GetScanMode();
  if (s.running) {
    r.printf("[Scan] In progress: %s (mode: %s, elapsed: %s)\n", s.step.c_str(), mode.c_str(),
             common::FormatDuration(RoundToSecond(s.elapsed)).c_str());
  } else {
    r.printf("[Scan] Status: Idle (waiting for next start, last mode: %s)\n", mode.c_str());
  }
  if (auto m = PresentMarker(scan)) {
    r.printf(
        "[Scan] Last Marker : Center=(X: %.1f, Y: %.1f, Z: %.1f mm), GroundY=%.1f mm, Radius=%.1f "
        "mm, Crane=(%.1f, %.1f, %.1f mm)\n",
        m->X, m->Y, m->Z, m->GroundY, m->Radius, m->CraneX, m->CraneY, m->CraneZ);
    printOffset(r, scan, "[Scan] Offset (Grab - Marker): dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm\n");
  }
  auto [t, has] = scan.GetLastTruck();
  if (has && t.Valid) {
    r.printf(
        "[Scan] Last Truck  : Size=(L: %.1f, W: %.1f mm), FenceH=%.1f mm, FloorH=%.1f mm, "
        "Yaw=%.2f deg, Crane=(%.1f, %.1f, %.1f mm)\n",
        t.Length, t.Width, t.FenceHeight, t.FloorHeight, t.YawDeg, t.CraneX, t.CraneY, t.CraneZ);
  }
}

// The format must take three floating-point values in this order: the X axis tolerance, the Z axis
// tolerance, the velocity tolerance.
void printTolerances(ConsoleReader& r, ScanWorkflow& scan, const char* format) {
  r.printf(format, scan.GetAxisTolerance("x"), scan.GetAxisTolerance("z"),
           scan.GetTolerances().vel_mm_s);
}

// The third word decides the form. An axis name shows or sets that axis, a number sets the general
// position tolerance with an optional velocity after it, and no word at all prints the current
// values.
void scanTol(ConsoleReader& r, ScanWorkflow& scan, const Words& args) {
  if (args.size() < 3) {
    printTolerances(r, scan,
                    "[Scan] Current arrival tolerances -> Position: X/Y: ±%.1f mm, Z: ±%.1f mm, "
                    "Velocity: ±%.1f mm/s\n");
    return;
  }
  const std::string which = ToLowerAscii(args[2]);
  if (which == "x" || which == "y" || which == "z" || which == "xy") {
    const std::string upper = ToUpperAscii(which);
    // The workflow is asked for one axis at a time, so "xy" reads the X value as the one to show.
    // Writing does not use this name: "xy" there sets both axes one after the other.
    const std::string axis = which == "xy" ? "x" : which;
    if (args.size() < 4) {
      r.printf("[Scan] Axis %s position tolerance: ±%.1f mm\n", upper.c_str(),
               scan.GetAxisTolerance(axis));
      return;
    }
    auto v = ParseDecimalFloat(args[3]);
    if (!v) {
      r.printf("[Error] Invalid position tolerance: %s\n", common::Quote(args[3]).c_str());
      return;
    }
    if (which == "xy") {
      scan.SetAxisToleranceMm("x", *v);
      scan.SetAxisToleranceMm("y", *v);
    } else {
      scan.SetAxisToleranceMm(which, *v);
    }
    r.printf("[OK] Position tolerance for %s updated to ±%.1f mm\n", upper.c_str(), *v);
    return;
  }
  // The word is no axis name, so it must be the position tolerance itself: "scan tol 20 5" sets
  // the position to 20 mm and the velocity to 5 mm/s.
  auto pos = ParseDecimalFloat(args[2]);
  if (!pos) {
    r.printf("[Error] Invalid position tolerance: %s\n", common::Quote(args[2]).c_str());
    return;
  }
  scan.SetToleranceMm(*pos);
  if (args.size() >= 4) {
    if (auto vel = ParseDecimalFloat(args[3])) scan.SetVelToleranceMmS(*vel);
  }
  // The values are read back from the workflow, not echoed from the typed words, so the line shows
  // what is now in force.
  printTolerances(r, scan,
                  "[OK] Tolerances updated -> Position: X/Y: ±%.1f mm, Z: ±%.1f mm, Velocity: "
                  "±%.1f mm/s\n");
}

}  // namespace

// The Modbus client is needed for every subcommand, "help", "load" and "save" included. The
// pointer is loaded once, so the whole command works on one client even if the reader is given
// another meanwhile. A bare "ref" and unrecognised words both end in the status report.
void handleRefCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  auto mb = r.mb.load();
  if (!mb) {
    r.println("[Modbus] Not initialized");
    return;
  }
  const std::string sub = ToLowerAscii(WordAt(args, 1));
  if (sub == "set") {
    refSet(r, *mb, args);
  } else if (sub == "help") {
    refHelp(r);
  } else if (sub == "load") {
    auto scan = r.scanWf.load();
    if (!scan) return;
    auto st = scan->LoadPersisted();
    if (!st.ok()) {
      r.printf("[Error] Failed to load persisted reference data: %s\n", Msg(st.error()).c_str());
    } else {
      r.printf("[OK] Loaded persisted reference data from %s\n", GetReferenceFilePath().c_str());
    }
  } else if (sub == "save") {
    auto scan = r.scanWf.load();
    if (!scan) return;
    auto st = scan->SavePersisted();
    if (!st.ok()) {
      r.printf("[Error] Failed to persist reference data: %s\n", Msg(st.error()).c_str());
    } else {
      r.printf("[OK] Reference and marker calibration successfully persisted to %s\n",
               GetReferenceFilePath().c_str());
    }
  } else if (sub == "clear") {
    mb->ClearRefPoint();
    // The client's callback has saved already; saving once more tells whether it took.
    auto scan = r.scanWf.load();
    auto st = scan ? scan->SavePersisted() : common::OkStatus();
    if (!st.ok()) {
      // The point is already gone from the client when the write fails, so the clearing is still
      // confirmed and the file error follows on its own line.
      r.println("[OK] Reference point cleared");
      r.printf("[Error] Failed to persist reference data: %s\n", Msg(st.error()).c_str());
    } else {
      r.printf("[OK] Reference point cleared (persisted to %s)\n", GetReferenceFilePath().c_str());
    }
  } else {
    refStatus(r, *mb);
  }
}

// Named subcommands are tested before the word is tried as a number, and that number must be the
// last word: "scan 40" starts a truck scan at speed 40, while "scan 40 50" is answered as unknown.
void handleScanCommand(ConsoleReader& r, const std::vector<std::string>& args) {
  auto scan = r.scanWf.load();
  if (!scan) {
    r.println("[Scan] Workflow manager not initialized");
    return;
  }
  if (args.size() < 2) {
    startTruckScan(r, *scan, 0);
    return;
  }
  const std::string sub = ToLowerAscii(args[1]);
  if (sub == "help") {
    scanHelp(r);
  } else if (sub == "stop") {
    // Only a running scan is stopped with a fault, so typing "scan stop" when idle raises none.
    if (scan->IsRunning()) {
      scan->StopWithFault(kFaultScanStopped, "User console command: scan stop");
      r.println("[OK] Scan workflow aborted");
    } else {
      r.println("[Scan] No scan workflow currently running");
    }
  } else if (sub == "status") {
    scanStatus(r, *scan);
  } else if (sub == "marker") {
    scanMarker(r, *scan, args);
  } else if (sub == "tol") {
    scanTol(r, *scan, args);
  } else if (auto speed = ParseDecimalFloat(args[1]); speed && args.size() == 2) {
    startTruckScan(r, *scan, *speed);
  } else {
    r.printf("[Error] Unknown scan subcommand or speed: %s (type 'scan help' for usage)\n",
             common::Quote(args[1]).c_str());
  }
}

}  // namespace crane
