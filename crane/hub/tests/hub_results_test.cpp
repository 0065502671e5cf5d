// vantor's truck and marker results taken in by the hub manager and handed
// to a real scan workflow, with crane's origin from the Modbus client's
// reference point. Files go to a temporary HOME.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "crane/hub/hub_manager.h"
#include "crane/hub/hub_ports.h"
#include "crane/hub/hub_vantor_text.h"
#include "crane/workflows/marker_result.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/statemachine.h"
#include "crane/hub/tests/hub_test_util.h"
#include "crane/testing/log_capture.h"
#include "crane/planner/truck_result.h"
#include "libcommon/testing/test_support.h"
#include "liblink/link_client.h"

namespace crane {
namespace {

// Each test feeds text straight into dispatchCommand and reads the scan workflow on the next line
// without waiting. Neither the Modbus client nor the hub manager is started here, so the results
// depend only on the text and on the reference point set beforehand.
class HubResults : public ::testing::Test {
 protected:
  void SetUp() override {
    mb_ = std::make_shared<ModbusClient>(ModbusClientOptions{});
    sm_ = std::make_shared<StateMachine>();
    scan_ = std::make_unique<ScanWorkflow>(mb_, sm_, nullptr);
    HubTiming t;
    t.link = &link_;
    hub_ = std::make_unique<HubManager>("127.0.0.1:1", 123456, sm_, mb_, t);
    sent_.Attach(*hub_);
    // The hub and the scan workflow point at each other through plain pointers, so both must exist
    // before they are wired and neither keeps the other alive.
    hub_->scanWf = scan_.get();
    SetScanHub(*scan_, hub_.get());
  }
  // The hub goes first because it holds a plain pointer to the workflow. Resetting it here also
  // ends it while sent_ still exists; as the last member, sent_ would otherwise be destroyed
  // before the hub.
  void TearDown() override {
    hub_.reset();
    scan_.reset();
  }
  // Origin (x, y, z) in 0.1 mm through a valid reference point.
  void SetOrigin(int32_t x, int32_t y, int32_t z) {
    ReferencePoint ref;
    ref.Valid = true;
    // The reference point is in mm while callers pass tenths, so 10000 becomes 1000.0 mm.
    ref.X = x / 10.0;
    ref.Y = y / 10.0;
    ref.Z = z / 10.0;
    mb_->SetRefPoint(ref);
  }
  // Drops the "held" flag, so a test that needs to know whether a result was kept must call
  // GetLastTruck itself.
  TruckResult Truck() { return scan_->GetLastTruck().first; }

