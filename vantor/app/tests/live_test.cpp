// The live program: start-up with settings, saved plans and a point file,
// the viewer and hub wiring, and shutdown by signal or by the exit command.
#include "vantor/app/live.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "libcommon/testing/test_support.h"
#include "vantor/document/cargo.h"
#include "vantor/document/tests/live_test_util.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;
using std::chrono::seconds;
using testing::Corvex;
using testing::WaitUntil;

TEST(ViewerAddrTest, WildcardHostsShowTheHostName) {
  EXPECT_EQ(ViewerDisplayAddr("0.0.0.0:9000", "pc1"), "pc1:9000");
  EXPECT_EQ(ViewerDisplayAddr("[::]:9000", "pc1"), "pc1:9000");
  EXPECT_EQ(ViewerDisplayAddr("127.0.0.5:9000", "pc1"), "127.0.0.5:9000");  // a named host stays
  // With no port after the prefix the wildcard is not replaced and the address comes back
  // unchanged.
  EXPECT_EQ(ViewerDisplayAddr("0.0.0.0:", "pc1"), "0.0.0.0:");
}

bool haveTools() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         ::access(common::testing::BinaryPath("corvex").c_str(), X_OK) == 0 &&
         ::access(common::testing::BinaryPath("vantor").c_str(), X_OK) == 0;
}

// A folder with vantor.json (loopback hub and viewer on free ports) used as
// working directory and HOME.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so the bodies can rely
    // on corvex_ being set.
    if (!haveTools()) GTEST_SKIP() << "python3, corvex or vantor missing";
    // Started before vantor.json is written, because the file needs its address.
    corvex_ = std::make_unique<Corvex>(relayDir_);
    ASSERT_TRUE(corvex_->ready()) << corvex_->Log();
    httpPort_ = common::testing::FreeTcpPort();
    dir_.Write("vantor.json", "{\"hub_addr_port\": \"" + corvex_->addr() +
                                  "\", \"http_listen\": \"127.0.0.1:" + std::to_string(httpPort_) +
                                  "\", \"save_dir\": \"" + dir_.File("scans") + "\"}");
  }

  // -debug overrides the built-in Hide value of true, so RunLive does not call HideConsole.
  std::unique_ptr<ChildProcess> startVantor(std::vector<std::string> args = {"-debug"}) {
    return common::testing::StartInFolder("vantor", dir_, std::move(args));
  }

  std::unique_ptr<ChildProcess> startPeer() {
    ChildProcess::Options o;
    // 123456 equals the built-in HubLineNo, which the vantor.json written in SetUp leaves as it
    // is.
    o.args = {testing::HubPeerScript(), std::to_string(corvex_->port()), "123456"};
    o.env["HOME"] = dir_.path();
    auto p = std::make_unique<ChildProcess>("/usr/bin/python3", o);
    EXPECT_TRUE(p->WaitForLine("READY", seconds(10))) << p->ErrOutput();
    return p;
  }

  // GET of a viewer route through python's HTTP client.
  std::string httpGet(const std::string& path) {
    ChildProcess::Options o;
    // The address goes in as an argument and needs no quoting inside the script. urlopen raises on
    // an HTTP error status, which leaves standard output empty, so the caller's search for text
    // then fails.
    o.args = {"-c",
              "import sys,urllib.request;"
              "sys.stdout.write(urllib.request.urlopen(sys.argv[1],timeout=10).read().decode())",
              "http://127.0.0.1:" + std::to_string(httpPort_) + path};
    o.env["HOME"] = dir_.path();
    ChildProcess p("/usr/bin/python3", o);
    // Each line gets its newline back, so the result ends with one even if the body did not.
    std::string out;
    while (auto l = p.ReadLine(seconds(10))) out += *l + "\n";
    p.Wait(seconds(10));
    return out;
  }

  // The saved plans are expected in crane.data under HOME, although save_dir points to another
  // folder. On a second call mkdir fails because the folder is already there, which does no harm,
  // so its result is not checked.
  void saveHomeFile(const std::string& name, const std::string& text) {
    ::mkdir(dir_.File("crane.data").c_str(), 0755);
    dir_.Write("crane.data/" + name, text);
  }

  TempDir relayDir_;
  TempDir dir_;
  // Declared after relayDir_, so it is destroyed first, while the folder it was given still
  // exists.
  std::unique_ptr<Corvex> corvex_;
  int httpPort_ = 0;
};

