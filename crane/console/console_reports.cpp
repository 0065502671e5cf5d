/*
 * Builds the console's help, status and Modbus reports as text rows and hands them to the reader's
 * println. The command functions ignore their words and call the matching print function. A report
 * loads each guarded reference into a local shared pointer, which keeps that object alive while
 * its section prints, even if main clears the member meanwhile. In the status report an absent
 * object costs only its own section. Values are gathered by several separate calls, so one report
 * need not describe a single instant. Small helpers round times, fill table cells and turn raw
 * register values into text.
 */
#include "crane/console/console_reports.h"

#include <chrono>
#include <ctime>

#include "crane/console/console_reader.h"
#include "crane/console/console_text.h"
#include "crane/workflows/grab_manager.h"
#include "crane/hub/hub_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/processes/procmanager.h"
#include "crane/workflows/scan_workflow.h"
#include "libcommon/gofmt.h"

namespace crane {

namespace {

using common::FormatBool;
using common::FormatDuration;
using common::Sprintf;

// Round brackets are needed: with braces the string would hold two characters, code 53 and '-',
// instead of 53 dashes. The width matches the '=' line that closes the status report.
const std::string kRule(53, '-');

// Half away from zero to a multiple of `unit`, as the reports show times.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // Division cuts toward zero, so q is the nearer-to-zero multiple and r what is left. With a unit
  // of 1 s, 1.5 s gives q = 1 and r = 500 ms, then 2 s.
  auto q = d / unit;
  auto r = d % unit;
  // The remainder has the sign of d; its size alone decides whether to round outward.
  if (r < std::chrono::nanoseconds(0)) r = -r;
  // The direction comes from d, not q, because q is 0 for anything shorter than one unit: -0.6 s
  // has q = 0 and must still become -1 s.
  if (r + r >= unit) q += d < std::chrono::nanoseconds(0) ? -1 : 1;
  return q * unit;
}

// For running times: 89.6 s is formatted as 90 s, and anything under half a second as zero.
std::string elapsed(std::chrono::nanoseconds d) {
  return FormatDuration(roundTo(d, std::chrono::seconds(1)));
}

// For Modbus latencies, where whole seconds would show nothing: 1,234,567 ns is formatted as 1235
// microseconds.
std::string roundTrip(std::chrono::nanoseconds d) {
  return FormatDuration(roundTo(d, std::chrono::microseconds(1)));
}

// Local "15:04:05.000"; a time never set shows as midnight.
std::string timeOfDay(SysTime t) {
  // Tested before the conversion, because the epoch put through local time would show the zone's
  // offset as if it were a real reading.
  if (t == SysTime{}) return "00:00:00.000";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Before the epoch both division and remainder lean toward zero. At -1 ms, secs is 0 and frac
  // -1; borrowing one second gives secs -1 and frac 999, so the printed fraction is never
  // negative.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  // localtime_r fills the caller's own tm, so tasks converting times at once do not share a
  // buffer.
  localtime_r(&secs, &tm);
  return Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// A steady-clock instant as the wall-clock time it happened.
SysTime toSys(std::optional<SteadyTime> t) {
  // No instant becomes the default SysTime, which timeOfDay prints as zeros.
  if (!t) return SysTime{};
  // The two clocks have unrelated starting points, so only the age can be carried over: a reading
  // 3 s old becomes the wall clock now minus 3 s. If the wall clock was set in between, the result
  // follows the new setting.
  auto ago = std::chrono::steady_clock::now() - *t;
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now() - ago);
}

// "%-Ns" / "%Ns" counting characters, not bytes, as the Chinese cells need.
std::string pad(const std::string& s, int width, bool left) {
  int n = static_cast<int>(consoletext::Decode(s).size());
  // Text that already fills the cell is returned whole, never cut; a longer one pushes the rest of
  // its row to the right. The check also keeps the subtraction below from going negative before
  // the cast to size_t.
  if (n >= width) return s;
  std::string fill(static_cast<size_t>(width - n), ' ');
  return left ? s + fill : fill + s;
}

// Raw values count tenths of a millimetre: 15000 prints as 1500.0mm. Dividing by 10.0 rather than
// 10 keeps the last digit.
std::string mm(int32_t raw) {
  return Sprintf("%10d (%7.1fmm)", raw, raw / 10.0);
}
// Same tenths scale as mm, per second: raw -125 prints as -12.5mm/s.
std::string velocity(int16_t raw) {
  return Sprintf("%8d (%6.1fmm/s)", raw, raw / 10.0);
}
std::string hz(int16_t f) {
  return Sprintf("%6d Hz", f);
}

// Widths here must agree with the dashed line under the table heading in printModbusData. The axis
// name is left-aligned, the other cells right-aligned so that digits line up.
std::string motionRow(const std::string& axis, const std::string& pos, const std::string& dest,
                      const std::string& vel, const std::string& freq) {
  return " " + pad(axis, 4, true) + " | " + pad(pos, 26, false) + " | " + pad(dest, 26, false) +
         " | " + pad(vel, 24, false) + " | " + pad(freq, 20, false);
}

// Puts the error text where the number would stand, so one failed read leaves the rest of the row
// readable. The value is narrowed to int for the %6d format.
template <typename T>
std::string readOrErr(const common::Result<T>& r) {
  if (r.ok()) return Sprintf("%6d", static_cast<int>(*r));
  return "ERR(" + r.error().Message() + ")";
}

}  // namespace