  common::testing::ScopedHome home_;
  // Declared before hub_, which is given its address, so the link outlives the manager.
  liblink::Link link_;
  std::shared_ptr<ModbusClient> mb_;
  std::shared_ptr<StateMachine> sm_;
  std::unique_ptr<ScanWorkflow> scan_;
  std::unique_ptr<HubManager> hub_;
  testing::SentTexts sent_;
};

void ExpectPoint(const TruckPoint3D& p, double x, double y, double z) {
  EXPECT_NEAR(p.X, x, 1e-6);
  EXPECT_NEAR(p.Y, y, 1e-6);
  EXPECT_NEAR(p.Z, z, 1e-6);
}

TEST(ParsePoints3D, ItemsOfThreeNumbers) {
  // An item with one, two or four fields is dropped whole and its neighbours keep their order, so
  // three of the six remain.
  auto pts = parsePoints3D("1,2,3;4,5,6;bad;7,8;9,10,11,12;-1.5,2e3,0");
  ASSERT_EQ(pts.size(), 3u);
  ExpectPoint(pts[0], 1, 2, 3);
  ExpectPoint(pts[1], 4, 5, 6);
  ExpectPoint(pts[2], -1.5, 2000, 0);
  EXPECT_TRUE(parsePoints3D("").empty());
  EXPECT_TRUE(parsePoints3D("1,2,x").empty());
}

TEST_F(HubResults, InvalidResultIsHandedOnAndClearsTheCargo) {
  testing::LogCapture log;
  hub_->dispatchCommand("vantor result valid=0");
  EXPECT_EQ(log.Count("[Hub] Received vantor truck result: Valid=false, Size=(L: 0.0, W: 0.0 mm), "
                      "FenceH=0.0 mm, FloorH=0.0 mm, Yaw=0.00 deg, CranePos=(0.0, 0.0, 0.0 mm)"),
            1);
  // An invalid result still replaces the workflow's truck, but the second value of the pair stays
  // false.
  auto [t, held] = scan_->GetLastTruck();
  EXPECT_FALSE(held);
  EXPECT_FALSE(t.Valid);
  EXPECT_FALSE(scan_->GetLastCargo().has_value());
}

TEST_F(HubResults, TruckPositionAndCornersGetTheOrigin) {
  SetOrigin(10000, 500, 0);
  hub_->dispatchCommand(
      "VANTOR Result Valid=1 L=12000 W=2400 fence=850 floor=1200 yaw=1.25 ground_y=-10 "
      "floor_y=1190 rail_top_y=2040 rail_top_height=1300 "
      "corners_bottom=1000,0,2000;1,2,3;4,5,6;7,8,9 ct=1,1,1;2,2,2;3,3,3;4,4,4 "
      "head=+Z neg_end_h=1 pos=100,200,300 surface=ground");
  auto [t, held] = scan_->GetLastTruck();
  ASSERT_TRUE(held);
  EXPECT_TRUE(t.Valid);
  EXPECT_EQ(t.Length, 12000);
  EXPECT_EQ(t.Width, 2400);
  EXPECT_EQ(t.FenceHeight, 850);
  EXPECT_EQ(t.Depth, 850);
  EXPECT_EQ(t.FloorHeight, 1200);
  EXPECT_EQ(t.RailTopHeight, 1300);
  EXPECT_EQ(t.YawDeg, 1.25);
  EXPECT_EQ(t.GroundY, -10);
  EXPECT_EQ(t.FloorY, 1190);
  EXPECT_EQ(t.RailTopY, 2040);
  // The text carries head=+Z and neg_end_h=1, yet neither is taken over; both fields keep their
  // defaults.
  EXPECT_EQ(t.HeadDir, "");
  EXPECT_EQ(t.NegEndHeight, 0);
  // Raw values are origin plus pos, in 0.1 mm: 10000+100, 500+200 and 0+300.
  EXPECT_EQ(t.CraneXRaw, 10100);
  EXPECT_EQ(t.CraneYRaw, 700);
  EXPECT_EQ(t.CraneZRaw, 300);
  EXPECT_NEAR(t.CraneX, 1010.0, 1e-9);
  // The centre comes from pos alone, without the origin, with axes swapped and tenths turned into
  // mm: X = -200/10, Y = 300/10, Z = 100/10.
  EXPECT_NEAR(t.CenterX, -20.0, 1e-9);
  EXPECT_NEAR(t.CenterY, 30.0, 1e-9);
  EXPECT_NEAR(t.CenterZ, 10.0, 1e-9);
  ExpectPoint(t.CornersBottom[0], 1000, 0, 2000);
  // Crane corners are (z, -x, y) plus the origin in mm (1000, 50, 0): (1000, 0, 2000) gives
  // 2000+1000, -1000+50 and 0.
  ExpectPoint(t.CornersBottomCrane[0], 3000, -950, 0);
  ExpectPoint(t.CornersTopCrane[3], 1004, 46, 4);
}

TEST_F(HubResults, CornersBuiltFromTheBoxWhenNoneWereSent) {
  hub_->dispatchCommand(
      "vantor result valid=1 L=4000 W=2000 yaw=0 floor_y=1200 rail_top_y=0 fence=800 "
      "pos=0,0,10000");
  TruckResult t = Truck();
  EXPECT_NEAR(t.CenterY, 1000, 1e-9);
  // Half the width (1000) lies along X and half the length (2000) along Z around the centre.
  // Corners run from -X+Z through -X-Z and +X-Z to +X+Z.
  ExpectPoint(t.CornersBottom[0], -1000, 1200, 2000);
  ExpectPoint(t.CornersBottom[1], -1000, 1200, -2000);
  ExpectPoint(t.CornersBottom[2], 1000, 1200, -2000);
  ExpectPoint(t.CornersBottom[3], 1000, 1200, 2000);
  // With rail_top_y=0 the top height is floor_y plus fence: 1200+800.
  ExpectPoint(t.CornersTop[0], -1000, 2000, 2000);
  // Crane corners: (z, -x, y) with a zero origin.
  ExpectPoint(t.CornersBottomCrane[0], 2000, 1000, 1200);
  ExpectPoint(t.CornersTopCrane[2], -2000, -1000, 2000);

  // Without pos no box is built.
  hub_->dispatchCommand("vantor result valid=1 L=4000 W=2000 floor_y=1200");
  // The corners of the previous result must not linger: each is zero again, and the crane corners
  // stay zero too.
  t = Truck();
  ExpectPoint(t.CornersBottom[0], 0, 0, 0);
  ExpectPoint(t.CornersBottomCrane[0], 0, 0, 0);
}

TEST_F(HubResults, UnreadableFieldsAreSkipped) {
  // One bad field costs only itself: "nan" leaves the length at 200, and the x of pos survives an
  // unreadable y. A corner list counts only with exactly four readable points, and a pos beyond 32
  // bits is clamped to the limit.
  struct {
    const char* text;
    double length;
    int32_t xraw;
    bool cornersUsed;
  } cases[] = {
      {"vantor result valid=1 L=12m W=2400 pos=1,2", 0, 0, false},  // unit and two-part pos
      {"vantor result valid=1 l=100 L=nan length=200 pos=5,x,7", 200, 5, false},
      {"vantor result valid=1 L=100 cb=1,2,3;4,5,6;7,8,x;1,1,1", 100, 0, false},        // 3 points
      {"vantor result valid=1 L=100 cb=1,2,3;4,5,6;7,8,9;1,1,1;2,2,2", 100, 0, false},  // 5
      {"vantor result valid=1 L=100 cb=1,2,3;4,5,6;7,8,9;1,1,1", 100, 0, true},
      {"vantor result valid=1 pos=99999999999,-99999999999,0 L=1", 1, 2147483647, false},
  };
  for (auto& c : cases) {
    hub_->dispatchCommand(c.text);
    TruckResult t = Truck();
    EXPECT_EQ(t.Length, c.length) << c.text;
    EXPECT_EQ(t.CraneXRaw, c.xraw) << c.text;
    // A non-zero X in the first corner shows that the sent list was used, as each cb list here
    // starts with X=1.
    EXPECT_EQ(t.CornersBottom[0].X != 0, c.cornersUsed) << c.text;
  }
  // The truck of the last case is still held, so this checks the lower clamp. The minimum is
  // written as a subtraction because 2147483648 does not fit in an int.
  EXPECT_EQ(Truck().CraneYRaw, -2147483647 - 1);
}

TEST_F(HubResults, MarkerKeptWhenValidDroppedWhenEmptyOutsideMarkerMode) {
  SetOrigin(10000, 0, 5000);
  testing::LogCapture log;
  hub_->dispatchCommand(
      "vantor marker valid=TRUE x=12.5 y=-3 z=40 r=150 ground_y=-3 surface=ground pos=100,200,300");
  // The logged position already includes the origin and is in mm: (10000+100)/10, (0+200)/10 and
  // (5000+300)/10.
  EXPECT_EQ(log.Count("[Hub] Received vantor marker result: Valid=true, Center=(X: 12.5, Y: -3.0, "
                      "Z: 40.0 mm), GroundY=-3.0 mm, Radius=150.0 mm, CranePos=(1010.0, 20.0, "
                      "530.0 mm)"),
            1);
  auto [m, held] = scan_->GetLastMarker();
  ASSERT_TRUE(held);
  EXPECT_EQ(m.CraneXRaw, 10100);
  EXPECT_EQ(m.CraneYRaw, 200);
  EXPECT_EQ(m.CraneZRaw, 5300);
  EXPECT_EQ(m.Radius, 150);
  EXPECT_EQ(m.X, 12.5);

  // An empty marker in truck mode is logged and dropped.
  hub_->dispatchCommand("vantor marker valid=0");
  EXPECT_EQ(log.Count("[Hub] Received vantor marker result: Valid=false"), 1);
  auto [m2, held2] = scan_->GetLastMarker();
  EXPECT_TRUE(held2);
  EXPECT_EQ(m2.CraneXRaw, 10100);

  // "radius" is the long key; valid only for "1" or "true".
  hub_->dispatchCommand("vantor marker valid=yes radius=90 pos=0,0,0");
  // Still the 150 of the first marker, so the one with radius=90 was not stored.
  EXPECT_EQ(scan_->GetLastMarker().first.Radius, 150);
  // "groundy" is accepted as well as the "ground_y" used above.
  hub_->dispatchCommand("vantor marker valid=1 radius=90 groundy=4 pos=0,0,0");
  EXPECT_EQ(scan_->GetLastMarker().first.Radius, 90);
  EXPECT_EQ(scan_->GetLastMarker().first.GroundY, 4);
}

}  // namespace
}  // namespace crane
