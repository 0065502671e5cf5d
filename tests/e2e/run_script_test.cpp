// scripts/run as a newcomer runs it, on this build's programs (no set-up, no
// second build), with standard input and output not a terminal, so crane
// runs its console in line mode: the system comes up through crane's own
// child start-up, a typed `scan` shows the stand-in's simulated truck in
// crane's log and in the viewer's status, and `quit` stops every program the
// script started, with nothing written outside the run folder. Free ports,
// a temporary run folder, HOME and TMPDIR of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using common::testing::BinaryPath;
using common::testing::ChildProcess;
using common::testing::FreeTcpPort;
using common::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The truck the script has the stand-in scan (scene frame, mm and degrees);
// floor and fence heights are the stand-in's own defaults.
constexpr double kYaw = 3, kCenterX = 200, kCenterZ = -500;
constexpr double kLength = 12000, kWidth = 2400, kFloorH = 1300, kFenceH = 1500;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Files and folders under `dir`, as paths relative to it.
std::set<std::string> entriesUnder(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* bin : {"crane", "corvex", "vantor", "plc", "lidar_standin"}) {
      if (::access(BinaryPath(bin).c_str(), X_OK) != 0) GTEST_SKIP() << bin << " not built";
    }
    for (const char* tool : {"/bin/bash", "/usr/bin/flock", "/usr/bin/setsid"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " missing";
    }
    for (const char* d : {"home", "tmp", "cwd"}) fs::create_directories(dir_.File(d));
    run_ = dir_.File("run");
    // Three different free ports.
    std::set<int> ports;
    while (ports.size() < 3) ports.insert(FreeTcpPort());
    auto it = ports.begin();
    plcPort_ = *it++;
    hubPort_ = *it++;
    httpPort_ = *it;
  }

  void TearDown() override {
    for (auto& p : scripts_) stopScript(*p);
    // Whatever still runs a program of the run folder is this test's own.
    for (int pid : runPids()) ::kill(pid, SIGKILL);
  }

  ChildProcess::Options scriptOptions(std::map<std::string, std::string> extra = {}) const {
    ChildProcess::Options o;
    o.args = {std::string(TEST_SOURCE_DIR) + "/scripts/run"};
    o.env = {{"HOME", dir_.File("home")},
             {"TMPDIR", dir_.File("tmp")},
             {"RUN_DIR", run_},
             {"RUN_BIN_DIR", fs::path(BinaryPath("crane")).parent_path().string()},
             {"SKIP_SETUP", "1"},
             {"RUN_PLC_PORT", std::to_string(plcPort_)},
             {"RUN_HUB_PORT", std::to_string(hubPort_)},
             {"RUN_HTTP_PORT", std::to_string(httpPort_)}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = dir_.File("cwd");
    o.merge_stderr = true;
    return o;
  }

  ChildProcess& startScript(ChildProcess::Options o, const std::string& via = "/bin/bash") {
    scripts_.push_back(std::make_unique<ChildProcess>(via, std::move(o)));
    return *scripts_.back();
  }

  // Quit first, as the operator would; a signal only when that is not heard.
  static void stopScript(ChildProcess& p) {
    if (!p.started() || p.Wait(0ms)) return;
    p.WriteStdin("quit\n");
    if (p.Wait(30s)) return;
    p.Signal(SIGTERM);
    p.Wait(20s);
  }

  // Processes running one of the run folder's programs.
  std::vector<int> runPids() const {
    std::vector<int> out;
    if (run_.empty()) return out;
    std::error_code ec;
    const std::string prefix = fs::weakly_canonical(run_, ec).string() + "/";
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code lec;
      const std::string exe = fs::read_symlink(e.path() / "exe", lec).string();
      if (!lec && exe.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
  }

  // The first output line of `p` holding `needle`, read while waiting.
  static std::optional<std::string> waitLine(ChildProcess& p, const std::string& needle,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const std::string& out = p.Output();
      const size_t at = out.find(needle);
      if (at != std::string::npos) {
        const size_t end = out.find('\n', at);
        if (end != std::string::npos) {
          const size_t begin = out.rfind('\n', at);
          const size_t from = begin == std::string::npos ? 0 : begin + 1;
          return out.substr(from, end - from);
        }
      }
      if (Clock::now() > deadline) return std::nullopt;
      p.Drain(20ms);
    }
  }

  // Waits until `file` holds `needle`, reading the script's output meanwhile.
  static bool waitFile(ChildProcess& p, const std::string& file, const std::string& needle,
                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readFile(file).find(needle) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      p.Drain(50ms);
    }
    return true;
  }

  // vantor's /api/status once `ready` holds for it, read on 127.0.0.1.
  template <typename Pred>
  std::optional<nlohmann::json> waitStatus(ChildProcess& p, Pred ready,
                                           std::chrono::milliseconds timeout) {
    httplib::Client http("127.0.0.1", httpPort_);
    http.set_connection_timeout(2s);
    http.set_read_timeout(5s);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto res = http.Get("/api/status"); res && res->status == 200) {
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (!j.is_discarded() && ready(j)) return j;
      }
      if (Clock::now() > deadline) return std::nullopt;
      p.Drain(100ms);
    }
  }

  static std::string tail(const ChildProcess& p) {
    const std::string& out = p.Output();
    return "scripts/run output (tail):\n" + (out.size() > 8000 ? out.substr(out.size() - 8000) : out);
  }

  TempDir dir_;
  std::string run_;
  int plcPort_ = 0, hubPort_ = 0, httpPort_ = 0;
  std::vector<std::unique_ptr<ChildProcess>> scripts_;
};

