// The console's ref and scan commands against the real `plc`, with the
// reference file in a temporary HOME.
#include <string>

#include "crane/workflows/reference_store.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/console/tests/console_commands_fixture.h"
#include "libcommon/gofmt.h"
#include "libcommon/paths.h"

namespace crane {
namespace {

using testing::ConsoleFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Plc;
using testing::StartClient;
using ::testing::StartsWith;
using testing::WaitUntil;

// The fixture puts a live client and scan workflow into the reader's slots, so a command given to
// Run acts on the same objects that a test inspects through mb_ and scan_. SetUp goes from the PLC
// to the client to the workflow, since each needs the one before it.
class RefScanCommandsTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    ASSERT_GT(plc_.port(), 0);
    mb_ = StartClient(plc_.addr());
    reader.mb.store(mb_);
    scan_ = std::make_shared<ScanWorkflow>(mb_, nullptr, reader.Printer());
    reader.scanWf.store(scan_);
    // Held weakly so that the client's callback does not keep the workflow alive; once the
    // workflow is gone, a reference change is dropped.
    std::weak_ptr<ScanWorkflow> weak = scan_;
    mb_->SetOnRefChange([weak](ReferencePoint p, bool has) {
      if (auto s = weak.lock()) s->OnRefPointChanged(p, has);
    });
    // Connecting and the first limits read happen in the background, so a test that started
    // without these two waits would depend on timing.
    ASSERT_TRUE(WaitUntil([&] { return mb_->IsConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return mb_->GetLimitsData().last_read.has_value(); }));
  }
  void TearDown() override {
    // A test that returns early on a failed ASSERT can leave a scan running; end it before the
    // client it uses is stopped.
    if (scan_->IsRunning()) scan_->StopWithFault(kFaultScanStopped, "test end");
    mb_->Stop();
    ConsoleFixture::TearDown();
  }

  Plc plc_;
  std::shared_ptr<ModbusClient> mb_;
  std::shared_ptr<ScanWorkflow> scan_;
};

TEST_F(RefScanCommandsTest, ReferencePoint) {
  const std::string path = GetReferenceFilePath();
  const std::string none = "[Ref] No reference point saved (Storage: " + path +
                           "). Move grab to marker center and run 'ref set'.\n";
  EXPECT_EQ(Run("ref"), none);
  // An unknown word is answered just like a bare ref and changes nothing.
  EXPECT_EQ(Run("ref foo"), none);
  EXPECT_THAT(Run("ref set high"), StartsWith("[Error] Invalid Z position \"high\": "));
  // The second member tells whether a point exists, so a rejected Z must not leave a half-set one
  // behind.
  EXPECT_FALSE(mb_->GetRefPoint().second);

  // The PLC's reference registers read 0: X and Y are the polled position.
  const MotionData m = mb_->GetMotionData().motion;
  // Only Z comes from the command, which accepts the mm suffix. The motion snapshot is taken first
  // because the X line below is compared with it.
  std::string out = Run("ref set 500mm");
  EXPECT_THAT(out, StartsWith("[OK] Current coordinates saved as system reference point "
                              "(persisted to " +
                              path + "):\n"));
  // Raw values are tenths of a millimetre: 500 mm becomes 5000.
  EXPECT_THAT(out, HasSubstr("  Z:    500.0 mm (raw: 5000)\n"));
  EXPECT_THAT(out, HasSubstr(common::Sprintf("  X: %8.1f mm (raw: %d)\n", m.X.Position / 10.0,
                                             m.X.Position)));
  EXPECT_THAT(out, HasSubstr("  Saved at: "));
  EXPECT_TRUE(common::FileExists(path));

  std::string status = Run("ref status");
  EXPECT_THAT(status, StartsWith("[Ref] System Reference Point (Saved at "));
  EXPECT_THAT(status, HasSubstr(" | File: " + path + "):\n"));
  EXPECT_THAT(status, HasSubstr("Z=500.0 mm (raw 5000)\n"));
  EXPECT_THAT(status, HasSubstr("  Current   : X="));
  EXPECT_EQ(Run("ref save"),
            "[OK] Reference and marker calibration successfully persisted to " + path + "\n");
  EXPECT_EQ(Run("ref clear"), "[OK] Reference point cleared (persisted to " + path + ")\n");
  // After the clear, the answer must equal the one given before any point was saved.
  EXPECT_EQ(Run("ref"), none);
  EXPECT_THAT(Run("ref help"), StartsWith("[Usage] ref commands:\n"));

  // Stopping the client comes last because the steps above run against a live link; from here a
  // set has to report failure instead of OK.
  mb_->Stop();
  EXPECT_THAT(Run("ref set 500mm"), StartsWith("[Error] Failed to save reference point: "));
}

