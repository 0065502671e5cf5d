// Status and scene snapshots, their JSON, the point classes and the points
// payload.
#include "vantor/document/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libcommon/base64.h"
#include "vantor/document/cargo.h"
#include "vantor/document/doc.h"
#include "vantor/document/tests/live_test_util.h"

namespace vantor {
namespace {

using testing::DocFixture;

// Reads four bytes as little-endian by starting at the highest one: 01 02 00 00 gives 513.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
// Each byte goes through uint8_t first; a negative char would otherwise extend its sign over the
// high byte.
int16_t i16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

TEST_F(DocFixture, EmptySceneGivesAnEightBytePayload) {
  doc.Clear();
  const std::string b = doc.PointsBinary();
  ASSERT_EQ(b.size(), 8u);
  // The header is two 32-bit numbers, the point count and the points version, and it is present
  // even with no points.
  EXPECT_EQ(u32(b, 0), 0u);
  EXPECT_EQ(u32(b, 4), doc.Versions().points);
}

TEST_F(DocFixture, PayloadKeepsTheBoxAndRoundsHalvesAway) {
  // The lower edges of the box belong to it and the upper ones do not: x = 4000, z = 12500 and y =
  // 5000 drop their points, while x = -4000, z = -12500 and y = -3000 are kept. Three of the six
  // remain, in their input order.
  doc.LoadPoints({{4000, 0, 0},
                  {0, 0, 12500},
                  {-4000, 1234.5f, -12500},
                  {1, -0.5f, -2.5f},
                  {0, 5000, 0},
                  {0, -3000, 0}},
                 "edges");
  const std::string b = doc.PointsBinary();
  // Eight header bytes, then six coordinate bytes and one class byte per point, 29 in all. The
  // coordinates of all points come first, so the classes start at 8 + 18.
  ASSERT_EQ(b.size(), 8u + 7 * 3);
  EXPECT_EQ(u32(b, 0), 3u);
  EXPECT_EQ(u32(b, 4), static_cast<uint32_t>(doc.Versions().points));
  // Halves move away from zero on both sides: 1234.5 becomes 1235, -0.5 becomes -1 and -2.5
  // becomes -3.
  const int16_t want[3][3] = {{-4000, 1235, -12500}, {1, -1, -3}, {0, -3000, 0}};
  for (int p = 0; p < 3; ++p) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(i16(b, 8 + 6 * p + 2 * k), want[p][k]) << p << k;
  }
  // A cleared scene has no levels or planes: every point is "other".
  for (int p = 0; p < 3; ++p) EXPECT_EQ(b[8 + 18 + p], 0);
}

// A flat deck at y = 1000 whose rectangle runs 2000 mm along X.
Scene deckScene() {
  // The planes agree with the levels: 1 * y - 1000 = 0 holds at y = 1000, and 1 * y + 500 = 0 at y
  // = -500. HalfW and HalfH are half sizes, so the deck spans x from -2000 to 2000 and z from
  // -1000 to 1000.
  Scene s = NewScene();
  s.Deck = 1000;
  s.Ground = -500;
  s.RailTop = 2500;
  s.PlaneDeck = {0, 1, 0, -1000};
  s.PlaneGround = {0, 1, 0, 500};
  s.RectDeck.Center = {0, 1000, 0};
  s.RectDeck.DirU = {1, 0, 0};
  s.RectDeck.DirV = {0, 0, 1};
  s.RectDeck.HalfW = 2000;
  s.RectDeck.HalfH = 1000;
  return s;
}

TEST(ClassifyTest, DeckRailGroundOther) {
  Scene s = deckScene();
  ASSERT_TRUE(s.RectDeck.IsValid());
  struct Case {
    Point3D p;
    uint8_t want;
    const char* why;
  };
  const Case cases[] = {
      {{0, 1000, 0}, kClassDeck, "on the deck"},
      {{2050, 1010, 0}, kClassDeck, "within the 60 mm margin"},
      {{2070, 1000, 0}, kClassOther, "70 mm beyond the end: not deck, too low for a rail"},
      {{2000, 2000, 0}, kClassRail, "end wall"},
      {{0, 2000, 1050}, kClassRail, "side wall"},
      {{0, 2600, 1000}, kClassOther, "above the rail top + 80"},
      {{3000, -500, 3000}, kClassGround, "on the ground"},
      {{3000, 200, 3000}, kClassOther, "between the levels"},
  };
  for (const Case& c : cases) {
    s.Dots = {c.p};
    const ClassifiedPoints r = ClassifyInBox(s);
    ASSERT_EQ(r.classes.size(), 1u) << c.why;
    EXPECT_EQ(r.classes[0], c.want) << c.why;
  }

  // Without a usable deck plane the level alone decides, the rectangle unused.
  s.PlaneDeck = Plane{0, 1, 0, -5};  // |D| <= 10
  // The first point was "other" while the rectangle counted, being 70 mm past its end; now its
  // height alone makes it deck. The second lies 160 mm above the deck level, too far for it.
  s.Dots = {{2070, 1000, 0}, {0, 1160, 0}};
  const ClassifiedPoints r = ClassifyInBox(s);
  EXPECT_EQ(r.classes, (std::vector<uint8_t>{kClassDeck, kClassOther}));

  // Without a usable rectangle nothing is rail.
  s = deckScene();
  // The same point was the end wall, a rail, in the table above.
  s.RectDeck = Rect3D::Cleared();
  s.Dots = {{2000, 2000, 0}};
  EXPECT_EQ(ClassifyInBox(s).classes, (std::vector<uint8_t>{kClassOther}));
}

// An idle load is left out of a snapshot unless it has placed indices, and an empty state leaves
// it out even then. For the plan, a valid scene plan is not needed: the cargo's own valid plan
// stands in for it.
TEST(SnapshotRulesTest, LoadAndPlanSelection) {
  Scene s = NewScene();
  s.Load = LoadProgress::Idle();
  EXPECT_FALSE(loadForSnapshot(s).has_value());
  s.Load.State = "completed";
  EXPECT_TRUE(loadForSnapshot(s).has_value());
  s.Load = LoadProgress::Idle();
  s.Load.PlacedIndices = {1};
  EXPECT_TRUE(loadForSnapshot(s).has_value());
  s.Load.State = "";
  EXPECT_FALSE(loadForSnapshot(s).has_value());

  s.Cargo = std::make_shared<CargoPlan>();
  LoadingPlan& own = s.Cargo->LoadingPlan.emplace();
  own.Valid = true;
  // The step count marks this plan, so the check below can tell which of the two was chosen.
  own.TotalSteps = 7;
  s.Plan = std::make_shared<LoadingPlan>();  // present, not valid
  ASSERT_TRUE(planForSnapshot(s).has_value());
  EXPECT_EQ(planForSnapshot(s)->TotalSteps, 7);
  own.Valid = false;
  EXPECT_FALSE(planForSnapshot(s).has_value());
}

// A snapshot owns its plans: a drop of the truck after it was taken lowers
// the scene's plan and the cargo's own plan once each and leaves the
// snapshot, which the web server encodes without the lock, as it was.
TEST_F(DocFixture, SnapshotsKeepTheirPlansWhenTheTruckIsDropped) {
  // The numbers must fit together: -650 - (-1500) = 850 for the floor and 850 - (-1500) = 2350 for
  // the rail top.
  TruckResult& t = scene.Truck;  // a bed floor 850 mm above the ground
  t.Valid = true;
  t.GroundY = -1500;
  t.FloorY = -650;
  t.RailTopY = 850;
  t.HeightAboveGround = 850;
  t.RailTopAboveGround = 2350;
  CargoPlan c;
  c.Valid = true;
  c.Count = 1;
  c.Cylinders.resize(1);
  LoadingPlan& p = c.LoadingPlan.emplace();
  p.Valid = true;
  p.TotalSteps = 1;
  p.Steps.resize(1);
  p.Steps[0].SpreaderVantorY = 100;
  ASSERT_EQ(doc.ExecCommand("vantor cargo json " +
                            common::Base64Encode(CargoPlanToVantorJson(c).dump())),
            "cargo plan loaded (1 cylinders, 0 layers)");
  const Status before = doc.StatusSnapshot();
  ASSERT_TRUE(before.Cargo && before.Cargo->LoadingPlan && before.Plan);

  const std::string drop = doc.ExecCommand("vantor truck drop");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the reply open.
  EXPECT_EQ(drop.rfind("Carriage dropped to ground: lowered by 850.0 mm", 0), 0u) << drop;
  EXPECT_EQ(before.Cargo->LoadingPlan->Steps[0].SpreaderVantorY, 100);
  EXPECT_EQ(before.Plan->Steps[0].SpreaderVantorY, 100);
  // 100 - 850 = -750 for both plans. If the scene and the cargo shared one plan object and each
  // lowered it, the result would be -1600.
  const auto lowered = doc.Inspect([](const Scene& s) {
    return std::make_pair(s.Plan->Steps[0].SpreaderVantorY,
                          s.Cargo->LoadingPlan->Steps[0].SpreaderVantorY);
  });
  EXPECT_EQ(lowered, std::make_pair(-750.0, -750.0));
}

TEST_F(DocFixture, StatusJsonKeysInOrder) {
  doc.ExecCommand("hooks shape square");
  const nlohmann::ordered_json j = StatusToJson(doc.StatusSnapshot());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sceneVer", "pointsVer", "dots", "rxCount",
                                            "lastCh", "lastLength", "lastZ", "hasTarget", "target",
                                            "targetAgeMs", "hooks", "pointOffset", "analyzing",
                                            "lastSaved", "hub", "viewers", "appVersion"}));
  EXPECT_EQ(j["appVersion"], "vantor 2.0.0");
  // last_update is copied from the output itself, so the comparison fixes its place in the object
  // but not its value.
  EXPECT_EQ(j["hooks"].dump(),
            R"({"has_hooks":false,"holding":[false,false,false,false],"positions":[0,0,0,0],)"
            R"("held_count":0,"shape":"square","last_update":)" +
                nlohmann::ordered_json(j["hooks"]["last_update"]).dump() + "}");
  EXPECT_EQ(j["hub"].dump(), R"({"connected":false,"addr":"","lineNo":0,"rxBytes":0})");
}

