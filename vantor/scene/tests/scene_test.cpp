/*
 * Feeds the scene positions and raw scan frames at chosen times and checks where the points end
 * up. A position sets the slice and X, the frames that follow replace that slice and fill a
 * buffer, and the next change of slice may spread the buffer over the distance moved. The
 * fixture's helpers call the versions that take a time, so the time limits do not depend on the
 * real clock. Call order matters: a frame lands in the slice the last position chose.
 */
#include "vantor/scene/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace vantor {
namespace {

using std::chrono::milliseconds;

// Builds the bytes RxScanDataAt reads: big-endian send time, word and angle, two zero bytes, then
// one 16-bit range per sample. The angle is in hundredths of a degree and a range unit is 2 mm.
std::string Frame(uint32_t word, int16_t angle, const std::vector<uint16_t>& ranges,
                  int64_t send_ms = 0) {
  std::string f;
  for (int i = 7; i >= 0; --i)
    f.push_back(static_cast<char>(static_cast<uint64_t>(send_ms) >> (8 * i)));
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(word >> (8 * i)));
  f.push_back(static_cast<char>(static_cast<uint16_t>(angle) >> 8));
  f.push_back(static_cast<char>(angle & 0xFF));
  f += std::string(2, '\0');
  for (uint16_t r : ranges) {
    f.push_back(static_cast<char>(r >> 8));
    f.push_back(static_cast<char>(r & 0xFF));
  }
  return f;
}

class SceneTest : public ::testing::Test {
 protected:
  Scene s = NewScene();
  SceneTime t0 = SceneTime{} + std::chrono::hours(1);
  SceneTime At(int ms) const { return t0 + milliseconds(ms); }
  void Pos(int ms, float z, float x = 0) { s.SetRealtimeTargetAt(At(ms), x, 0, z); }
  void Rx(int ms, const std::string& f) { s.RxScanDataAt(At(ms), f); }
  std::set<float> SliceZs() const {
    std::set<float> z;
    for (const auto& p : s.Dots) z.insert(p.Z);
    return z;
  }
};

TEST_F(SceneTest, ParseCoordinates) {
  const Point3D want{-200, 300, 100};
  EXPECT_EQ(ParseCoordinates("pos 1000,2000,3000"), want);
  EXPECT_EQ(ParseCoordinates("  pos1000 2000 3000 7"), want);
  EXPECT_EQ(ParseCoordinates("\tpos +1000\t2000  3000"), want);
  // 3e9 fits a float but exceeds a signed 32-bit number, 1e40 does not fit a float, and the prefix
  // must match in case.
  for (const char* bad : {"pos 1 2", "Pos 1 2 3", "po", "pos 1 x 3", "pos 1 2 nan", "pos 1 2 inf",
                          "pos 1e40 2 3", "pos 3e9 2 3", "pos ++1 2 3", "xpos 1 2 3"}) {
    EXPECT_FALSE(ParseCoordinates(bad).has_value()) << bad;
  }
}

TEST_F(SceneTest, NewSceneIsCleared) {
  EXPECT_EQ(s.ZIndex, -12500);
  EXPECT_EQ(s.liveSliceStart, -1);
  EXPECT_EQ(s.Truck.FloorPlane.B, 1);
  EXPECT_EQ(s.Truck.GroundPlane.B, 1);
  EXPECT_EQ(s.Load.State, "idle");
  EXPECT_FALSE(s.RectDeck.IsValid());
  // A cleared rectangle is invalid yet still has a unit direction.
  EXPECT_EQ(s.RectDeck.DirU, (Point3D{1, 0, 0}));
}

TEST_F(SceneTest, SliceQuantisation) {
  // Heights are cut towards zero to tens: -19 gives -10. The limits are -12500 and 12499, so the
  // top slice is not a multiple of ten.
  const std::pair<float, int> cases[] = {{14.9f, 10},      {-15, -10},       {-19, -10},
                                         {12504, 12499},   {99999, 12499},   {12490, 12490},
                                         {-12505, -12500}, {-12510, -12500}, {1e30f, 12499},
                                         {-1e30f, -12500}, {4.9f, 0},        {5, 0}};
  for (auto [z, want] : cases) {
    Pos(0, z);
    EXPECT_EQ(s.ZIndex, want) << z;
    EXPECT_EQ(s.LastZ, want) << z;
  }
}

TEST_F(SceneTest, NonFinitePositionIsRefused) {
  Pos(0, 100, 5);
  s.SetRealtimeTargetAt(At(1), NAN, 0, 0);
  s.SetRealtimeTargetAt(At(2), 0, 0, INFINITY);
  EXPECT_EQ(s.ZIndex, 100);
  EXPECT_EQ(s.XIndex, 5);
  EXPECT_EQ(s.Diag.PosUpdatesTotal, 1);
}

TEST_F(SceneTest, OffsetsFromOutsideAreChecked) {
  EXPECT_TRUE(s.SetPointOffset({1, -2, 3}));
  EXPECT_FALSE(s.SetPointOffset({NAN, 0, 0}));
  EXPECT_FALSE(s.SetPointOffset({0, INFINITY, 0}));
  EXPECT_FALSE(s.SetPointOffset({0, 0, 2e6f}));
  EXPECT_EQ(s.PointOffset, (Point3D{1, -2, 3}));
}