TEST_F(LiveTest, StartsRestoresPlansAndStopsOnInterrupt) {
  // A cargo plan whose own loading plan is not valid, and a separate plan file.
  CargoPlan c;
  c.Valid = true;
  c.Count = 2;
  c.Cylinders.resize(2);
  c.Cylinders[0].Index = 1;
  c.Cylinders[1].Index = 2;
  c.LoadingPlan.emplace();
  saveHomeFile("cargo.json", CargoPlanToVantorJson(c).dump(2));
  LoadingPlan p;
  p.Valid = true;
  p.TotalSteps = 1;
  p.Steps.resize(1);
  p.Steps[0].StepNumber = 1;
  p.Steps[0].CylinderIndices = {1, 2};
  // Saved as completed for cylinders 1 and 2; after the restore the status has to show the placed
  // state.
  p.Steps[0].Completed = true;
  saveHomeFile("loading_plan.json", LoadingPlanToVantorJson(p).dump(2));

  auto v = startVantor();
  ASSERT_TRUE(v->WaitForLine(common::testing::kVantorReady, seconds(10))) << v->Output();
  // The waits follow the order in RunLive: the viewer is serving before the hub link starts. The
  // status is fetched only after the viewer line, when the port is known to be open.
  const std::string viewer = "[Web] Viewer: http://127.0.0.1:" + std::to_string(httpPort_) + "/";
  ASSERT_TRUE(v->WaitForLine(viewer, seconds(10))) << v->Output();
  ASSERT_TRUE(v->WaitForLine(
      "[Hub] Connecting to corvex at " + corvex_->addr() + " (Line: 123456)...", seconds(10)))
      << v->Output();

  const std::string status = httpGet("/api/status");
  EXPECT_NE(status.find("\"appVersion\":\"vantor 2.0.0\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"cargo\":{"), std::string::npos) << status;
  EXPECT_NE(status.find("\"plan\":{"), std::string::npos) << status;
  EXPECT_NE(status.find("\"state\":\"placed\""), std::string::npos) << status;

  // The main task takes the signal from its queue, so the process logs its shutdown and exits with
  // 0 instead of being killed by SIGINT.
  v->Signal(SIGINT);
  EXPECT_TRUE(v->WaitForLine("[vantor] Received interrupt, shutting down...", seconds(10)))
      << v->Output();
  EXPECT_TRUE(v->WaitForLine("bye", seconds(10))) << v->Output();
  EXPECT_EQ(v->Wait(seconds(10)), 0);
}

TEST_F(LiveTest, PointFileResultReachesTheCraneAndExitCommandStops) {
  dir_.Write("cloud.txt", "0 0 0\n1 1 1\n2 2 2\n");
  auto peer = startPeer();
  auto v = startVantor({"-debug", dir_.File("cloud.txt")});
  ASSERT_TRUE(
      v->WaitForLine("[vantor] Loaded 3 points from " + dir_.File("cloud.txt"), seconds(10)))
      << v->Output();
  // The result of the file's analysis goes out once the link is up.
  ASSERT_TRUE(v->WaitForLine("server connected", seconds(15))) << v->Output();
  // 0001e240 is 123456 in hexadecimal, the line id. The peer speaks only after two such entries
  // are in the log.
  ASSERT_TRUE(WaitUntil([&] { return corvex_->LogCount("0001e240 00000600") >= 2; }))
      << corvex_->Log();
  peer->WriteStdin("CHAT vnx analyze\n");
  // The three points lie on one straight line, so the expected result is not valid.
  EXPECT_TRUE(peer->WaitForLine("RX vantor result valid=0", seconds(10))) << peer->Output();

  peer->WriteStdin("CHAT vantor exit\n");
  // The exit command pushes kTerminate into the queue that also receives real signals, so the log
  // says terminated although no signal was sent.
  EXPECT_TRUE(v->WaitForLine("[vantor] Received terminated, shutting down...", seconds(10)))
      << v->Output();
  EXPECT_TRUE(v->WaitForLine("bye", seconds(10))) << v->Output();
  EXPECT_EQ(v->Wait(seconds(10)), 0);
}

TEST_F(LiveTest, SecondInstanceRunsWithoutViewerAndMissingFileIsLogged) {
  auto first = startVantor();
  ASSERT_TRUE(first->WaitForLine("[Web] Viewer: http://", seconds(10))) << first->Output();
  // Reads the same vantor.json and so asks for the port the first instance holds. RunLive only
  // logs the failed listen and goes on to the hub link and the file.
  auto second = startVantor({"-debug", dir_.File("missing.pcd")});
  ASSERT_TRUE(second->WaitForLine(
      "[Web] cannot listen on 127.0.0.1:" + std::to_string(httpPort_) + ": ", seconds(10)))
      << second->Output();
  EXPECT_NE(second->Output().find("(viewer disabled)"), std::string::npos);
  EXPECT_TRUE(
      second->WaitForLine("[vantor] error load " + dir_.File("missing.pcd") + ": ", seconds(10)))
      << second->Output();
  EXPECT_TRUE(second->WaitForLine("server connected", seconds(15))) << second->Output();
  second->Signal(SIGTERM);
  EXPECT_TRUE(second->WaitForLine("[vantor] Received terminated, shutting down...", seconds(10)));
  // web.Stop is skipped because the viewer never served, and the exit status is still 0.
  EXPECT_EQ(second->Wait(seconds(10)), 0);
}

}  // namespace
}  // namespace vantor