TEST_F(RunScript, ScanShowsTheSimulatedTruckAndQuitStopsEveryProgram) {
  ChildProcess& run = startScript(scriptOptions());
  ASSERT_TRUE(run.started());
  auto plcLine = waitLine(run, "(fast mode, PID ", 60s);
  ASSERT_TRUE(plcLine) << tail(run);
  const int plcPid = std::atoi(plcLine->c_str() + plcLine->find("PID ") + 4);
  ASSERT_GT(plcPid, 0) << *plcLine;
  ASSERT_TRUE(waitLine(run, "open http://127.0.0.1:" + std::to_string(httpPort_) + "/", 1s))
      << tail(run);
  ASSERT_TRUE(waitLine(run, "[Main] Crane system ready.", 30s)) << tail(run);
  ASSERT_TRUE(waitLine(run, "Transition: CONNECTING -> READY", 20s)) << tail(run);
  ASSERT_TRUE(waitLine(run, "server connected", 20s)) << tail(run);
  // The three companions came up through crane, on the script's settings.
  std::vector<int> childPids;
  for (const char* name : {"corvex", "pellor", "vantor"}) {
    auto l = waitLine(run, std::string("[ProcMgr] ") + name + " started successfully (PID: ", 1s);
    ASSERT_TRUE(l) << name << "\n" << tail(run);
    childPids.push_back(std::atoi(l->c_str() + l->find("(PID: ") + 6));
  }
  const std::string logs = run_ + "/logs/";
  ASSERT_TRUE(waitFile(run, logs + "pellor.log", "standin connected", 20s))
      << readFile(logs + "pellor.log");
  auto joined = waitStatus(
      run, [](const nlohmann::json& j) { return j["hub"].value("connected", false); }, 30s);
  ASSERT_TRUE(joined) << readFile(logs + "vantor.log");

  // A second run while this one runs says so and starts nothing.
  {
    ChildProcess& second = startScript(scriptOptions());
    auto rc = second.Wait(30s);
    second.Drain(100ms);
    ASSERT_TRUE(rc) << second.Output();
    EXPECT_EQ(*rc, 1) << second.Output();
    EXPECT_NE(second.Output().find("scripts/run is already running"), std::string::npos)
        << second.Output();
  }

  // --- The scan: crane sweeps the simulator's X axis while the stand-in streams.
  ASSERT_TRUE(run.WriteStdin("scan\n"));
  auto stored = waitLine(run, "[Scan] Stored truck result: Valid=true", 120s);
  ASSERT_TRUE(stored) << tail(run) << readFile(logs + "vantor.log");
  double len = 0, wid = 0, fence = 0, floorH = 0, yaw = 0, cx = 0, cy = 0, cz = 0;
  ASSERT_EQ(std::sscanf(stored->c_str() + stored->find("Size="),
                        "Size=(L: %lf, W: %lf mm), FenceH=%lf mm, FloorH=%lf mm, Yaw=%lf deg, "
                        "CranePos=(%lf, %lf, %lf mm)",
                        &len, &wid, &fence, &floorH, &yaw, &cx, &cy, &cz),
            8)
      << *stored;
  EXPECT_NEAR(len, kLength, 200) << *stored;
  EXPECT_NEAR(wid, kWidth, 100) << *stored;
  EXPECT_NEAR(floorH, kFloorH, 50) << *stored;
  EXPECT_NEAR(fence, kFenceH, 60) << *stored;
  EXPECT_NEAR(yaw, kYaw, 0.5) << *stored;
  // Scene Z is crane X and scene X is minus crane Y.
  EXPECT_NEAR(cx, kCenterZ, 150) << *stored;
  EXPECT_NEAR(cy, -kCenterX, 100) << *stored;

  // The viewer shows the same truck.
  auto shown = waitStatus(
      run,
      [](const nlohmann::json& j) {
        return j.contains("truck") && j["truck"].value("valid", false) &&
               !j.value("analyzing", true);
      },
      30s);
  ASSERT_TRUE(shown) << readFile(logs + "vantor.log");
  const nlohmann::json& truck = (*shown)["truck"];
  EXPECT_NEAR(truck.value("length", 0.0), kLength, 200) << truck.dump();
  EXPECT_NEAR(truck.value("width", 0.0), kWidth, 100) << truck.dump();
  EXPECT_NEAR(truck.value("yawDeg", 0.0), kYaw, 0.5) << truck.dump();
  EXPECT_GT(shown->value("dots", 0), 100000) << shown->dump();

  // --- quit ends crane, crane its companions, the script the simulator.
  ASSERT_TRUE(run.WriteStdin("quit\n"));
  auto rc = run.Wait(60s);
  run.Drain(100ms);
  ASSERT_TRUE(rc) << tail(run);
  EXPECT_EQ(*rc, 0) << tail(run);
  EXPECT_NE(run.Output().find("[Main] Crane system terminated cleanly. Goodbye."),
            std::string::npos)
      << tail(run);
  EXPECT_NE(run.Output().find("Every program of this run has stopped"), std::string::npos)
      << tail(run);

  std::vector<int> pids = childPids;
  pids.push_back(plcPid);
  for (int pid : pids) {
    // Gone, or the number already reused by a process that runs none of ours.
    const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    std::error_code ec;
    const std::string exe =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    EXPECT_TRUE(gone || exe.rfind(run_, 0) != 0) << "PID " << pid << " still runs " << exe;
  }
  EXPECT_TRUE(runPids().empty()) << "programs of the run folder still running";

  // Nothing outside the run folder: HOME, TMPDIR and the working folder stay
  // empty; crane's data and vantor's saved scan are in the run folder's HOME.
  for (const char* d : {"home", "tmp", "cwd"}) {
    const auto left = entriesUnder(dir_.File(d));
    EXPECT_TRUE(left.empty()) << d << " holds " << *left.begin();
  }
  size_t pcds = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(run_ + "/home/crane.data/scan", ec)) {
    if (e.path().extension() == ".pcd") ++pcds;
  }
  EXPECT_EQ(pcds, 1u) << "vantor's saved scan in the run folder";
}