TEST_F(SceneTest, FramePlacementGeometry) {
  ASSERT_TRUE(s.SetPointOffset({10, 20, 30}));
  Pos(0, 500, 250);  // slice 500, XIndex 250
  // 180 degrees (straight down) at 7000 mm, then 90.08 degrees, sample angles 0.08 apart.
  Rx(1, Frame(1, 18000, {3500}));
  ASSERT_EQ(s.Dots.size(), 1u);
  EXPECT_NEAR(s.Dots[0].X, 250 + 10, 2e-3);  // the angle constant sits just below pi
  EXPECT_NEAR(s.Dots[0].Y, 0 + 20, 2e-3);
  EXPECT_EQ(s.Dots[0].Z, 530);
  // Starts one sample before 90 degrees, so the second one points along X: 2 * 1000 + 250 + 10 is
  // 2260.
  Rx(2, Frame(2, 8992, {0, 1000}));  // 89.92 and 90.00 degrees
  ASSERT_EQ(s.Dots.size(), 2u);      // the same slice: replaced
  EXPECT_EQ(s.Dots[0].X, 260);       // a range of 0 sits at the lidar
  EXPECT_EQ(s.Dots[0].Y, 7020);
  EXPECT_NEAR(s.Dots[1].X, 2000 + 260, 1e-3);
  EXPECT_NEAR(s.Dots[1].Y, 7020, 1e-2);
  // The angle count wraps as a 16-bit number: 32760 + 8 = -32768 (-327.68 deg = 32.32 deg).
  Rx(3, Frame(3, 32760, {0, 500}));
  const double th = -32768 * 3.1415925 / 100 / 180;
  EXPECT_NEAR(s.Dots[1].X, std::sin(th) * 1000 + 260, 1e-2);
  EXPECT_NEAR(s.Dots[1].Y, std::cos(th) * 1000 + 7020, 1e-2);
}

TEST_F(SceneTest, FrameLengths) {
  Pos(0, 0);
  Rx(1, std::string(15, '\0'));
  EXPECT_EQ(s.Diag.ShortFrames, 1);
  EXPECT_EQ(s.RxCount, 1);
  EXPECT_EQ(s.LastCh, 100);
  EXPECT_EQ(s.LastLength, 15);
  EXPECT_TRUE(s.pendingFrames.empty());
  Rx(2, Frame(1, 0, {}) + "\x01");  // 17 bytes: the odd byte is ignored
  EXPECT_TRUE(s.Dots.empty());
  Rx(3, Frame(2, 0, {7}));  // 18 bytes: one point
  EXPECT_EQ(s.Dots.size(), 1u);
  Rx(4, Frame(3, 0, {}));  // 16 bytes: clears its slice, becomes the empty live slice
  EXPECT_TRUE(s.Dots.empty());
  EXPECT_EQ(s.liveSliceStart, 0);
  EXPECT_EQ(s.pendingFrames.size(), 3u);
  // The 15-byte frame is not among these three.
  EXPECT_EQ(s.Diag.ScanFrames, 3);
  EXPECT_EQ(s.Diag.OverwrittenFrames, 1);  // only the frame that cut a point counts
}

TEST_F(SceneTest, FrameAtOldSliceRemovesOnlyThatSlice) {
  // Slice 10 takes in points within 0.5 mm: 10.4 and 9.6 go, 10.6 stays.
  s.Dots = {{1, 1, 0}, {2, 2, 10.4f}, {3, 3, 20}, {4, 4, 9.6f}, {5, 5, 10.6f}};
  s.DotsChanged();
  Pos(0, 10);
  Rx(1, Frame(1, 0, {100}));
  ASSERT_EQ(s.Dots.size(), 4u);
  EXPECT_EQ(s.Dots[0].X, 1);
  EXPECT_EQ(s.Dots[1].X, 3);
  EXPECT_EQ(s.Dots[2].X, 5);
  EXPECT_EQ(s.Dots[3].Z, 10);
  EXPECT_EQ(s.Diag.OverwrittenFrames, 1);
  // Moving on and coming back to slice 10 removes that slice by scanning.
  Pos(100, 40);
  Rx(101, Frame(2, 0, {100, 100}));
  Pos(3000, 10);
  Rx(3001, Frame(3, 0, {100, 100, 100}));
  // Three older points, two at slice 40 and three new ones. The frame at 40 found nothing to
  // replace, so the count rises by just one.
  EXPECT_EQ(s.Dots.size(), 3u + 2u + 3u);
  EXPECT_EQ(s.Diag.OverwrittenFrames, 2);
}