void printHelp(ConsoleReader& r) {
  // Neighbouring literals without a comma join into one row, so a comma dropped between two
  // entries would silently merge them. The leading line feed in the first entry sets the list off
  // from earlier output.
  static const char* const kLines[] = {
      "\n--- Available Commands ---",
      "  status                        : View system state, Modbus & Hub connection health",
      "  modbus                        : Display Modbus motion axes (500) and soft limits (1000)",
      "  move <x|y|z> <dest> [freq]    : Move axis to destination at inverter frequency (Hz, "
      "default: 25 Hz)",
      "  move <x> <y> <z> [freq]       : Move all 3 axes to destinations simultaneously (default: "
      "25 Hz)",
      "  move ref [freq]               : Move grab head to reference point (X:1042, Y:1048, Z:0)",
      "  stop [x|y|z|all]              : Stop axis motion, or stop crane state machine if no axis",
      "  locate <x|y|z|all>            : Trigger locate positioning for axis (set coil 1)",
      "  place [diam h n] [gap] [align]: Calculate cylinder cargo placement in carriage and send "
      "to "
      "vantor",
      "  place [status|align|gap|send|clear]: View, configure, resend, or clear cargo placement "
      "plan",
      "  load [step|auto] [num]        : Start or resume wagon loading sequence from breakpoint "
      "(or "
      "from step num)",
      "  load [stop|status|restart|reset|timeout]: Manage wagon loading execution sequence",
      "  step                          : Confirm single-step command or start single-step loading "
      "sequence",
      "  plan [rope_length] [settle]   : Calculate optimal cylinder loading plan (min grabs, 1~4 "
      "bags, 口字形/直线型)",
      "  plan [status|clear|send|step <n>|align|rope|settle]: View or configure loading plan",
      "  set reg <addr> <val>          : Write single 16-bit register (FC06, e.g. set reg 502 "
      "1000)",
      "  set reg32 <addr> <val>        : Write 32-bit register (FC16 low-word first, e.g. set "
      "reg32 "
      "504 25000)",
      "  set coil <addr> <0|1>         : Write single coil (FC05, e.g. set coil 500 1)",
      "  set freq <Hz>                 : Set global default inverter frequency (default: 25 Hz)",
      "  set freq <x|y|z|all> <Hz>     : Set axis inverter frequency / ReqFreq (e.g. set freq x "
      "25)",
      "  set dest <x|y|z> <dest>       : Set axis target destination position (e.g. 1.5m, 1500mm, "
      "15000)",
      "  set dest <x> <y> <z>          : Set all 3 axes target destination positions "
      "simultaneously",
      "  set ip <addr:port>            : Change Modbus target address dynamically",
      "  ref [set|status|clear]        : Save or view current XYZ coordinates as system reference "
      "point",
      "  start                         : Change state machine to RUNNING",
      "  pause                         : Change state machine to PAUSED",
      "  reset                         : Clear fault state",
      "  scan [marker|stop|status] [speed]: Run automated 3D scan workflow (truck or ground marker "
      "mode)",
      "  truck [status|drop]           : View detected carriage coordinates or lower to ground",
      "  grab <0|1|2|3|4>              : Trigger grab operation with bag count (writes reg 1237, "
      "sets "
      "reg 1225 to 1)",
      "  grab [status|stop]            : View grab status or cancel waiting",
      "  transform                     : Trigger transform command (sets reg 1227 to 1, "
      "non-blocking)",
      "  transform status              : Check transform register 1227 value / execution result",
      "  .<command>                    : Forward command to corvex (e.g., .scan start, .crane "
      "status)",
      "  help                          : Show this help message",
      "  quit                          : Gracefully exit application",
  };
  for (const char* l : kLines) r.println(l);
}

