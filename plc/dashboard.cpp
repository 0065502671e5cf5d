/*
 * Builds the simulator's status screen as one string and redraws it on a fixed one-second grid.
 * The loop takes a snapshot of the shared state, formats it without touching shared data again,
 * and queues the result as a single console text, so other output cannot land in the middle of a
 * screen. It never returns, so it needs a thread of its own.
 */
#include "plc/dashboard.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "libcommon/gofmt.h"
#include "plc/console.h"

namespace plc {
namespace {

void rule(std::string& out, char c, size_t width) {
  out.append(width, c);
  out.push_back('\n');
}

// Registers hold tenths, so 12345 units show as 1234.5. Velocities go through the same scaling.
double mm(int64_t units) {
  return static_cast<double>(units) * 0.1;
}

// The order sets the priority: a fault hides movement, and an axis still moving is not shown as in
// position.
const char* statusText(const SimAxis& a) {
  if (a.Fault) return "FAULT";
  if (a.Moving) return "MOVING";
  if (a.InPosition) return "IN_POS";
  return "IDLE";
}

// Steps 1 to 6 form one sequence and 7 to 8 a separate two-step one, which is why the numbering in
// the texts starts over. Unknown values read as idle.
const char* stepText(uint8_t step) {
  switch (step) {
    case 0:
      return "IDLE";
    case 1:
      return "1/6: RELEASING JAWS";
    case 2:
      return "2/6: LIFTING TO TOP";
    case 3:
      return "3/6: MOVING TO PICKUP (X,Y)";
    case 4:
      return "4/6: LOWERING TO 1000mm";
    case 5:
      return "5/6: GRIPPING JAWS";
    case 6:
      return "6/6: LIFTING TO TOP WITH BAGS";
    case 7:
      return "1/2: RELEASING JAWS";
    case 8:
      return "2/2: LIFTING TO TOP";
    default:
      return "IDLE";
  }
}

void axisRow(std::string& out, const SimAxis& a) {
  // The limits are joined into one text first, so that the pair can be padded as a single column.
  const std::string limits = common::Sprintf("[%.1f, %.1f] mm", mm(a.Min), mm(a.Max));
  out += common::Sprintf("%-6s %9.1f mm   %9.1f mm   %8.1f mm/s   %5d Hz   %-8s %-10s %-20s\n",
                         a.Name.c_str(), mm(a.PositionReg), mm(a.Dest), mm(a.VelocityReg),
                         a.ReqFreq, a.Locate ? "ON (1)" : "OFF (0)", statusText(a), limits.c_str());
}

}  // namespace

std::string formatDashboard(const PlcState& s, int port, bool fast) {
  std::string out;
  // Only a starting size to save reallocations; the string can grow past it.
  out.reserve(2048);
  out += "\x1b[2J\x1b[1;1H";
  rule(out, '=', 90);
  out += common::Sprintf("  [PLC Simulator Active%s] Listening: Modbus TCP :%d\n",
                         fast ? " (FAST 10X)" : "", port);
  out += common::Sprintf(
      "  Position/Dest: 0.1mm | Velocity: 0.1mm/s | ReqFreq: 1Hz=%.1fmm/s | Tick: 10ms "
      "(100Hz)\n",
      4.0);
  rule(out, '-', 108);
  out +=
      common::Sprintf("%-6s %-15s %-15s %-14s %-10s %-8s %-10s %-20s\n", "Axis", "Actual Pos",
                      "Dest Pos", "Velocity", "ReqFreq", "Locate", "Status", "Limits [Min, Max]");
  rule(out, '-', 108);
  axisRow(out, s.X);
  axisRow(out, s.Y);
  axisRow(out, s.Z);
  rule(out, '=', 108);
  out +=
      "  Modbus Scheme: X (Coil 1500, Dest 1504, Pos 506), Y (Coil 1510, Dest 1514, Pos 516), Z "
      "(Coil 1520, Dest 1524, Pos 526)\n";
  out +=
      "  Registers: [500] Velocity(i16) [502] ReqFreq(i16) [506] Position(i32) | [1504/1514/1524] "
      "Dest(i32)\n";
  out +=
      "  Limits (INT32, 1000..1011): 1000:XMax, 1002:XMin, 1004:YMax, 1006:YMin, 1008:ZMax, "
      "1010:ZMin\n";
  out +=
      "  Coils:     [1500/1510/1520] Locate (Host sets 1 to move, PLC clears 0 when in "
      "position)\n";
  out += common::Sprintf(
      "  Scan Step: [Reg 1224 INT16] = %d (1=trigger scan, 2=started, 3..7=steps, 0=idle)\n",
      s.ScanStepReg);
  out += common::Sprintf(
      "  Grab:      [Reg 1225] = %d (Count [1237] = %d, Jaws: %s, Step: %s) | Transform: [Reg "
      "1227] = %d (%s)\n",
      s.GrabReg, s.GrabCountReg, s.JawsClosed ? "CLOSED" : "OPEN", stepText(s.GrabStep),
      s.TransformReg, s.Transforming ? "TRANSFORMING..." : "IDLE");
  out += "  Press Ctrl+C to terminate.\n";
  return out;
}

void dashboardLoop(SharedStatePtr shared, const std::atomic<int>& port, bool fast) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds kPeriod{1};
  const Clock::time_point start = Clock::now();
  // The first deadline is the start itself, so the first screen is drawn without a wait.
  Clock::time_point next = start;
  for (;;) {
    std::this_thread::sleep_until(next);
    PlcState copy = shared->Snapshot();
    writeOut(formatDashboard(copy, port.load(), fast));
    // Adding to the deadline rather than to the current time keeps the time spent on drawing from
    // shifting later redraws.
    next += kPeriod;
    const Clock::time_point now = Clock::now();
    // After a delay the missed redraws are dropped rather than made up in a burst. If next is 4 s
    // after start but 6.2 s have passed, the division gives 6 whole periods and next becomes 7 s,
    // still on the original grid.
    if (next <= now) next = start + ((now - start) / kPeriod + 1) * kPeriod;
  }
}

}  // namespace plc