TEST_F(RefScanCommandsTest, ScanWordsAndTolerances) {
  // A lone 40 is a valid speed, as the start test shows, but a second word makes the command fail,
  // and the error quotes just the first word.
  EXPECT_EQ(Run("scan 40 50"),
            "[Error] Unknown scan subcommand or speed: \"40\" (type 'scan help' for usage)\n");
  EXPECT_EQ(Run("scan fast"),
            "[Error] Unknown scan subcommand or speed: \"fast\" (type 'scan help' for usage)\n");
  EXPECT_EQ(Run("scan stop"), "[Scan] No scan workflow currently running\n");
  // Subcommands match in upper case too.
  EXPECT_EQ(Run("scan marker STATUS"), "[Scan Marker] No marker result stored yet\n");
  EXPECT_EQ(Run("scan marker slow"), "[Error] Invalid speed: \"slow\"\n");
  EXPECT_EQ(Run("scan status"), "[Scan] Status: Idle (waiting for next start, last mode: truck)\n");

  EXPECT_EQ(Run("scan tol"),
            "[Scan] Current arrival tolerances -> Position: X/Y: ±20.0 mm, Z: ±16.0 mm, Velocity: "
            "±1.0 mm/s\n");
  EXPECT_EQ(Run("scan tol xy 25"), "[OK] Position tolerance for XY updated to ±25.0 mm\n");
  EXPECT_EQ(Run("scan tol xy"), "[Scan] Axis XY position tolerance: ±25.0 mm\n");
  // Zero is echoed as ±0.0, but the query that follows reports ±16.0, the Z value listed before
  // any change.
  EXPECT_EQ(Run("scan tol z 0"), "[OK] Position tolerance for Z updated to ±0.0 mm\n");
  EXPECT_EQ(Run("scan tol z"), "[Scan] Axis Z position tolerance: ±16.0 mm\n");
  EXPECT_EQ(Run("scan tol z wide"), "[Error] Invalid position tolerance: \"wide\"\n");
  // With two numbers, the first sets both XY and Z and the second sets velocity, so 15 5 replaces
  // the 25.0 given to XY above.
  EXPECT_EQ(Run("scan tol 15 5"),
            "[OK] Tolerances updated -> Position: X/Y: ±15.0 mm, Z: ±15.0 mm, Velocity: ±5.0 "
            "mm/s\n");
  EXPECT_THAT(Run("scan help"), StartsWith("[Usage] scan commands:\n"));
}

TEST_F(RefScanCommandsTest, StartAndStopAScan) {
  std::string out = Run("scan 40");
  EXPECT_THAT(out, Not(HasSubstr("[Error]")));
  ASSERT_TRUE(scan_->IsRunning());
  EXPECT_THAT(Run("scan"),
              HasSubstr("[Error] Failed to start scan: scan workflow is already running"));
  EXPECT_THAT(Run("scan status"), HasSubstr("[Scan] In progress: "));
  EXPECT_THAT(Run("scan stop"), HasSubstr("[OK] Scan workflow aborted"));
  EXPECT_FALSE(scan_->IsRunning());
  // An operator's stop is recorded as a fault code as well, not just as a return to idle.
  EXPECT_EQ(scan_->GetLastFault().code, kFaultScanStopped);

  EXPECT_THAT(Run("scan marker 30"),
              HasSubstr("[OK] Scan workflow started in MARKER detection mode"));
  EXPECT_EQ(scan_->GetScanMode(), kScanModeMarker);
  Run("stop");  // the console's stop ends the scan too
  EXPECT_FALSE(scan_->IsRunning());

  // No scan is running by now, so this failure comes from the stopped client and not from the
  // already-running check tested above.
  mb_->Stop();
  EXPECT_THAT(Run("scan"), HasSubstr("[Error] Failed to start scan: "));
}

}  // namespace
}  // namespace crane