void printSetUsage(ConsoleReader& r) {
  static const char* const kLines[] = {
      "[Usage] set commands:",
      "  set ip <host:port>        : Change Modbus target address",
      "  set reg <addr> <val>      : Write 16-bit register (FC06, e.g. set reg 502 1000)",
      "  set reg32 <addr> <val>    : Write 32-bit int register (FC16, e.g. set reg32 504 25000)",
      "  set coil <addr> <0|1>     : Write coil (FC05, e.g. set coil 500 1)",
      "  set freq <Hz>             : Set global default inverter frequency (default: 25 Hz)",
      "  set freq <x|y|z|all> <Hz> : Set axis inverter frequency / ReqFreq (e.g. set freq x 25)",
      ("  set dest <x|y|z> <dest>   : Set axis target destination position (e.g. 1.5m, 1500mm, "
       "15000)"),
      "  set dest <x> <y> <z>      : Set all 3 axes target destination positions simultaneously",
  };
  // Each row is its own println call, so output from another task can land between rows.
  for (const char* l : kLines) r.println(l);
}

void printStatus(ConsoleReader& r) {
  r.println("\n=================== SYSTEM STATUS ===================");
  // Main fills the members one by one while commands may already run, so each section tests its
  // own object. Early on, the report is simply shorter.
  if (auto sm = r.sm.load()) {
    auto info = sm->GetStateInfo();
    r.println(Sprintf("  State Machine : %s (Duration: %s)", String(info.state),
                      elapsed(info.since_change).c_str()));
    if (!info.fault_reason.empty()) r.println("  Fault Reason  : " + info.fault_reason);
  }
  if (auto mb = r.mb.load()) {
    auto stats = mb->GetStats();
    auto opts = mb->GetOptions();
    r.println(kRule);
    r.println("  Modbus TCP    : " + opts.addr);
    r.println(Sprintf("    Connected   : %s", FormatBool(stats.Connected)));
    // The upper bound is inclusive, hence the -1: start 500 with 28 registers reads 500~527.
    r.println(Sprintf("    Motion Regs : %d~%d (Count: %d, Rate: %dms)", opts.start_addr,
                      opts.start_addr + opts.reg_count - 1, opts.reg_count, opts.poll_ms));
    // A count of zero means no limits block is configured; without this test the range would end
    // one below its start.
    if (opts.limits_reg_count != 0) {
      r.println(Sprintf("    Limits Regs : %d~%d (Count: %d, Rate: %dms, Read-Only)",
                        opts.limits_start_addr, opts.limits_start_addr + opts.limits_reg_count - 1,
                        opts.limits_reg_count, opts.limits_poll_ms));
    }
    r.println(
        Sprintf("    Success Poll: %llu", static_cast<unsigned long long>(stats.SuccessCount)));
    r.println(Sprintf("    Error Poll  : %llu (Consecutive: %d)",
                      static_cast<unsigned long long>(stats.ErrorCount), stats.ConsecutiveErr));
    // Latency and poll time appear only while connected. Otherwise the last error takes their
    // place, if there is one; an error left from before a reconnect is not shown.
    if (stats.Connected) {
      r.println("    Last Latency: " + roundTrip(stats.LastRTT));
      r.println("    Last Poll   : " + timeOfDay(stats.LastPollTime));
    } else if (!stats.LastError.empty()) {
      r.println("    Last Error  : " + stats.LastError);
    }
    auto [ref, has] = mb->GetRefPoint();
    // Both the returned flag and the point's own Valid must hold before coordinates are printed.
    if (has && ref.Valid) {
      r.println(Sprintf("    Ref Point   : (X: %.1f, Y: %.1f, Z: %.1f mm)", ref.X, ref.Y, ref.Z));
    }
  }
  if (auto hub = r.hub.load()) {
    bool connected = hub->IsConnected();
    r.println(kRule);
    r.println(Sprintf("  corvex      : %s (Relay Line: %u)", hub->addrPort.c_str(), hub->lineNo));
    r.println(Sprintf("    Connected   : %s", FormatBool(connected)));
  }
  if (auto pm = r.pm.load()) {
    r.println(kRule);
    r.println("  Child Processes:");
    for (const auto& line : pm->GetProcInfo()) r.println("    " + line);
  }
  // The mode is asked for separately from the status and printed in either state; when idle it is
  // labelled as the last mode.
  if (auto scan = r.scanWf.load()) {
    r.println(kRule);
    auto st = scan->GetStatus();
    if (st.running) {
      r.println(Sprintf("  Scan Workflow : RUNNING - %s (Mode: %s, Elapsed: %s)", st.step.c_str(),
                        scan->GetScanMode().c_str(), elapsed(st.elapsed).c_str()));
    } else {
      r.println(Sprintf("  Scan Workflow : IDLE (Last mode: %s, Waiting for next start)",
                        scan->GetScanMode().c_str()));
    }
    auto [marker, hasMarker] = scan->GetLastMarker();
    if (hasMarker && marker.Valid) {
      r.println(
          Sprintf("  Last Marker   : Center=(X: %.1f, Y: %.1f, Z: %.1f mm), GroundY=%.1f mm, "
                  "Crane=(%.1f, %.1f, %.1f mm)",
                  marker.X, marker.Y, marker.Z, marker.GroundY, marker.CraneX, marker.CraneY,
                  marker.CraneZ));
      // The offset is printed only beneath a valid marker, and only once it is known.
      auto off = scan->GetMarkerOffset();
      if (off.known) {
        r.println(Sprintf("  Marker Offset : (Grab - Marker): dX=%.1f mm, dY=%.1f mm, dZ=%.1f mm",
                          off.dx, off.dy, off.dz));
      }
    }
    // The pointer is tested before Valid, since there may be no plan at all; the loading plan
    // below follows the same order.
    if (auto cargo = scan->GetLastCargo(); cargo && cargo->Valid) {
      r.println(Sprintf(
          "  Cargo Plan    : Cylinders=%d (L1: %d, L2: %d), Diam=%.1f mm, Height=%.1f mm",
          cargo->Count, cargo->Layer1Count, cargo->Layer2Count, cargo->Diameter, cargo->Height));
    }
    if (auto plan = scan->GetLastLoadingPlan(); plan && plan->Valid) {
      // The left number is counted from the steps' own flags, while the total and the final
      // Completed come from the plan's fields. Five flagged steps in a plan with TotalSteps 12
      // print as 5/12.
      int done = 0;
      for (const auto& s : plan->Steps) done += s.Completed ? 1 : 0;
      r.println(Sprintf("  Loading Plan  : Steps=%d/%d completed, Completed=%s", done,
                        plan->TotalSteps, FormatBool(plan->Completed)));
    }
  }
  if (auto load = r.loadWf.load()) {
    r.println(kRule);
    auto st = load->GetStatus();
    if (st.running) {
      // The casts match %lld whatever integer type the status uses.
      r.println(Sprintf("  Load Workflow : RUNNING - Step %lld/%lld (%s, Elapsed: %s)",
                        static_cast<long long>(st.step), static_cast<long long>(st.total),
                        st.sub.c_str(), elapsed(st.elapsed).c_str()));
    } else {
      r.println("  Load Workflow : IDLE");
    }
  }
  if (auto grab = r.grabMgr.load()) {
    r.println(kRule);
    auto st = grab->GetStatus();
    if (st.running) {
      // The register number is taken from the grab manager, so the text names the one it reports
      // as its trigger.
      r.println(
          Sprintf("  Grab Workflow : RUNNING - Bag Count: %d (Elapsed: %s, Waiting for Reg %d "
                  "== 0)",
                  st.bagCount, elapsed(st.elapsed).c_str(), grab->GetTriggerReg()));
    } else {
      r.println("  Grab Workflow : IDLE");
    }
  }
  r.println(std::string(53, '='));
}