TEST_F(RunScript, TakenPortIsReportedWithTheProgramThatCannotStart) {
  // Hold the hub port on every interface, as another relay would.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(hubPort_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);

  ChildProcess& run = startScript(scriptOptions());
  auto rc = run.Wait(60s);
  run.Drain(100ms);
  ::close(fd);
  ASSERT_TRUE(rc) << tail(run);
  EXPECT_EQ(*rc, 1) << tail(run);
  EXPECT_NE(run.Output().find("Port " + std::to_string(hubPort_) +
                              " is taken (Address already in use): corvex"),
            std::string::npos)
      << tail(run);
  // Reported, not moved: the other ports were free, and nothing was started.
  EXPECT_EQ(run.Output().find("Port " + std::to_string(plcPort_)), std::string::npos) << tail(run);
  EXPECT_EQ(run.Output().find("PID "), std::string::npos) << tail(run);
  EXPECT_TRUE(runPids().empty());
}

TEST_F(RunScript, HangUpStopsEveryProgram) {
  // A session of its own, as a terminal gives: the hang-up of a closed
  // terminal reaches the script, crane and the simulator together, while
  // crane's companions run in process groups of their own.
  ChildProcess::Options o = scriptOptions();
  o.args.insert(o.args.begin(), "/bin/bash");
  ChildProcess& run = startScript(std::move(o), "/usr/bin/setsid");
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(waitLine(run, "[Main] Crane system ready.", 60s)) << tail(run);
  // crane, plc, corvex, vantor and the stand-in.
  const auto deadline = Clock::now() + 30s;
  while (runPids().size() < 5) {
    ASSERT_LT(Clock::now(), deadline) << runPids().size() << " programs\n" << tail(run);
    run.Drain(50ms);
  }

  ASSERT_EQ(::kill(-run.pid(), SIGHUP), 0) << std::strerror(errno);
  auto rc = run.Wait(60s);
  ASSERT_TRUE(rc) << tail(run);
  EXPECT_TRUE(runPids().empty()) << "programs of the run folder still running";
  // With the terminal gone the script reports into the run folder.
  EXPECT_NE(readFile(run_ + "/logs/run.log").find("Every program of this run has stopped"),
            std::string::npos)
      << readFile(run_ + "/logs/run.log");
}

}  // namespace
