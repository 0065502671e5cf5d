// The hub adapter: its receive queue and counters on their own, and a scan
// round trip through the real relay with a python client as crane and lidar.
#include "vantor/hub/hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "libcommon/testing/test_support.h"
#include "vantor/document/tests/live_test_util.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;
using testing::Corvex;
using testing::DocFixture;
using testing::WaitUntil;
using testing::LogCapture;

// A short pause and dial timeout keep the tests quick, whether or not anything listens at the
// address.
liblink::LinkOptions fastLink() {
  liblink::LinkOptions o;
  o.pause = std::chrono::milliseconds(30);
  o.dial_timeout = std::chrono::seconds(2);
  return o;
}

TEST_F(DocFixture, HubQueueDropsWhatDoesNotFitAndCounts) {
  liblink::Link link(fastLink());
  Hub hub("127.0.0.1:1", 42, doc, link);  // not started: nothing takes lines out
  LogCapture log;
  // One-byte lines stay far below the byte budget, so the line count is the limit that is reached:
  // 8192 fit and the next one is dropped.
  for (size_t i = 0; i < kHubRxQueueLines; ++i) hub.onLine("x");
  EXPECT_EQ(hub.Dropped(), 0);
  hub.onLine("yy");
  EXPECT_EQ(hub.Dropped(), 1);
  EXPECT_TRUE(log.Contains("[Hub] RX queue full, dropped line"));

  const HubInfo info = hub.Info();
  EXPECT_FALSE(info.Connected);
  EXPECT_EQ(info.Addr, "127.0.0.1:1");
  EXPECT_EQ(info.LineNo, 42u);
  // Each "x" counts as two bytes with its line end, and the dropped "yy" still adds three: 8192 *
  // 2 + 3 = 16387.
  EXPECT_EQ(info.RxBytes, static_cast<int64_t>(kHubRxQueueLines * 2 + 3));
}

TEST_F(DocFixture, HubQueueKeepsToItsByteBudget) {
  liblink::Link link(fastLink());
  // The line limit stays at its default and the budget is 1000 bytes, so only the bytes can cause
  // the drop. 600 + 400 is still accepted, because the test in onLine is "at most"; one more byte
  // would make 1001.
  Hub hub("127.0.0.1:1", 42, doc, link, kHubRxQueueLines, 1000);  // not started
  LogCapture log;
  hub.onLine(std::string(600, 'a'));
  hub.onLine(std::string(400, 'b'));  // exactly fills the budget
  EXPECT_EQ(hub.Dropped(), 0);
  hub.onLine("c");
  EXPECT_EQ(hub.Dropped(), 1);
  EXPECT_TRUE(log.Contains("[Hub] RX queue full, dropped line"));
}

TEST_F(DocFixture, HubSendWhileDownIsSilent) {
  liblink::Link link(fastLink());
  Hub hub("127.0.0.1:1", 42, doc, link);
  LogCapture log;
  for (int i = 0; i < 40; ++i) hub.SendChat("vantor result valid=0");
  // Not even the link's full-queue warning: nothing was queued.
  EXPECT_TRUE(log.Lines().empty());
}

// Follows a scan from the python peer through the relay and the hub into the document, and the
// result back the same way. It is skipped where python or the relay binary is absent.
TEST_F(DocFixture, ScanRoundTripThroughTheRelay) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  if (::access(common::testing::BinaryPath("corvex").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "corvex is not built";
  }
  TempDir dir;
  Corvex corvex(dir);
  ASSERT_TRUE(corvex.ready()) << corvex.Log();

  liblink::Link link(fastLink());
  Hub hub(corvex.addr(), 123456, doc, link);
  // These callbacks connect the document to the hub; without SendChat the result could not travel
  // back to the peer.
  doc.SendChat = [&hub](const std::string& t) { hub.SendChat(t); };
  doc.HubDropped = [&hub] { return hub.Dropped(); };
  hub.Start();
  ASSERT_TRUE(WaitUntil([&] { return hub.Info().Connected; }));

  ChildProcess::Options o;
  o.args = {testing::HubPeerScript(), std::to_string(corvex.port()), "123456"};
  o.env["HOME"] = dir.path();
  ChildProcess peer("/usr/bin/python3", o);
  ASSERT_TRUE(peer.WaitForLine("READY", std::chrono::seconds(10))) << peer.ErrOutput();
  // 0001e240 is line number 123456 in hex and 00000600 the receive mask. Sending starts only after
  // the relay has logged this pair twice, so the script does not race the connections.
  ASSERT_TRUE(WaitUntil([&] { return corvex.LogCount("0001e240 00000600") >= 2; }))
      << corvex.Log();

  // The order matters: each position is sent before the scan taken there, and the stop comes last,
  // after which the test waits for the result.
  peer.WriteStdin("CHAT pellor start offset=0,0,0\n");
  peer.WriteStdin("CHAT pos 1000 -500 0\n");
  peer.WriteStdin("SCAN 1 9000 1000,2000,1500\n");
  peer.WriteStdin("CHAT pos 1500 -500 0\n");
  peer.WriteStdin("SCAN 2 9000 1000,2000\n");
  peer.WriteStdin("CHAT vantor hooks 1,1,0,0 pos=1,2,3,4\n");
  peer.WriteStdin("CHAT pellor stop\n");
  auto rx = peer.WaitForLine("RX vantor result", std::chrono::seconds(20));
  ASSERT_TRUE(rx) << peer.Output() << peer.ErrOutput();
  EXPECT_EQ(*rx, "RX vantor result valid=0");  // five points are no truck

  const Status st = doc.StatusSnapshot();
  EXPECT_GE(st.Dots, 3);
  EXPECT_TRUE(st.HasTarget);
  ASSERT_TRUE(st.Hooks.has_value());
  EXPECT_EQ(st.Hooks->HeldCount, 2);
  ASSERT_FALSE(st.LastSaved.empty());
  // Reads the saved file back to show that it holds as many points as the status reports.
  common::Result<std::vector<Point3D>> saved = LoadPointCloudFile(st.LastSaved);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->size(), static_cast<size_t>(st.Dots));
  EXPECT_GT(hub.Info().RxBytes, 0);

  // Hub::Stop ends only the consumer, so the link is stopped separately.
  hub.Stop();
  link.Stop();
}

}  // namespace
}  // namespace vantor