TEST_F(SceneTest, SpreadsBufferedFramesOverAMove) {
  Pos(0, 0);
  for (int i = 0; i < 12; ++i) Rx(10 + i, Frame(i + 1, 0, {static_cast<uint16_t>(100 + i)}));
  EXPECT_EQ(s.Dots.size(), 1u);  // only the live slice holds the last frame
  // 100 mm at 20 mm each gives 5 slices, and slice j takes frame 12 * j / 5 in whole numbers: 0,
  // 2, 4, 7, 9. Four of the five count as interpolated.
  Pos(500, 100);
  EXPECT_EQ(s.Diag.InterpolatedFrames, 4);
  ASSERT_EQ(s.Dots.size(), 5u);
  const float wantZ[] = {0, 20, 40, 60, 80};
  const int wantFrame[] = {0, 2, 4, 7, 9};
  for (int j = 0; j < 5; ++j) {
    EXPECT_NEAR(s.Dots[j].Z, wantZ[j], 1e-4);
    // Angle 0 points straight up, so Y is the lidar height plus twice the range.
    EXPECT_NEAR(s.Dots[j].Y, 7000 + 2 * (100 + wantFrame[j]), 1e-3) << j;
  }
  EXPECT_EQ(s.liveSliceStart, -1);
  EXPECT_TRUE(s.pendingFrames.empty());
  EXPECT_TRUE(s.prevPendingFrames.empty());
  Rx(600, Frame(13, 0, {1}));  // a live slice of its own at 100
  EXPECT_EQ(s.Dots.size(), 6u);
  EXPECT_EQ(s.Dots.back().Z, 100);
}

TEST_F(SceneTest, MovesThatSpreadNothing) {
  // 20 mm is under the 25 mm minimum, 1000 mm over the 800 mm maximum, and 2500 ms past the 2000
  // ms age limit.
  struct Case {
    float to;
    int at_ms;
  } cases[] = {{20, 500}, {1000, 500}, {100, 2500}};
  for (const auto& c : cases) {
    s.Clear();
    Pos(0, 0);
    for (int i = 0; i < 4; ++i) Rx(10 + i, Frame(i + 1, 0, {100}));
    Pos(c.at_ms, c.to);
    EXPECT_EQ(s.Diag.InterpolatedFrames, 0) << c.to;
    EXPECT_EQ(s.Dots.size(), 1u);
    EXPECT_EQ(s.prevPendingFrames.size(), 4u);  // kept for a following move
  }
}

TEST_F(SceneTest, KeptCopyFeedsTheNextMoveWithin120ms) {
  for (int late : {0, 1}) {
    s.Clear();
    Pos(0, 0);
    for (int i = 0; i < 3; ++i) Rx(10 + i, Frame(i + 1, 0, {static_cast<uint16_t>(100 + i)}));
    Pos(100, 10);  // 10 mm: not spread, the three frames are kept
    ASSERT_EQ(s.prevPendingFrames.size(), 3u);
    // 120 ms after the frames were kept is still in time, 121 ms is not.
    Pos(late ? 221 : 220, 110);  // 110 mm from the kept anchor
    if (late) {
      EXPECT_EQ(s.Diag.InterpolatedFrames, 0);
      EXPECT_TRUE(s.prevPendingFrames.empty());  // dropped at a change that kept nothing
      continue;
    }
    // 110 mm would allow 5 slices, but three frames limit it to 3, at 0, 36.67 and 73.33.
    EXPECT_EQ(s.Diag.InterpolatedFrames, 2);
    EXPECT_TRUE(s.prevPendingFrames.empty());
    ASSERT_EQ(s.Dots.size(), 3u);
    EXPECT_EQ(s.Dots[0].Z, 0);
    EXPECT_NEAR(s.Dots[1].Z, 110.0f / 3, 1e-3);
    EXPECT_NEAR(s.Dots[2].Z, 220.0f / 3, 1e-3);
  }
}

TEST_F(SceneTest, BufferHoldsAtMost64Frames) {
  Pos(0, 0);
  for (int i = 0; i < 100; ++i) Rx(i, Frame(i + 1, 0, {1}));
  ASSERT_EQ(s.pendingFrames.size(), kMaxPendingFrames);
  // 100 frames less the 64 held means words 1 to 36 were dropped, oldest first.
  EXPECT_EQ(s.pendingFrames.front().lidarUs, 37u);
  EXPECT_EQ(s.Dots.size(), 1u);
}

TEST_F(SceneTest, ClearKeepsHooksAndPosition) {
  Pos(0, 1230, 77);
  Rx(1, Frame(1, 0, {1, 2, 3}));
  s.Hooks.HasHooks = true;
  s.PointOffset = {1, 2, 3};
  // Resets the cloud, offset, target, anchor and counters, but leaves the slice and X, so a new
  // scan starts from the last known position.
  s.Clear();
  EXPECT_TRUE(s.Dots.empty());
  EXPECT_TRUE(s.Hooks.HasHooks);
  EXPECT_EQ(s.ZIndex, 1230);
  EXPECT_EQ(s.XIndex, 77);
  EXPECT_EQ(s.PointOffset, Point3D{});
  EXPECT_FALSE(s.HasTarget);
  EXPECT_FALSE(s.hasPendingAnchor);
  EXPECT_EQ(s.Diag.ScanFrames, 0);
  EXPECT_EQ(s.RxCount, 0);
}

}  // namespace
}  // namespace vantor