TEST_F(DocFixture, SceneJsonBeforeAnyAnalysis) {
  const nlohmann::ordered_json j = SceneDataToJson(doc.SceneSnapshot());
  ASSERT_TRUE(j["spectrum"].is_array());
  EXPECT_TRUE(j["spectrum"].empty());
  // Each axis is a start followed by an extent, not by an end: -4000 with 8000 covers x from -4000
  // to 4000, which matches the box edges tested above.
  EXPECT_EQ(j["workspace"].dump(), "[-4000,8000,-3000,8000,-12500,25000]");
  EXPECT_FALSE(j.contains("rectDeck"));
  EXPECT_FALSE(j.contains("load"));
  EXPECT_EQ(j["truck"]["valid"], false);
  EXPECT_FALSE(j["truck"].contains("headDir"));
  EXPECT_EQ(j["report"], "");
}

TEST(JsonFormTest, FloatsAndTimes) {
  // The text is the shortest one that identifies the float. Widened to double and printed as such,
  // 0.1f would show as 0.10000000149011612.
  EXPECT_EQ(F32(0.1f).dump(), "0.1");
  EXPECT_EQ(F32(5000).dump(), "5000");
  EXPECT_EQ(F32(-1234.56f).dump(), "-1234.56");
  EXPECT_EQ(F32(1e-7f).dump(), "1e-07");
  // The clock's epoch is written as year 1, not as 1970, so a default WallTime can be told from a
  // real time. Fractions lose their trailing zeros: 120 ms becomes .12.
  EXPECT_EQ(FormatRFC3339(WallTime{}), "0001-01-01T00:00:00Z");
  const WallTime t = WallTime{} + std::chrono::seconds(86400) + std::chrono::milliseconds(120);
  EXPECT_EQ(FormatRFC3339(t), "1970-01-02T00:00:00.12Z");
}

}  // namespace
}  // namespace vantor
