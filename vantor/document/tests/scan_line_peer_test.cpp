// Scan-data and position lines built by python3 (struct, zlib, base64) are
// decoded and placed where the scan geometry puts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "libcommon/testing/test_support.h"
#include "vantor/document/protocol.h"
#include "vantor/scene/scene.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;

std::vector<std::string> PythonLines() {
  TempDir home;
  std::string dir = __FILE__;  // the script sits beside this source file
  dir.resize(dir.rfind('/') + 1);
  ChildProcess::Options o;
  o.args = {dir + "fixtures/scene/scan_lines.py"};
  o.env["HOME"] = home.path();
  ChildProcess p("/usr/bin/python3", o);
  std::vector<std::string> lines;
  while (auto l = p.ReadLine(std::chrono::seconds(10))) lines.push_back(*l);
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.ErrOutput();
  return lines;
}

// Where a sample lands: angle in 0.01 degree, range in 2 mm units.
Point3D Expected(int angle, int range, float xIndex, float sliceZ) {
  const double th = static_cast<int16_t>(angle) * 3.1415925 / 100 / 180;
  return {static_cast<float>(std::sin(th) * 2 * range + xIndex),
          static_cast<float>(std::cos(th) * 2 * range + 7000), sliceZ};
}

TEST(ScanLinePeerTest, PythonLinesArePlacedByTheGeometry) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const auto lines = PythonLines();
  ASSERT_EQ(lines.size(), 8u);
  Scene s = NewScene();
  std::vector<std::string> chats;
  std::vector<std::vector<Point3D>> afterEach;
  for (const auto& line : lines) {
    const DecodedLine d = DecodeLine(line);
    if (d.kind == kLineChat) {
      if (auto pos = ParseCoordinates(d.payload)) {
        s.SetRealtimeTarget(pos->X, pos->Y, pos->Z);
      } else {
        chats.push_back(d.payload);
      }
    } else if (d.kind == kLineScan) {
      s.RxScanData(d.payload);
      afterEach.push_back(s.Dots);
    }
  }
  EXPECT_EQ(chats, (std::vector<std::string>{"vantor hooks 0,0,0,0 pos=1,2,3,4"}));
  ASSERT_EQ(afterEach.size(), 3u);
  const std::vector<Point3D> first = {Expected(9000, 1000, 50, 100), Expected(9008, 2000, 50, 100),
                                      Expected(9016, 0, 50, 100), Expected(9024, 65535, 50, 100)};
  // The 400 mm move spreads the two frames buffered at slice 100 over 100 and
  // 300; the frame at the new position then fills slice 500.
  std::vector<Point3D> want = first;
  want.push_back(Expected(18000, 3500, 50, 300));
  want.push_back(Expected(18008, 3500, 50, 300));
  for (int a : {-4500, -4492, -4484}) want.push_back(Expected(a, 500, -20, 500));
  auto expectNear = [](const std::vector<Point3D>& got, const std::vector<Point3D>& exp) {
    ASSERT_EQ(got.size(), exp.size());
    for (size_t i = 0; i < exp.size(); ++i) {
      EXPECT_NEAR(got[i].X, exp[i].X, 0.02) << i;
      EXPECT_NEAR(got[i].Y, exp[i].Y, 0.02) << i;
      EXPECT_EQ(got[i].Z, exp[i].Z) << i;
    }
  };
  expectNear(afterEach[0], first);
  expectNear(afterEach[1], {Expected(18000, 3500, 50, 100), Expected(18008, 3500, 50, 100)});
  expectNear(s.Dots, want);
  EXPECT_EQ(s.Diag.ScanFrames, 3);
  EXPECT_EQ(s.Diag.OverwrittenFrames, 1);
  EXPECT_EQ(s.Diag.InterpolatedFrames, 1);
  EXPECT_EQ(s.Diag.FrameIDGaps, 0);
  EXPECT_EQ(s.Diag.ScanSendDtMaxMs, 20);
}

}  // namespace
}  // namespace vantor