void printModbusData(ConsoleReader& r) {
  auto mb = r.mb.load();
  // cmdModbus has already answered for a missing client, but this is a second load and main may
  // have cleared the member since; then nothing is printed.
  if (!mb) return;
  auto snap = mb->GetMotionData();
  auto lim = mb->GetLimitsData();
  auto stats = mb->GetStats();
  auto opts = mb->GetOptions();
  const MotionData& m = snap.motion;
  // Starts from the destinations in the motion snapshot, in X, Y, Z order, so every row has a
  // value even without a connection.
  int32_t dest[3] = {m.X.Dest, m.Y.Dest, m.Z.Dest};
  const bool up = mb->IsConnected();
  if (up) {
    const char* axes[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      // A successful read replaces the snapshot's destination for that axis alone; a failed one
      // keeps it, without a mark in the table. The order of axes must match dest and rows.
      if (auto d = mb->ReadAxisDest(axes[i]); d.ok()) dest[i] = *d;
    }
  }

  r.println("\n" + std::string(33, '=') + " MODBUS MOTION DATA " + std::string(33, '='));
  // Only the address and unit id come from the options. The register ranges here and in the column
  // headings are fixed text and must be edited by hand if the mapping changes.
  r.println(Sprintf("Target: %s | Slave ID: %d | Motion: 500~527 | Dest: 1504/1514/1524",
                    opts.addr.c_str(), opts.unit_id));
  r.println(Sprintf("Status: Connected=%s | RTT: %s | Updated: %s", FormatBool(stats.Connected),
                    roundTrip(snap.rtt).c_str(), timeOfDay(snap.last_poll).c_str()));
  r.println(std::string(112, '-'));
  r.println(motionRow("Axis", "Position (506/516/526)", "Dest (1504/1514/1524)",
                      "Velocity (500/510/520)", "ReqFreq (502/512/522)"));
  r.println(
      "------+----------------------------+----------------------------+---------------------"
      "-----+-----------------------");
  const AxisMotion* rows[3] = {&m.X, &m.Y, &m.Z};
  const char* names[3] = {"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    r.println(motionRow(names[i], mm(rows[i]->Position), mm(dest[i]), velocity(rows[i]->Velocity),
                        hz(rows[i]->ReqFreq)));
  }

  if (m.HasHooks) {
    auto hub = r.hub.load();
    // The hub supplies the threshold in tenths of a millimetre; without a hub 20 is used, which is
    // 2.0 mm.
    int32_t threshold = hub ? hub->GetHookGrabThresholdRaw() : 20;
    int holding = 0;
    // Strictly below counts as holding: with threshold 20, position 19 holds and 20 is open. The
    // state text in the rows must use the same comparison, or the count and the rows would
    // disagree.
    for (const auto& h : m.Hooks) holding += h.Position < threshold ? 1 : 0;
    r.println(std::string(112, '-'));
    r.println(
        Sprintf("Grab Hook Motors (530~567, Threshold: < %.1f mm => Holding | Currently "
                "Holding: %d/4)",
                threshold / 10.0, holding));
    for (int i = 0; i < 4; ++i) {
      const auto& h = m.Hooks[i];
      std::string state = h.Position < threshold ? "HOLDING (有袋)" : "OPEN (放开)";
      // "H" plus a three-wide number fills the same four characters as an axis name, so hook rows
      // line up with the motion table; the state sits in the destination column.
      r.println(" H" + pad(std::to_string(i + 1), 3, true) + " | " +
                pad(mm(h.Position), 26, false) + " | " + pad(state, 26, true) + " | " +
                pad(velocity(h.Velocity), 24, false) + " | " + pad(hz(h.ReqFreq), 20, false));
    }
  }

  if (opts.limits_reg_count != 0) {
    const LimitsData& l = lim.limits;
    auto limitRow = [](const std::string& a, const std::string& b, const std::string& c) {
      return " " + pad(a, 6, true) + " | " + pad(b, 26, false) + " | " + pad(c, 26, false);
    };
    const std::string rule = "-------+----------------------------+----------------------------";
    // The uneven 27 and 26 signs around the 29-character title add up to 82, the width of the
    // dashes below.
    r.println(std::string(27, '=') + " SOFTWARE LIMITS (5000ms RO) " + std::string(26, '='));
    // The limits carry a steady-clock instant, unlike the motion snapshot, so it goes through
    // toSys first. Limits not read yet show 00:00:00.000.
    r.println(Sprintf("Start: %d | RegCount: %d | Last Refreshed: %s", opts.limits_start_addr,
                      opts.limits_reg_count, timeOfDay(toSys(lim.last_read)).c_str()));
    r.println(std::string(82, '-'));
    r.println(limitRow("Axis", "Min Limit (0.1mm)", "Max Limit (0.1mm)"));
    r.println(rule);
    r.println(limitRow("X", mm(l.X.Min), mm(l.X.Max)));
    r.println(limitRow("Y", mm(l.Y.Min), mm(l.Y.Max)));
    r.println(limitRow("Z", mm(l.Z.Min), mm(l.Z.Max)));
    // The 32-bit value fills registers 1040 and 1041, so the block must cover both. From start
    // 1000, a count of 42 reaches 1041 and shows the row; 41 ends at 1040 and does not.
    if (opts.limits_start_addr <= 1040 && opts.limits_start_addr + opts.limits_reg_count > 1041) {
      r.println(rule);
      r.println(" " + pad("Y-Mid", 6, true) + " | " + pad(mm(l.YMid), 26, false) +
                " | (Reg 1040 INT32)\n");
    }
  }

  // Uses the connection state taken at the start. If the link has dropped since, the parameter
  // read fails and the whole block is left out.
  if (up) {
    if (auto p = mb->ReadPLCPlacePlanParams(); p.ok()) {
      r.println(std::string(23, '=') + " PLC CARGO & LOADING PARAMETERS (INT16) " +
                std::string(21, '='));
      r.println(
          Sprintf("  袋子直径 (Reg 1110): %6d mm  |  袋子高度 (Reg 1111): %6d mm  |  装袋数量 "
                  "(Reg 1230): %6d",
                  p->diameter, p->height, p->bag_quantity));
      r.println(
          Sprintf("  袋绳长度 (Reg 1112): %6d mm  |  二层沉降 (Reg 1113): %6d mm  |  底层中缝 "
                  "(Reg 1114): %6d mm",
                  p->rope_length, p->layer2_settle, p->layer1_center_gap));
      r.println(Sprintf("  围栏间隙 (Reg 1115): %6d mm", p->fence_gap));
      // These three are read one by one after the main parameters succeeded, so a failure here
      // shows as ERR in its own cell only.
      std::string t1 = readOrErr(mb->ReadInt16(1117));
      std::string t2 = readOrErr(mb->ReadInt16(1118));
      std::string dist = readOrErr(mb->ReadInt32(1134));
      r.println("  底层缩紧 (Reg 1117): " + t1 + "  |  二层缩紧 (Reg 1118): " + t2 +
                "  |  缩紧距离 (Reg 1134): " + dist);
    }
  }
  r.println(std::string(82, '='));
}

void cmdHelp(ConsoleReader& r, const std::vector<std::string>&) {
  printHelp(r);
}

void cmdStatus(ConsoleReader& r, const std::vector<std::string>&) {
  printStatus(r);
}

void cmdModbus(ConsoleReader& r, const std::vector<std::string>&) {
  // Answers here because printModbusData returns silently without a client, which would leave the
  // operator with no reply.
  if (!r.mb.load()) {
    r.println("[Modbus] Not initialized");
    return;
  }
  printModbusData(r);
}

}  // namespace crane
