/*
 * Renders hand-set PlcState values with formatDashboard and compares the text line by line, which
 * pins column widths, padding and wording. No tick runs, so the screen shows exactly the fields
 * each test assigns on top of the newPlcState defaults.
 */
#include "plc/dashboard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace plc {
namespace {

// A final line end adds no empty element, so the line count is the same with or without one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DashboardTest, ScreenLayout) {
  PlcState s = newPlcState();
  s.X.PositionReg = 80000;
  s.X.Dest = 80000;
  s.X.ReqFreq = 500;
  s.Y.Locate = true;
  s.Y.Moving = true;
  s.Y.InPosition = false;
  // Register units are tenths, so -12345 must print as -1234.5 mm/s.
  s.Y.VelocityReg = -12345;
  // Z keeps its default InPosition, so its row also shows that a fault outranks in-position in the
  // Status column.
  s.Z.Fault = true;
  s.GrabReg = 1;
  s.GrabCountReg = 3;
  s.GrabStep = 4;
  s.JawsClosed = true;
  s.TransformReg = 1;
  s.Transforming = true;
  s.ScanStepReg = 5;
  std::vector<std::string> l = Lines(formatDashboard(s, 5020, true));
  // Fatal on a mismatch, because the checks below index up to l[16].
  ASSERT_EQ(l.size(), 17u);
  // The escape sequences clear the screen and put the cursor at row 1, column 1, so each redraw
  // replaces the last.
  EXPECT_EQ(l[0], "\x1b[2J\x1b[1;1H" + std::string(90, '='));
  EXPECT_EQ(l[1], "  [PLC Simulator Active (FAST 10X)] Listening: Modbus TCP :5020");
  EXPECT_EQ(l[2],
            "  Position/Dest: 0.1mm | Velocity: 0.1mm/s | ReqFreq: 1Hz=4.0mm/s | Tick: 10ms "
            "(100Hz)");
  EXPECT_EQ(l[3], std::string(108, '-'));
  EXPECT_EQ(l[4],
            "Axis   Actual Pos      Dest Pos        Velocity       ReqFreq    Locate   Status     "
            "Limits [Min, Max]   ");
  EXPECT_EQ(l[5], std::string(108, '-'));
  // An axis at rest at 8000 mm with ReqFreq 500.
  EXPECT_EQ(l[6],
            "X         8000.0 mm      8000.0 mm        0.0 mm/s     500 Hz   OFF (0)  IN_POS     "
            "[-10000.0, 10000.0] mm");
  EXPECT_EQ(l[7],
            "Y            0.0 mm         0.0 mm    -1234.5 mm/s      25 Hz   ON (1)   MOVING     "
            "[-10000.0, 10000.0] mm");
  EXPECT_EQ(l[8],
            "Z            0.0 mm         0.0 mm        0.0 mm/s      25 Hz   OFF (0)  FAULT      "
            "[-5000.0, 5000.0] mm");
  EXPECT_EQ(l[9], std::string(108, '='));
  EXPECT_EQ(l[14],
            "  Scan Step: [Reg 1224 INT16] = 5 (1=trigger scan, 2=started, 3..7=steps, 0=idle)");
  EXPECT_EQ(l[15],
            "  Grab:      [Reg 1225] = 1 (Count [1237] = 3, Jaws: CLOSED, Step: 4/6: LOWERING TO "
            "1000mm) | Transform: [Reg 1227] = 1 (TRANSFORMING...)");
  EXPECT_EQ(l[16], "  Press Ctrl+C to terminate.");
}

TEST(DashboardTest, NormalSpeedHeaderAndIdleTexts) {
  PlcState s = newPlcState();
  // With fault, moving and in-position all false, the status falls through to IDLE.
  s.X.InPosition = false;
  std::vector<std::string> l = Lines(formatDashboard(s, 502, false));
  EXPECT_EQ(l[1], "  [PLC Simulator Active] Listening: Modbus TCP :502");
  EXPECT_NE(l[6].find("OFF (0)  IDLE       "), std::string::npos);
  EXPECT_EQ(l[15],
            "  Grab:      [Reg 1225] = 0 (Count [1237] = 0, Jaws: OPEN, Step: IDLE) | Transform: "
            "[Reg 1227] = 0 (IDLE)");
}

}  // namespace
}  // namespace plc
