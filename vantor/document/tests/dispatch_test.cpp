// Hub line dispatch and the text command interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "libcommon/base64.h"
#include "vantor/document/cargo.h"
#include "vantor/document/commands.h"
#include "vantor/document/protocol.h"
#include "vantor/document/tests/live_test_util.h"
#include "liblink/hub_envelope.h"

namespace vantor {
namespace {

using testing::DocFixture;
using testing::LogCapture;

// Builds a binary scan frame: 8 zero bytes, the word as 4 bytes and the angle as 2, high byte
// first, 2 more zero bytes, then 2 bytes per range. The angle 9000 is 0x2328 and goes out as 0x23,
// 0x28; two ranges make a frame of 20 bytes.
std::string frame(uint32_t word, int16_t angle, const std::vector<uint16_t>& ranges) {
  std::string f(8, '\0');
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(word >> (8 * i)));
  // The cast to unsigned comes before the shift, so a negative angle keeps its two's complement
  // bits.
  f.push_back(static_cast<char>(static_cast<uint16_t>(angle) >> 8));
  f.push_back(static_cast<char>(angle & 0xFF));
  f += std::string(2, '\0');
  for (uint16_t r : ranges) {
    f.push_back(static_cast<char>(r >> 8));
    f.push_back(static_cast<char>(r & 0xFF));
  }
  return f;
}

std::string chatLine(const std::string& text) {
  std::string l = liblink::ChatLine(text);
  l.pop_back();  // the link hands lines over without their LF
  return l;
}

// HOME pointed at a fresh folder for the reference-file lookups.
class HomeFixture : public DocFixture {
 protected:
  // The result of mkdir is ignored on purpose of reuse: a second call for the same folder finds it
  // there and simply replaces the JSON.
  void writeReference(const std::string& folder, const std::string& json) {
    ::mkdir(home_.File(folder).c_str(), 0755);
    home_.Write(folder + "/reference.json", json);
  }
  Point3D Offset() {
    return doc.Inspect([](const Scene& s) { return s.PointOffset; });
  }
  // Constructed after the base's doc, so HOME changes only once the document exists. That suffices
  // because the reference file is looked up when a command or LoadSavedReferenceOffset runs.
  common::testing::ScopedHome home_;
};

// Feeds raw hub lines to HandleLine and uses the three version counters to tell which part of the
// document each line touched.
TEST_F(DocFixture, HubLinesReachTheScene) {
  const VersionSet v0 = doc.Versions();
  // The numbers are tenths in crane axes: X is minus the second, Y the third and Z the first, each
  // divided by 10. So 1000 -500 0 becomes X 50, Y 0, Z 100.
  doc.HandleLine(chatLine("pos 1000 -500 0"));
  Status st = doc.StatusSnapshot();
  EXPECT_TRUE(st.HasTarget);
  EXPECT_EQ(st.Target, (Point3D{50, 0, 100}));
  EXPECT_EQ(st.RxCount, 1);
  EXPECT_EQ(st.LastCh, 200);
  // The length of the chat text alone: "pos 1000 -500 0" has 15 characters.
  EXPECT_EQ(st.LastLength, 15);
  // A position raises only the status counter; scene and points stay, as neither the model nor the
  // cloud changed.
  EXPECT_EQ(doc.Versions(), (VersionSet{v0.status + 1, v0.scene, v0.points}));

  // Two ranges in the frame give two dots, and the points counter moves along with status.
  doc.HandleLine("00000464 " + common::Base64Encode(frame(1, 9000, {1000, 2000})));
  st = doc.StatusSnapshot();
  EXPECT_EQ(st.Dots, 2);
  EXPECT_EQ(st.LastCh, 100);
  EXPECT_EQ(doc.Versions(), (VersionSet{v0.status + 2, v0.scene, v0.points + 1}));

  // Other classes and broken lines change nothing.
  doc.HandleLine("00000123 abc");
  doc.HandleLine("zz");
  doc.HandleLine("");
  EXPECT_EQ(doc.Versions().status, v0.status + 2);

  // A chat that is no position goes to the interpreter.
  doc.HandleLine(chatLine("hooks 1,0,0,0"));
  EXPECT_TRUE(doc.Inspect([](const Scene& s) { return s.Hooks.HasHooks; }));
  // The position, the scan frame and the hooks chat count as received; the three ignored lines do
  // not.
  EXPECT_EQ(doc.StatusSnapshot().RxCount, 3);
}

// Covers the spellings of the start command and how each treats its offset. Each reply is checked
// along with the stored offset or the log where the reply alone does not tell.
TEST_F(DocFixture, ScannerStartAppliesTheOffset) {
  LogCapture log;
  // Crane millimetres turn into document axes as X = -dY, Y = dZ, Z = dX, hence 100,-50,20 is
  // stored as 50,20,100.
  EXPECT_EQ(doc.ExecCommand("pellor start offset=100,-50,20"),
            "cleared (offset applied: 100.0, -50.0, 20.0)");
  EXPECT_EQ(doc.StatusSnapshot().PointOffset, (Point3D{50, 20, 100}));
  EXPECT_TRUE(
      log.Contains("[vantor] Received 'pellor start' with offset Crane(dX:100.0, dY:-50.0, "
                   "dZ:20.0) -> Vantor(X:50.0, Y:20.0, Z:100.0)"));

  // Marker mode beats an offset in the same command and also wipes the one stored just before, so
  // the zero below is a real change.
  EXPECT_EQ(doc.ExecCommand("pellor start marker offset=1,2,3"), "cleared (marker mode)");
  EXPECT_EQ(doc.StatusSnapshot().PointOffset, (Point3D{}));
  EXPECT_TRUE(log.Contains("[vantor] Received 'pellor start marker', point offset set to 0"));

  // Case and a trailing CR LF do not matter to the scanner words.
  EXPECT_EQ(doc.ExecCommand("PELLOR START\r\n"), "cleared");
  EXPECT_EQ(doc.ExecCommand("scan start offset 1 2 3"), "cleared (offset applied: 1.0, 2.0, 3.0)");
  EXPECT_EQ(doc.ExecCommand("start offset=10,0,0"), "cleared (offset applied: 10.0, 0.0, 0.0)");
  // With the word clear, neither marker nor offset= shows in the reply.
  EXPECT_EQ(doc.ExecCommand("clear marker offset=10,0,0"), "cleared");
  // The vnx form answers a bare "cleared" although it does set the offset: dZ 5 lands in Y, as the
  // snapshot shows.
  EXPECT_EQ(doc.ExecCommand("vnx start offset=0,0,5"), "cleared");
  EXPECT_EQ(doc.StatusSnapshot().PointOffset, (Point3D{0, 5, 0}));
  EXPECT_EQ(doc.ExecCommand("pellor bogus"), "");
}

TEST_F(DocFixture, ScannerStopSavesAndAnalyses) {
  doc.LoadPoints({{1, 2, 3}}, "pts");
  // LoadPoints already sent a result chat from its own analysis, so the count is taken after it.
  const size_t before = Chats().size();
  const std::string r = doc.ExecCommand("pellor stop");
  // Only the start of the reply is compared, because the file name carries the time of the save.
  ASSERT_EQ(r.rfind("saved " + tmp.File("scans") + "/", 0), 0u) << r;
  ASSERT_EQ(Chats().size(), before + 1);
  // A single point is too few for a truck, so the analysis reports an invalid result, but the save
  // and the chat still happen.
  EXPECT_EQ(Chats().back(), "vantor result valid=0");
  EXPECT_TRUE(doc.Inspect([](const Scene& s) { return s.Diag.Stopped; }));

  EXPECT_EQ(doc.ExecCommand("pellor stop marker").rfind("saved ", 0), 0u);
  EXPECT_EQ(Chats().back(), "vantor marker valid=0");

  // Cancel drops the points without saving or analysing. The chat count stays at two above the
  // start: one from the plain stop and one from the marker stop.
  EXPECT_EQ(doc.ExecCommand("pellor stop cancel"), "cancelled");
  EXPECT_EQ(doc.StatusSnapshot().Dots, 0);
  EXPECT_EQ(Chats().size(), before + 2);
}

TEST_F(DocFixture, CameraWordsAndUnknownTexts) {
  LogCapture log;
  // Extra blanks between and after the words are dropped before the view name reaches OnCamera.
  // The upper-case form is not recognised, so just one name is recorded.
  EXPECT_EQ(doc.ExecCommand("qiv  left "), "view left");
  EXPECT_EQ(doc.ExecCommand("QIV left"), "");
  EXPECT_EQ(cameras, (std::vector<std::string>{"left"}));

  // An unknown vnx command is answered and logged in its original case, while the other unknown
  // texts below give an empty reply and add no log line.
  EXPECT_EQ(doc.ExecCommand("vnx"), "unknown vnx command");
  EXPECT_EQ(doc.ExecCommand("VNX frobnicate 1"), "unknown vnx command");
  EXPECT_TRUE(log.Contains("[vantor] unknown vnx command: VNX frobnicate 1"));
  const size_t logged = log.Lines().size();
  EXPECT_EQ(doc.ExecCommand("vantor frobnicate"), "");
  EXPECT_EQ(doc.ExecCommand("frobnicate"), "");
  EXPECT_EQ(doc.ExecCommand("   "), "");
  EXPECT_EQ(doc.ExecCommand("vantor cargo frobnicate"), "");
  EXPECT_EQ(log.Lines().size(), logged);

  // A position sent as a command is no position.
  EXPECT_EQ(doc.ExecCommand("pos 1 2 3"), "");
  EXPECT_FALSE(doc.StatusSnapshot().HasTarget);
}

TEST_F(DocFixture, OffsetAndRotateCommands) {
  EXPECT_EQ(doc.ExecCommand("vnx offset 1 2"), "usage: vnx offset [<dx> <dy> <dz> | clear]");
  EXPECT_EQ(doc.ExecCommand("vnx offset 1 2 x"), "usage: vnx offset [<dx> <dy> <dz> | clear]");
  // The same axis change as for a scan start: X is -2, Y is 3, Z is 1. Asking without arguments
  // converts back to crane axes.
  EXPECT_EQ(doc.ExecCommand("vnx offset 1 2 3"),
            "offset set: Crane(1.0, 2.0, 3.0) -> Vantor(-2.0, 3.0, 1.0)");
  EXPECT_EQ(doc.ExecCommand("vnx offset"),
            "offset Vantor(X:-2.0, Y:3.0, Z:1.0) Crane(dX:1.0, dY:2.0, dZ:3.0)");
  EXPECT_EQ(doc.ExecCommand("vnx offset RESET"), "offset cleared");
  EXPECT_EQ(doc.StatusSnapshot().PointOffset, (Point3D{}));

  // An offset far beyond any workspace is refused, not reported as set.
  const VersionSet before = doc.Versions();
  EXPECT_EQ(doc.ExecCommand("vnx offset 1e7 0 0"), "offset refused: out of range");
  EXPECT_EQ(doc.Versions(), before);
  // The range limit holds for a scan start too: the points are still cleared, but the offset ends
  // at zero and the reply does not claim one was applied.
  EXPECT_EQ(doc.ExecCommand("pellor start offset=0,0,3e9"), "cleared");
  EXPECT_EQ(doc.StatusSnapshot().PointOffset, (Point3D{}));

  const char* usage = "usage: vnx rotate <x|y|z> <deg>";
  EXPECT_EQ(doc.ExecCommand("vnx rotate xy 90"), usage);
  EXPECT_EQ(doc.ExecCommand("vnx rotate x abc"), usage);
  EXPECT_EQ(doc.ExecCommand("vnx rotate x"), usage);
  // An empty cloud is answered before the axis is looked at, so even q passes. With one point
  // loaded the same command reports the unknown axis.
  EXPECT_EQ(doc.ExecCommand("vnx rotate q 90"), "rotated");  // nothing to turn
  doc.LoadPoints({{1, 0, 0}}, "pts");
  const VersionSet v = doc.Versions();
  EXPECT_EQ(doc.ExecCommand("vnx rotate q 90"), "unknown axis");
  // The refused axis still raises all three counters by one.
  EXPECT_EQ(doc.Versions(), (VersionSet{v.status + 1, v.scene + 1, v.points + 1}));
  EXPECT_EQ(doc.ExecCommand("vnx rotate Y 90"), "rotated");
}

TEST_F(DocFixture, CargoAndPlanTexts) {
  for (const char* bare : {"cargo json", "vantor cargo json"}) {
    EXPECT_EQ(doc.ExecCommand(bare), "usage: cargo json <base64>");
  }
  for (const char* bare : {"plan json", "vantor plan json"}) {
    EXPECT_EQ(doc.ExecCommand(bare), "usage: plan json <base64>");
  }
  EXPECT_EQ(doc.ExecCommand("cargo"), "no cargo plan loaded");
  EXPECT_EQ(doc.ExecCommand("plan status"), "no loading plan loaded");

  // A cargo plan with a loading plan nested inside it, sent through the module's own JSON writer
  // so that both directions of the format are exercised.
  CargoPlan c;
  c.Valid = true;
  c.Count = 3;
  c.Layers = 1;
  c.Diameter = 1200;
  c.Height = 1500;
  c.Layer1Count = 3;
  c.Cylinders.resize(3);
  for (int i = 0; i < 3; ++i) c.Cylinders[i].Index = i + 1;
  LoadingPlan& lp = c.LoadingPlan.emplace();
  lp.Valid = true;
  lp.TotalSteps = 2;
  lp.TotalCylinders = 3;
  lp.Steps.resize(2);
  const std::string payload = common::Base64Encode(CargoPlanToVantorJson(c).dump());
  EXPECT_EQ(doc.ExecCommand("vantor cargo json " + payload),
            "cargo plan loaded (3 cylinders, 1 layers)");
  EXPECT_EQ(doc.ExecCommand("cargo status"), "cargo: 3 cylinders (D:1200, H:1500, L1:3, L2:0)");
  // No plan text was sent: the 2 steps come from the loading plan carried inside the cargo
  // payload.
  EXPECT_EQ(doc.ExecCommand("plan"), "plan: 2 steps, 3 cylinders");

  // A broken payload keeps what is held.
  const std::string bad = doc.ExecCommand("cargo json %%%");
  EXPECT_EQ(bad.rfind("cargo json error: ", 0), 0u) << bad;
  // This payload replaces the held 2-step plan with one of 0 steps that is not valid, so the
  // status query then reports none. The cargo plan is untouched by it.
  EXPECT_EQ(doc.ExecCommand("plan json e30=").rfind("loading plan loaded (0 steps)", 0), 0u);
  EXPECT_EQ(doc.ExecCommand("plan"), "no loading plan loaded");  // stored, not valid
  EXPECT_EQ(doc.ExecCommand("cargo"), "cargo: 3 cylinders (D:1200, H:1500, L1:3, L2:0)");
  EXPECT_EQ(doc.ExecCommand("plan clear"), "plan cleared");
  EXPECT_EQ(doc.ExecCommand("vantor cargo reset"), "cargo cleared");
  EXPECT_EQ(doc.ExecCommand("cargo"), "no cargo plan loaded");
}

// Only an acknowledgement with ok, in either case, changes the hook shape: transform gives square
// and grab gives line. An error reply keeps the shape, and other crane texts return nothing.
TEST_F(DocFixture, CraneAcknowledgementsSetTheShape) {
  auto shape = [&] { return doc.Inspect([](const Scene& s) { return s.Hooks.Shape; }); };
  EXPECT_EQ(doc.ExecCommand("crane ack transform OK triggered reg=1227"), "hooks shape=square");
  EXPECT_EQ(shape(), "square");
  EXPECT_EQ(doc.ExecCommand("crane ack grab ERROR busy"), "");
  EXPECT_EQ(shape(), "square");
  EXPECT_EQ(doc.ExecCommand("crane ack grab ok started count=2"), "hooks shape=line");
  EXPECT_EQ(shape(), "line");
  EXPECT_EQ(doc.ExecCommand("crane load"), "");
  EXPECT_EQ(doc.ExecCommand("crane hello there world"), "");
}

TEST_F(DocFixture, ExitRunsOnATaskOfItsOwn) {
  // Shared, so the exit task may still hold it after the test has moved on.
  auto called = std::make_shared<std::promise<std::thread::id>>();
  auto f = called->get_future();
  doc.OnExit = [called] { called->set_value(std::this_thread::get_id()); };
  EXPECT_EQ(doc.ExecCommand("vantor quit"), "exiting");
  // Fatal on timeout, because get() below would block for good if the exit task never ran.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A different thread id shows that OnExit does not run inside the command, which lets the reply
  // go back first.
  EXPECT_TRUE(f.get() != std::this_thread::get_id());
}

TEST_F(HomeFixture, CalibratedOffsetFromReferenceJson) {
  // Without a reference file a scan start still clears and merely says so, while the offset
  // command fails.
  EXPECT_EQ(doc.ExecCommand("pellor ref"), "cleared (no calibrated offset found)");
  EXPECT_EQ(doc.ExecCommand("vnx offset auto"),
            "offset failed: no calibrated offset found in reference.json");

  writeReference(
      "crane.data",
      R"({"has_ref_point":true,"offset":{"valid":true,"dx_mm":100,"dy_mm":-50,"dz_mm":20}})");
  LogCapture log;
  EXPECT_EQ(doc.ExecCommand("pellor ref"), "cleared (offset applied: 100.0, -50.0, 20.0)");
  EXPECT_EQ(Offset(), (Point3D{50, 20, 100}));
  EXPECT_TRUE(log.Contains("[vantor] Loaded calibrated offset from " +
                           home_.File("crane.data/reference.json")));
  // Cleared first, so the next reply can only come from reading the file again.
  EXPECT_EQ(doc.ExecCommand("vnx offset clear"), "offset cleared");
  EXPECT_EQ(doc.ExecCommand("vnx offset ref"),
            "offset loaded: Crane(100.0, -50.0, 20.0) -> Vantor(50.0, 20.0, 100.0)");

  // The "crane.date" folder comes first; an invalid offset there is passed over.
  writeReference("crane.date", R"({"offset":{"valid":false,"dx_mm":1}})");
  EXPECT_EQ(LoadSavedReferenceOffset().value, (Point3D{50, 20, 100}));
  writeReference("crane.date", R"({"offset":{"valid":true,"dx_mm":1,"dy_mm":2,"dz_mm":3}})");
  EXPECT_EQ(LoadSavedReferenceOffset().value, (Point3D{-2, 3, 1}));
  // A dx_mm given as a string makes the file unusable rather than reading as zero, and the lookup
  // falls through to the crane.data folder.
  writeReference("crane.date", R"({"offset":{"valid":true,"dx_mm":"1"}})");  // wrong type
  EXPECT_EQ(LoadSavedReferenceOffset().value, (Point3D{50, 20, 100}));
}

TEST_F(HomeFixture, ScanStartOptionWords) {
  writeReference("crane.data", R"({"offset":{"valid":true,"dx_mm":7,"dy_mm":0,"dz_mm":0}})");
  // The file's dx of 7 ends up in Z, which is what each row using the calibrated offset expects.
  const Point3D ref{0, 0, 7};
  struct Case {
    std::vector<std::string> words;
    bool offset;
    Point3D value;
  };
  // Three rules show in the rows: the last offset word wins, marker cancels offsets, and a
  // malformed offset=a,b,c gives no offset, whereas a bare offset without three numbers falls back
  // to the calibrated one.
  const Case cases[] = {
      {{}, false, {}},
      {{"offset=1,2,3"}, true, {-2, 3, 1}},
      {{"OFFSET=1,2,3.5"}, true, {-2, 3.5f, 1}},
      {{"offset=1,2"}, false, {}},
      {{"offset=a,b,c"}, false, {}},
      {{"offset", "1", "2", "3"}, true, {-2, 3, 1}},
      {{"offset", "1", "2"}, true, ref},  // not three numbers: the calibrated offset
      {{"offset="}, true, ref},
      {{"offset=AUTO"}, true, ref},
      {{"ref"}, true, ref},
      {{"offset=1,2,3", "offset=ref"}, true, ref},
      {{"ref", "offset=1,2,3"}, true, {-2, 3, 1}},
      {{"marker", "offset=1,2,3"}, false, {}},
  };
  for (const Case& c : cases) {
    const ScanStartOptions o = parseScanStartOptions(c.words);
    // Joins the words so that a failure names its row.
    std::string name;
    for (const auto& w : c.words) name += w + " ";
    EXPECT_EQ(o.offset, c.offset) << name;
    EXPECT_EQ(o.value, c.value) << name;
  }
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

// Hub lines, web commands and snapshot readers at once: every access goes
// through the one lock, so nothing tears (the sanitizers watch the memory).
TEST_F(DocFixture, ConcurrentLinesCommandsAndSnapshots) {
  // Takes the log lines of both threads for the whole run; it is declared before them and outlives
  // their joins.
  LogCapture quiet;
  std::atomic<bool> stop{false};
  // Sets the pace: after 300 rounds of one position and one 3-range frame it raises stop, which
  // ends the other two loops.
  std::thread hubTask([&] {
    for (int i = 0; i < 300; ++i) {
      doc.HandleLine(chatLine("pos " + std::to_string(i * 10) + " 0 0"));
      doc.HandleLine("00000464 " + common::Base64Encode(frame(i, 9000, {1000, 1200, 1400})));
    }
    stop = true;
  });
  std::thread webTask([&] {
    // None of these clears the cloud, so the dots from the frames are still there for the last
    // check. The modulo below must match the number of entries.
    const char* cmds[] = {"vnx load grab 1", "hooks 1,0,0,0 pos=1,2,3,4",
                          "vnx rotate y 1",  "vnx offset 1 2 3",
                          "load status",     "vnx diag"};
    for (int i = 0; !stop; ++i) doc.ExecCommand(cmds[i % 6]);
  });
  size_t reads = 0;
  while (!stop) {
    const Status st = doc.StatusSnapshot();
    const std::string b = doc.PointsBinary();
    ASSERT_GE(b.size(), 8u);
    // The binary is 8 bytes plus 7 per point, for example 29 bytes for 3 points. A length off this
    // grid would mean a read in the middle of a change.
    ASSERT_EQ((b.size() - 8) % 7, 0u);
    // The JSON is thrown away; building it makes the reader walk the whole snapshot while the
    // writers are busy.
    SceneDataToJson(doc.SceneSnapshot());
    StatusToJson(st);
    ++reads;
  }
  hubTask.join();
  webTask.join();
  EXPECT_GT(reads, 0u);
  EXPECT_GT(doc.StatusSnapshot().Dots, 0);
}

}  // namespace
}  // namespace vantor
