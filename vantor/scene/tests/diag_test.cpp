/*
 * Drives the scan diagnostics with hand-made times and checks the counters, the lists of worst
 * cases and the report text. Frames and positions go in through RecordScanFrame and
 * RecordPosUpdate at times relative to a fixed start, so the expected steps do not depend on the
 * real clock. The order of calls matters, because steps, gaps and stalls are measured against the
 * previous event. The report tests compare either the whole text with a fixture or single lines of
 * it.
 */
#include "vantor/scene/diag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vantor {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class DiagTest : public ::testing::Test {
 protected:
  ScanDiag d;
  // An hour past SceneTime{}, so test times, negative offsets included, stay clear of the default
  // value.
  SceneTime t0 = SceneTime{} + std::chrono::hours(1);
  SceneTime At(int64_t ms) const { return t0 + milliseconds(ms); }
  void Frame(int64_t ms, uint32_t word, int64_t send = 0, int z = 0) {
    d.RecordScanFrame(At(ms), send, word, z, false, microseconds(50));
  }
  void Pos(int64_t ms, int z) { d.RecordPosUpdate(At(ms), z); }
};

// Fixtures sit beside this source file.
std::string Fixture(const std::string& name) {
  std::string dir = __FILE__;
  // Keeps the slash. With no slash in the path, npos + 1 is 0 and the name becomes relative to the
  // working directory.
  dir.resize(dir.rfind('/') + 1);
  std::ifstream f(dir + "fixtures/scene/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(DiagTest, CounterModeGaps) {
  int ms = 0;
  // Missing is the step less one: 3 to 5 gives 1, 5 to 10 gives 4, and the backward step 10 to 4
  // gives -7.
  for (uint32_t w : {1u, 2u, 3u, 5u, 10u, 4u}) Frame(ms += 20, w);
  EXPECT_FALSE(d.lidarTsMode);
  EXPECT_EQ(d.FrameIDGaps, 3);
  ASSERT_EQ(d.FrameIDGapLog.size(), 3u);
  EXPECT_EQ(d.FrameIDGapLog[0].Missing, 1);
  EXPECT_EQ(d.FrameIDGapLog[1].Missing, 4);
  EXPECT_EQ(d.FrameIDGapLog[2].Missing, -7);
  EXPECT_EQ(d.FrameIDGapLog[2].RxDtMs, 20);
  EXPECT_EQ(d.FrameIDGapLog[2].SendDtMs, -1);  // no send times
}

TEST_F(DiagTest, CounterWrapIsNoGapAndZeroWordsNeverGap) {
  Frame(0, 0xFFFFFFFFu);
  Frame(20, 0);
  EXPECT_EQ(d.FrameIDGaps, 0);
  d.Reset();
  for (int i = 0; i < 5; ++i) Frame(i * 20, 0);
  EXPECT_EQ(d.FrameIDGaps, 0);
}

TEST_F(DiagTest, TimestampMode) {
  uint32_t w = 5000000;
  Frame(0, w);
  Frame(20, w += 20000);
  EXPECT_TRUE(d.lidarTsMode);
  EXPECT_EQ(d.lidarPeriodUs, 20000u);
  Frame(40, w += 20000);
  Frame(100, w += 60000);  // three periods: beyond the 33 ms limit
  Frame(120, w);           // repeated stamp
  Frame(140, w += 33000);  // at the limit: no gap
  EXPECT_EQ(d.FrameIDGaps, 2);
  ASSERT_EQ(d.FrameIDGapLog.size(), 2u);
  EXPECT_EQ(d.FrameIDGapLog[0].Missing, 2);
  EXPECT_EQ(d.FrameIDGapLog[1].Missing, 0);
  // The repeated stamp counts as a gap with Missing 0 yet leaves the minimum step at 20000.
  EXPECT_EQ(d.lidarDtMinUs, 20000u);
  EXPECT_EQ(d.lidarDtMaxUs, 60000u);
  Frame(160, w += 10000);  // a shorter step of at least 5 ms lowers the period
  EXPECT_EQ(d.lidarPeriodUs, 10000u);
}

TEST_F(DiagTest, EleventhGapCountedNotListed) {
  uint32_t w = 1;
  for (int i = 0; i < 12; ++i) Frame(i * 20, w += 2);
  EXPECT_EQ(d.FrameIDGaps, 11);
  EXPECT_EQ(d.FrameIDGapLog.size(), 10u);
}

TEST_F(DiagTest, StallThresholds) {
  Frame(0, 1, 1000);
  Frame(99, 2, 1010);
  EXPECT_EQ(d.ScanStallCount, 0);
  Frame(199, 3, 1020);
  EXPECT_EQ(d.ScanStallCount, 1);
  Frame(200, 4, 1120);  // a send step of 100 ms stalls too
  EXPECT_EQ(d.ScanStallCount, 2);
  EXPECT_EQ(d.ScanStallTop[1].SendDtMs, 100);  // equal keys keep their order
  EXPECT_EQ(d.ScanSendDtMinMs, 10);
  EXPECT_EQ(d.ScanSendDtMaxMs, 100);
  EXPECT_EQ(d.ScanRxDtMinMs, 1);
  Pos(300, 0);
  // The position steps are 349 and 350 ms; only the second reaches the stall limit.
  Pos(649, 0);
  EXPECT_EQ(d.PosStallCount, 0);
  Pos(999, 10);
  EXPECT_EQ(d.PosStallCount, 1);
  EXPECT_EQ(d.PosStallTop[0].DZ, 10);
  EXPECT_EQ(d.PosZMovesScan, 1);
  // -1 because no earlier slice change exists to measure from.
  EXPECT_EQ(d.ZJumpTop[0].MoveDtMs, -1);
}

TEST_F(DiagTest, PositionsBeforeTheFirstFrameAndStopped) {
  Pos(0, 0);
  Pos(10, 10);
  EXPECT_EQ(d.PosUpdatesTotal, 2);
  EXPECT_EQ(d.PosUpdatesScan, 0);
  Frame(20, 1);
  Pos(30, 20);  // the first change after the scan began counts from slice 10
  EXPECT_EQ(d.PosZMovesScan, 1);
  EXPECT_EQ(d.ZJumpTop[0].PrevZ, 10);
  EXPECT_EQ(d.ZJumpTop[0].FramesAtPrevZ, 1);
  d.Stopped = true;
  Frame(40, 2);
  Pos(50, 30);
  EXPECT_EQ(d.ScanFrames, 1);
  EXPECT_EQ(d.PosUpdatesTotal, 3);
}

TEST_F(DiagTest, TopListsKeepTheWorstTen) {
  // Leaves |dZ| 14 down to 5 in the list; the -14 then pushes out the 5, so the last entry is 6.
  for (int i = 0; i < 15; ++i) d.insertZJump({0, i, i, 0, i % 3, 0});
  d.insertZJump({0, -14, -14, 0, 7, 0});
  ASSERT_EQ(d.ZJumpTop.size(), 10u);
  EXPECT_EQ(d.ZJumpTop[0].DZ, -14);  // equal |dZ|: larger move_dt first
  EXPECT_EQ(d.ZJumpTop[1].DZ, 14);
  EXPECT_EQ(d.ZJumpTop[9].DZ, 6);
}

TEST(ZSpacingTest, StepsAndGaps) {
  std::vector<Point3D> pts;
  // Heights are rounded to whole millimetres, so 10.2 joins 10 and 0.4 joins 0; the NaN and 1e20
  // points are left out. The five slices 0, 10, 20, 30 and 80 have steps 10, 10, 10 and 50.
  for (float z : {0.f, 10.f, 10.2f, 20.f, 30.f, 80.f, 0.4f}) pts.push_back({0, 0, z});
  pts.push_back({0, 0, NAN});
  pts.push_back({0, 0, 1e20f});
  const ZSpacing sp = AnalyzeDotZSpacing(pts);
  EXPECT_EQ(sp.Count, 5);
  EXPECT_EQ(sp.MinZ, 0);
  EXPECT_EQ(sp.MaxZ, 80);
  EXPECT_EQ(sp.Median, 10);
  EXPECT_EQ(sp.P90, 50);
  EXPECT_EQ(sp.Max, 50);
  ASSERT_EQ(sp.Gaps.size(), 4u);
  EXPECT_EQ(sp.Gaps[0], (zSliceGap{30, 80, 50}));
  EXPECT_EQ(sp.Gaps[1], (zSliceGap{0, 10, 10}));
  EXPECT_EQ(AnalyzeDotZSpacing({}).Count, 0);
  const ZSpacing one = AnalyzeDotZSpacing({{0, 0, -2.5f}});
  EXPECT_EQ(one.Count, 1);
  EXPECT_EQ(one.MinZ, -3);
  EXPECT_TRUE(one.Gaps.empty());
}

TEST_F(DiagTest, ReportOfAClearedScene) {
  EXPECT_EQ(d.FormatReport({}, 0), Fixture("report_empty.txt"));
}

TEST_F(DiagTest, ReportWithGapsAndStalls) {
  // Time-stamp frames at 20 ms with one lost frame and one late delivery,
  // positions every 40 ms with one stall, over a cloud with a gap.
  uint32_t w = 1000000;
  int64_t send = 50000;
  int ms = 0;
  Pos(-10, 0);
  for (int i = 0; i < 10; ++i) {
    // Frame 5 moves the stamp and send time by two periods but arrives after 20 ms, which is the
    // lost frame; frame 7 arrives 150 ms after its predecessor with a normal stamp.
    const uint32_t step = i == 5 ? 40000 : 20000;
    w += step;
    send += step / 1000;
    ms += i == 7 ? 150 : 20;
    d.RecordScanFrame(At(ms), send, w, (i / 2) * 10, i % 2 == 1, microseconds(100 + i));
    if (i % 2 == 1) Pos(ms + (i == 9 ? 400 : 5), ((i + 1) / 2) * 10);
  }
  std::vector<Point3D> cloud;
  for (float z : {0.f, 10.f, 20.f, 30.f, 80.f}) cloud.push_back({0, 0, z});
  const std::string got = d.FormatReport(cloud, 3);
  EXPECT_EQ(got, Fixture("report_gaps.txt")) << got;
}

TEST_F(DiagTest, ReportDurationRoundsHalvesUp) {
  d.RecordScanFrame(At(0), 0, 0, 0, false, microseconds(1));
  // 2.5 ms rounds to 3, and the rate follows the rounded value: one interval in 3 ms is 333.3 Hz,
  // where 2.5 ms would give 400.
  d.RecordScanFrame(At(0) + microseconds(2500), 0, 0, 0, false, microseconds(1));
  const std::string r = d.FormatReport({}, 0);
  EXPECT_NE(r.find("short=0, duration=3ms (333.3 Hz)\n"), std::string::npos) << r;
}

TEST_F(DiagTest, ZGapHintWithSmoothTiming) {
  std::vector<Point3D> cloud;
  // No frame or position is recorded, so the timing shows no stall, and the 50 mm gap over a
  // median of 10 gives 5.0x.
  for (float z : {0.f, 10.f, 20.f, 30.f, 80.f}) cloud.push_back({0, 0, z});
  const std::string r = d.FormatReport(cloud, 0);
  EXPECT_NE(r.find("  - Z gap max=50 mm (5.0x median) with smooth scan/pos timing"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("  [Gap#1] Z: 30 -> 80 mm | dZ=50 mm (5.0x median)\n"), std::string::npos);
}

}  // namespace
}  // namespace vantor
