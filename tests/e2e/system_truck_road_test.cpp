// The whole road of a truck through the system, every program real: plc
// (--fast), corvex, vantor live, the lidar stand-in streaming a synthetic
// truck, and crane driven through its console. A truck scan sweeps the bed,
// vantor's result reaches crane, crane places the bags and plans the grabs
// (cargo.json and loading_plan.json, sent on to vantor), a load start that
// cannot arm the simulator's load trigger is refused with the plan kept, and
// the spreader grabs the step's bags on the simulated PLC. All on 127.0.0.1,
// free ports, HOME and TMPDIR in a temp dir.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/testing/test_support.h"

namespace {

using common::testing::BinaryPath;
using common::testing::ChildProcess;
using common::testing::FreeTcpPort;
using common::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kLine = 5151;

// The synthetic truck the stand-in scans, in vantor's scene frame (mm).
constexpr double kYaw = 3, kCenterX = 200, kCenterZ = -500;
constexpr double kLength = 12000, kWidth = 2400, kFloorH = 1300, kFenceH = 1500;

// A started program whose output is searched as a whole: every wait drains
// all programs, so none of them blocks on a full pipe while another is awaited.
struct Program {
  std::string name;
  std::unique_ptr<ChildProcess> proc;
  size_t cursor = 0;  // output before this was matched already
};

class SystemRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* bin : {"plc", "corvex", "vantor", "crane", "lidar_standin"}) {
      if (::access(BinaryPath(bin).c_str(), X_OK) != 0) GTEST_SKIP() << bin << " not built";
    }
    home_ = dir_.File("home");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.File("tmp"));
  }

  Program& start(const std::string& name, const std::string& bin, std::vector<std::string> args,
                 const std::string& cwd) {
    ChildProcess::Options o;
    o.args = std::move(args);
    o.env = {{"HOME", home_}, {"TMPDIR", dir_.File("tmp")}};
    o.cwd = cwd;
    o.merge_stderr = true;
    programs_.push_back(std::make_unique<Program>());
    Program& p = *programs_.back();
    p.name = name;
    p.proc = std::make_unique<ChildProcess>(BinaryPath(bin), o);
    return p;
  }

  // The next output line of `p` (after the last match) that holds `needle`.
  std::optional<std::string> expect(Program& p, const std::string& needle,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string& out = p.proc->Output();
      const size_t at = out.find(needle, p.cursor);
      if (at != std::string::npos) {
        const size_t end = out.find('\n', at);
        if (end != std::string::npos) {
          const size_t begin = out.rfind('\n', at);
          const size_t from = begin == std::string::npos ? 0 : begin + 1;
          p.cursor = end + 1;
          return out.substr(from, end - from);
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      for (auto& q : programs_) q->proc->Drain(10ms);
    }
  }

  std::string tail(const Program& p) const {
    const std::string& out = p.proc->Output();
    return p.name + " output (tail):\n" + (out.size() > 6000 ? out.substr(out.size() - 6000) : out);
  }

  nlohmann::json readJson(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }

  // vantor's scan continuity report of the last scan: how frames and positions
  // came in, which tells a gap in the cloud from a fault in the analysis.
  std::string scanReport(const Program& p) const {
    const std::string& out = p.proc->Output();
    const size_t at = out.rfind("==== Scan Continuity Diagnostic Report");
    if (at == std::string::npos) return "(no scan report from " + p.name + ")";
    const size_t end = out.find("\n====", at + 60);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  TempDir dir_;
  std::string home_;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(SystemRoad, TruckScanPlacementPlanAndLoad) {
  // The PLC simulator on a port of its own choosing.
  Program& plc = start("plc", "plc", {"--port", "0", "--fast"}, dir_.path());
  static const std::string kListening = "[PLC Modbus TCP] Listening on 0.0.0.0:";
  auto listening = expect(plc, kListening, 10s);
  ASSERT_TRUE(listening) << tail(plc);
  const int plcPort =
      std::atoi(listening->c_str() + listening->find(kListening) + kListening.size());
  ASSERT_GT(plcPort, 0);

  const int hubPort = FreeTcpPort();
  const std::string hub = "127.0.0.1:" + std::to_string(hubPort);
  std::filesystem::create_directories(dir_.File("corvex"));
  Program& corvex =
      start("corvex", "corvex", {"-listen", std::to_string(hubPort)}, dir_.File("corvex"));
  ASSERT_TRUE(expect(corvex, "listen on port " + std::to_string(hubPort), 10s)) << tail(corvex);

  std::filesystem::create_directories(dir_.File("vantor"));
  dir_.Write("vantor/vantor.json",
             "{\"hub_addr_port\": \"" + hub + "\", \"hub_line_no\": " + std::to_string(kLine) +
                 ", \"http_listen\": \"127.0.0.1:" + std::to_string(FreeTcpPort()) +
                 "\", \"save_dir\": \"" + dir_.File("scans") + "\", \"broadcast_result\": true}");
  Program& vantor = start("vantor", "vantor", {"-debug"}, dir_.File("vantor"));
  ASSERT_TRUE(expect(vantor, "[Hub] Connecting to corvex at " + hub, 10s)) << tail(vantor);

  Program& lidar = start("lidar", "lidar_standin",
                         {"-hub", hub, "-line", std::to_string(kLine), "-yaw", std::to_string(kYaw),
                          "-cx", std::to_string(kCenterX), "-cz", std::to_string(kCenterZ)},
                         dir_.path());
  ASSERT_TRUE(expect(lidar, "standin connected", 10s)) << tail(lidar);

  // crane with loopback peers, short poll and time-outs, no child programs.
  std::filesystem::create_directories(dir_.File("crane"));
  dir_.Write("crane/crane.json", "{\n  \"modbus_addr\": \"127.0.0.1:" + std::to_string(plcPort) +
                                     "\",\n  \"hub_addr_port\": \"" + hub +
                                     "\",\n  \"hub_line_no\": " + std::to_string(kLine) +
                                     ",\n  \"auto_proc\": false,\n  \"modbus_poll_ms\": 50,\n"
                                     "  \"limits_poll_ms\": 500,\n  \"modbus_timeout_ms\": 500,\n"
                                     "  \"default_freq\": 80,\n  \"axis_timeout_sec\": 90,\n"
                                     "  \"load_timeout_sec\": 30\n}\n");
  Program& crane = start("crane", "crane", {}, dir_.File("crane"));
  ASSERT_TRUE(expect(crane, "Transition: CONNECTING -> READY", 20s)) << tail(crane);
  ASSERT_TRUE(expect(crane, "server connected", 15s)) << tail(crane);
  // The stand-in, vantor and crane have all joined the relay.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(expect(corvex, "Added new connection", 15s)) << tail(corvex);

  // --- The scan: crane sweeps X, the stand-in streams while the scanner runs.
  // vantor places each frame at the last position report it has and spreads
  // a report's frames over the step to the next, so a moment in which any of
  // the four programs is not scheduled leaves a band as wide as the travel in
  // that moment without frames, and a band wider than the analysis' 200 mm
  // region growing splits the bed. The sweep runs at the lowest speed of the
  // fast simulator, 1 m/s (freq 25; at 80 it is 3.2 m/s, and every report
  // step is already ~200 mm), so only a stall of 200 ms opens such a band.
  crane.proc->WriteStdin("scan 25\n");
  ASSERT_TRUE(expect(lidar, "standin rx vnx clear", 10s)) << tail(lidar);
  ASSERT_TRUE(expect(lidar, "standin rx pellor start", 60s)) << tail(lidar) << tail(crane);
  ASSERT_TRUE(expect(crane, "[Scan] [Step 5/5] X axis arrived at MAX position.", 120s))
      << tail(crane);
  auto stopped = expect(lidar, "standin stopped frames=", 10s);
  ASSERT_TRUE(stopped) << tail(lidar) << tail(crane);
  EXPECT_GT(std::atoi(stopped->c_str() + stopped->find('=') + 1), 100) << *stopped;

  // --- vantor's analysis reaches crane as its truck result (the save and the
  // analysis of the ~750 k points take 5 s alone and 30 s on a busy machine).
  auto result = expect(lidar, "standin rx vantor result ", 120s);
  ASSERT_TRUE(result) << tail(lidar) << tail(vantor);
  EXPECT_NE(result->find("vantor result valid=1"), std::string::npos) << *result << tail(vantor);
  // The scan was kept as a PCD file before the analysis.
  size_t pcds = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("scans"), ec)) {
    if (e.path().extension() == ".pcd" && e.file_size() > 100000) ++pcds;
  }
  EXPECT_EQ(pcds, 1u) << tail(vantor);
  auto stored = expect(crane, "[Scan] Stored truck result: Valid=true", 20s);
  ASSERT_TRUE(stored) << tail(crane);
  double len = 0, wid = 0, fence = 0, floorH = 0, yaw = 0, cx = 0, cy = 0, cz = 0;
  ASSERT_EQ(std::sscanf(stored->c_str() + stored->find("Size="),
                        "Size=(L: %lf, W: %lf mm), FenceH=%lf mm, FloorH=%lf mm, Yaw=%lf deg, "
                        "CranePos=(%lf, %lf, %lf mm)",
                        &len, &wid, &fence, &floorH, &yaw, &cx, &cy, &cz),
            8)
      << *stored;
  EXPECT_NEAR(len, kLength, 200) << *stored << "\n" << scanReport(vantor);
  EXPECT_NEAR(wid, kWidth, 100) << *stored;
  EXPECT_NEAR(floorH, kFloorH, 50) << *stored;
  EXPECT_NEAR(fence, kFenceH, 60) << *stored;
  EXPECT_NEAR(yaw, kYaw, 0.5) << *stored;
  // Scene Z is crane X and scene X is minus crane Y; the crane origin is 0.
  EXPECT_NEAR(cx, kCenterZ, 150) << *stored;
  EXPECT_NEAR(cy, -kCenterX, 100) << *stored;

  // The simulator holds no bag parameters (registers 1110/1111/1230 read 0),
  // so the automatic placement refuses them; the operator places by hand.
  EXPECT_TRUE(expect(crane, "[Scan] [Auto-Place] Skipped auto place/plan: invalid PLC cargo", 10s))
      << tail(crane);

  // --- Placement and plan from the console, saved and sent to vantor.
  crane.proc->WriteStdin("place 1000mm 1200mm 4\n");
  ASSERT_TRUE(expect(crane, "[Place] Using detected carriage: Size=(L: ", 10s)) << tail(crane);
  ASSERT_TRUE(
      expect(crane, "[Hub] Dispatched cylinder placement simulation to vantor (4 cylinders", 10s))
      << tail(crane);
  crane.proc->WriteStdin("plan\n");
  auto planned = expect(crane, "[Hub] Dispatched loading plan to vantor (", 10s);
  ASSERT_TRUE(planned) << tail(crane);
  EXPECT_TRUE(expect(vantor, "[vantor] Loaded loading plan: ", 10s)) << tail(vantor);

  const std::string data = home_ + "/crane.data/";
  const nlohmann::json cargo = readJson(data + "cargo.json");
  ASSERT_TRUE(cargo.is_object()) << "cargo.json";
  EXPECT_EQ(cargo.value("valid", false), true) << cargo.dump(2);
  ASSERT_TRUE(cargo.contains("cylinders") && cargo["cylinders"].is_array()) << cargo.dump(2);
  EXPECT_EQ(cargo["cylinders"].size(), 4u) << cargo.dump(2);
  // Every bag lies inside the scanned bed (crane frame, around its centre).
  for (const auto& c : cargo["cylinders"]) {
    const double x = c.value("crane_x", 1e9), y = c.value("crane_y", 1e9);
    EXPECT_LT(std::hypot(x - cx, y - cy), kLength / 2) << c.dump();
  }
  const nlohmann::json plan = readJson(data + "loading_plan.json");
  ASSERT_TRUE(plan.is_object()) << "loading_plan.json";
  EXPECT_EQ(plan.value("valid", false), true) << plan.dump(2);
  ASSERT_TRUE(plan.contains("steps") && plan["steps"].is_array() && !plan["steps"].empty())
      << plan.dump(2);

  // --- A crane-side load start arms the load trigger register 1223 first.
  // The simulator does not model 1223 (it reads 0 and refuses writes with
  // exception 2), so the start fails with fault 201 and the write's error,
  // and the plan's progress in loading_plan.json stays as it was.
  crane.proc->WriteStdin("load auto\n");
  EXPECT_TRUE(expect(crane, "[Load] [FAULT] Code=201 (Reg 1223=-201)", 10s)) << tail(crane);
  auto refused = expect(crane, "[Error] Failed to start loading workflow: ", 10s);
  ASSERT_TRUE(refused) << tail(crane);
  EXPECT_NE(refused->find("exception 0x02"), std::string::npos) << *refused;
  EXPECT_EQ(readJson(data + "loading_plan.json"), plan) << "the plan's progress changed";

  // The spreader's part of a step on the real simulator: the grab of the
  // step's bags, acknowledged over the hub when the PLC clears 1225.
  const int bags = plan["steps"][0].value("bag_count", 0);
  ASSERT_GT(bags, 0) << plan.dump(2);
  crane.proc->WriteStdin("grab " + std::to_string(bags) + "\n");
  EXPECT_TRUE(
      expect(lidar, "standin rx crane ack grab OK completed count=" + std::to_string(bags), 30s))
      << tail(crane) << tail(lidar);

  crane.proc->WriteStdin("quit\n");
  EXPECT_TRUE(expect(crane, "[Main] Crane system terminated cleanly. Goodbye.", 15s))
      << tail(crane);
}

}  // namespace
