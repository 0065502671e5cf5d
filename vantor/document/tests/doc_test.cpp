// The scene document: counters, callbacks, analyses, saving, loading, the
// truck drop and the two texts sent to the hub.
#include "vantor/document/doc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "libcommon/logger.h"
#include "libcommon/testing/test_support.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/document/tests/live_test_util.h"

namespace vantor {
namespace {

using common::testing::TempDir;
using testing::DocFixture;
using testing::LogCapture;

// Compares the complete chat text, since the receiver depends on its field order and rounding as
// much as on the values.
TEST(ResultChatTest, ValidResultWithAndWithoutHead) {
  TruckResult t = TruckResult::Empty();
  t.Valid = true;
  t.Length = 12000.04f;
  t.Width = 2400;
  t.Depth = 1500;
  t.FenceHeight = 999;  // not what "fence" reports
  t.HeightAboveGround = 1300;
  t.YawDeg = 4.256f;
  t.GroundY = -1500;
  t.FloorY = -200;
  t.RailTopY = 1300;
  // The minus is applied to the integer, so corner 0 gets 0 and prints as 0.0, not -0.0. Corner 2
  // reads 2.0,2.5,-2.0 at the bottom and 12.0,20.0,30.0 at the top.
  for (int i = 0; i < 4; ++i) {
    t.CornersBottom[i] = {float(i), float(i) + 0.5f, float(-i)};
    t.CornersTop[i] = {10.0f + i, 20, 30};
  }
  // The chat's pos is this centre in crane axes and tenths, rounded: Z 5000.04 gives 50000, minus
  // X gives 12345.6 and so 12346, and Y 800 gives 8000.
  t.Center = {-1234.56f, 800, 5000.04f};
  const std::string base =
      "vantor result valid=1 L=12000.0 W=2400.0 fence=1500.0 floor=1300.0 yaw=4.26 "
      "ground_y=-1500.0 floor_y=-200.0 rail_top_y=1300.0 "
      "corners_bottom=0.0,0.5,0.0;1.0,1.5,-1.0;2.0,2.5,-2.0;3.0,3.5,-3.0 "
      "corners_top=10.0,20.0,30.0;11.0,20.0,30.0;12.0,20.0,30.0;13.0,20.0,30.0";
  EXPECT_EQ(FormatResultChat(t), base + " pos=50000,12346,8000");

  t.HeadDir = "positive";
  // 10.25 is exact in binary, so one decimal is a true tie, and it goes to the even digit: 10.2.
  t.NegEndHeight = 10.25f;
  t.PosEndHeight = 1900;
  t.NegCabPoints = 3;
  t.PosCabPoints = 4000;
  EXPECT_EQ(FormatResultChat(t), base +
                                     " head=positive neg_end_h=10.2 pos_end_h=1900.0 "
                                     "neg_cab_pts=3 pos_cab_pts=4000 pos=50000,12346,8000");

  // All other fields are still filled, yet an invalid result sends nothing but the flag.
  t.Valid = false;
  EXPECT_EQ(FormatResultChat(t), "vantor result valid=0");
}

TEST(ResultChatTest, MarkerChat) {
  MarkerResult m;
  EXPECT_EQ(FormatMarkerChat(m), "vantor marker valid=0");
  m.Valid = true;
  m.CenterX = 12.34f;
  m.CenterZ = -5000;
  // The only height set here, and the text shows it as both y and ground_y, rounded to -1500.1.
  m.GroundY = -1500.06f;
  m.Radius = 400;
  // Agrees with the other fields under the usual axis change in tenths: Z -5000 gives -50000,
  // minus X 12.34 gives -123, and the height -1500.06 gives -15001.
  m.CranePosRaw = {-50000, -123, -15001};
  EXPECT_EQ(FormatMarkerChat(m),
            "vantor marker valid=1 x=12.3 y=-1500.1 z=-5000.0 r=400.0 ground_y=-1500.1 "
            "surface=ground pos=-50000,-123,-15001");
  m.SurfaceType = "truck_bed";
  EXPECT_NE(FormatMarkerChat(m).find(" surface=truck_bed pos="), std::string::npos);
}

TEST(ScanFileNameTest, LocalTimeDigits) {
  std::tm tm{};
  // Years count from 1900 and months from 0, so 126 and 0 become 26 and 01 in the name.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Leaves daylight saving to mktime. As the name is formed in local time as well, the expected
  // digits hold in any time zone.
  tm.tm_isdst = -1;
  EXPECT_EQ(ScanFileName(std::mktime(&tm)), "260102-030405-scan.pcd");
}

TEST_F(DocFixture, AnalyzeOnTooFewPointsCountsAndSendsInvalidResult) {
  doc.LoadPoints(std::vector<Point3D>(50, Point3D{1, 2, 3}), "test");
  // LoadPoints: clear (+1 each), store (+1 each), then the analysis.
  EXPECT_EQ(doc.Versions(), (VersionSet{2 + 2, 2 + 1, 2 + 1}));
  EXPECT_EQ(Chats(), (std::vector<std::string>{"vantor result valid=0"}));

  const VersionSet before = doc.Versions();
  // Counted apart from LoadPoints, an analysis raises status twice and scene and points once, and
  // it marks two changes even when it finds nothing.
  const int changes = Changes();
  EXPECT_FALSE(doc.Analyze());
  const VersionSet after = doc.Versions();
  EXPECT_EQ(after.status, before.status + 2);
  EXPECT_EQ(after.scene, before.scene + 1);
  EXPECT_EQ(after.points, before.points + 1);
  EXPECT_EQ(Changes(), changes + 2);
  EXPECT_EQ(Chats().back(), "vantor result valid=0");
  // The busy flag must be off again after a failed analysis too.
  EXPECT_FALSE(doc.StatusSnapshot().Analyzing);
}

TEST(DocTest, NoChatWithoutBroadcastOrCallback) {
  Scene s = NewScene();
  Doc quiet(s, "/nonexistent", false);
  std::vector<std::string> sent;
  // The callback is set, so only the false passed to the constructor keeps both analyses from
  // sending.
  quiet.SendChat = [&](const std::string& t) { sent.push_back(t); };
  quiet.Analyze();
  quiet.AnalyzeMarker();
  EXPECT_TRUE(sent.empty());
  Doc loud(s, "/nonexistent", true);  // no SendChat set: nothing to call
  EXPECT_FALSE(loud.Analyze());
}

TEST_F(DocFixture, TruckAnalysisDropAndResultChat) {
  testtools::TruckSpec spec;
  spec.points = 40000;
  const std::vector<Point3D> cloud = testtools::MakeTruckCloud(spec);
  doc.LoadPoints(cloud, "synthetic");
  ASSERT_EQ(Chats().size(), 1u);
  EXPECT_EQ(Chats()[0].rfind("vantor result valid=1 L=", 0), 0u) << Chats()[0];
  const Status st = doc.StatusSnapshot();
  ASSERT_TRUE(st.Truck.has_value());
  // The analysis keeps every loaded point in the document.
  EXPECT_EQ(st.Dots, static_cast<int>(cloud.size()));

  const VersionSet before = doc.Versions();
  LogCapture log;
  const TruckDrop d = doc.DropTruckToGround();
  ASSERT_TRUE(d.ok) << d.message;
  // The truck should come down by about its floor height; 60 is the room left for the estimate
  // made from the cloud.
  EXPECT_NEAR(d.drop, spec.floorHeight, 60);
  const VersionSet after = doc.Versions();
  EXPECT_EQ(after.scene, before.scene + 1);
  EXPECT_EQ(after.status, before.status + 1);
  // The drop changes the truck result and not the cloud, so the points counter stays.
  EXPECT_EQ(after.points, before.points);
  ASSERT_EQ(Chats().size(), 2u);
  // After the drop the floor lies on the ground, and the new result chat says so.
  EXPECT_NE(Chats()[1].find(" floor=0.0 "), std::string::npos) << Chats()[1];
  EXPECT_TRUE(log.Contains("[vantor] " + d.message));
}

// With no truck found there is nothing to drop, and a refusal leaves counters, callbacks, chats
// and log as they were.
TEST_F(DocFixture, FailedDropChangesNothing) {
  LogCapture log;
  const VersionSet before = doc.Versions();
  const TruckDrop d = doc.DropTruckToGround();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(doc.Versions(), before);
  EXPECT_EQ(Changes(), 0);
  EXPECT_TRUE(Chats().empty());
  // The message is evaluated only when the check fails, so the first line is read only if there is
  // one.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

// The second cloud differs in size and distance, 3 points at 500 against 10 at 100, so that its
// report cannot equal the first by chance.
TEST_F(DocFixture, ScanDiagReportSurvivesClearUntilNewData) {
  hubDropped = 7;
  doc.LoadPoints(std::vector<Point3D>(10, Point3D{0, 0, 100}), "a");
  const std::string first = doc.FormatScanDiag();
  EXPECT_FALSE(first.empty());
  doc.Clear();
  EXPECT_EQ(doc.FormatScanDiag(), first);
  doc.LoadPoints(std::vector<Point3D>(3, Point3D{0, 0, 500}), "b");
  const std::string second = doc.FormatScanDiag();
  EXPECT_NE(second, first);
  doc.Clear();
  EXPECT_EQ(doc.FormatScanDiag(), second);
}

TEST_F(DocFixture, AutoSaveWritesAScanFile) {
  doc.LoadPoints({{1, 2, 3}, {4, 5, 6}}, "pts");
  const VersionSet before = doc.Versions();
  LogCapture log;
  const std::string path = doc.AutoSave();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/scans/[0-9]{6}-[0-9]{6}-scan\\.pcd"))) << path;
  EXPECT_TRUE(log.Contains("[vantor] Saved 2 points to " + path));
  // The saved path is part of the status, hence the single step of that counter.
  EXPECT_EQ(doc.Versions().status, before.status + 1);
  EXPECT_EQ(doc.StatusSnapshot().LastSaved, path);
  common::Result<std::vector<Point3D>> back = LoadPointCloudFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 2u);
  // Clearing forgets the path, since the saved file no longer belongs to what is held.
  doc.Clear();
  EXPECT_EQ(doc.StatusSnapshot().LastSaved, "");
}

TEST(DocTest, StaleSaveTempsAreRemovedAndNothingElse) {
  TempDir dir;
  const std::vector<std::string> stale = {"261227-031500-scan.pcd.tmp",
                                          "000101-000000-scan.pcd.tmp"};
  // Each name misses the pattern in one way: a finished save, a foreign temp file, a letter among
  // the digits, and a further ending after .tmp.
  const std::vector<std::string> kept = {"261227-031500-scan.pcd", "notes.tmp",
                                         "a61227-031500-scan.pcd.tmp",
                                         "261227-031500-scan.pcd.tmp.bak"};
  for (const auto& n : stale) dir.Write(n, "x");
  for (const auto& n : kept) dir.Write(n, "x");
  Scene s = NewScene();
  Doc doc(s, dir.path(), true);
  LogCapture log;
  EXPECT_EQ(doc.RemoveStaleSaveTemps(), 2);
  EXPECT_TRUE(log.Contains("[vantor] Removed 2 unfinished save file(s) from " + dir.path()));
  for (const auto& n : stale) EXPECT_NE(::access(dir.File(n).c_str(), F_OK), 0) << n;
  for (const auto& n : kept) EXPECT_EQ(::access(dir.File(n).c_str(), F_OK), 0) << n;
  // A second sweep finds nothing left to count.
  EXPECT_EQ(doc.RemoveStaleSaveTemps(), 0);
}

TEST(DocTest, AutoSaveIntoAFolderThatCannotBeMade) {
  TempDir dir;
  dir.Write("file", "x");
  Scene s = NewScene();
  // The parent of the folder is a regular file, so creating it fails whatever rights the process
  // has.
  Doc doc(s, dir.File("file") + "/sub", true);
  LogCapture log;
  const VersionSet before = doc.Versions();
  // An empty path is the failure signal. Both the folder and the save are logged as failed, and no
  // counter moves.
  EXPECT_EQ(doc.AutoSave(), "");
  EXPECT_TRUE(log.Contains("[vantor] cannot create " + dir.File("file") + "/sub: "));
  EXPECT_TRUE(log.Contains("[vantor] save " + dir.File("file") + "/sub/"));
  EXPECT_TRUE(log.Contains("failed: "));
  EXPECT_EQ(doc.Versions(), before);
}

TEST_F(DocFixture, LoadFileErrorsLeaveTheSceneCleared) {
  doc.LoadPoints({{1, 2, 3}}, "pts");
  // Loading clears first and reads afterwards, so a missing file costs the points held before.
  EXPECT_FALSE(doc.LoadFile(tmp.File("missing.pcd")).ok());
  EXPECT_EQ(doc.StatusSnapshot().Dots, 0);

  tmp.Write("cloud.txt", "1 2 3\n4 5 6\n");
  LogCapture log;
  ASSERT_TRUE(doc.LoadFile(tmp.File("cloud.txt")).ok());
  EXPECT_EQ(doc.StatusSnapshot().Dots, 2);
  EXPECT_TRUE(log.Contains("[vantor] Loaded 2 points from " + tmp.File("cloud.txt")));
  // A successful load runs the analysis by itself.
  EXPECT_TRUE(log.Contains("[vantor] Analysis finished in "));
}

TEST_F(DocFixture, WritePCDCopiesThePoints) {
  doc.LoadPoints({{1, 2, 3}, {4.5f, 5, 6}}, "pts");
  std::string out;
  // The writer receives the file in pieces, so it appends, and its default Status tells WritePCD
  // to go on. With false as the last argument the points come out as readable text.
  ASSERT_TRUE(doc.WritePCD(
                     [&](std::string_view b) {
                       out.append(b);
                       return common::Status{};
                     },
                     false)
                  .ok());
  EXPECT_NE(out.find("POINTS 2\n"), std::string::npos);
  EXPECT_NE(out.find("4.5 5 6\n"), std::string::npos);
}

TEST_F(DocFixture, CallbacksMayCallBackIntoTheDocument) {
  // The change mark runs without the lock, so it may read the document.
  std::vector<uint64_t> seen;
  // Replaces the fixture's counter, so only this test's marks are recorded.
  doc.OnChange = [&] { seen.push_back(doc.Versions().status); };
  doc.Clear();
  doc.ExecCommand("vnx analyze");
  // One mark from the clear and two from the analysis.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace vantor
