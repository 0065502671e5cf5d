// crane's Modbus client against the real `plc` simulator on 127.0.0.1:
// polling, moves and the soft-limit refusal, stopping a move, losing and
// regaining the link, and the scan trigger edge set by another master
// (mbpoll).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/plc_registers.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "libcommon/testing/program_fixtures.h"

namespace crane {
namespace {

using common::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr char kMbpoll[] = "/usr/bin/mbpoll";

using common::testing::WaitUntil;

using Plc = common::testing::PlcProcess;

// One mbpoll run against 127.0.0.1:port with 0-based (wire) addresses, once;
// `args` are the data type, reference and count options, `values` what to
// write (none: a read). Returns stdout and stderr, or nullopt when it failed.
std::optional<std::string> Mbpoll(int port, const std::vector<std::string>& args,
                                  const std::vector<std::string>& values = {}) {
  ChildProcess::Options o;
  o.args = {"-m", "tcp", "-a", "1", "-0", "-1", "-o", "2", "-p", std::to_string(port)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.args.push_back("127.0.0.1");
  if (!values.empty()) o.args.push_back("--");
  o.args.insert(o.args.end(), values.begin(), values.end());
  o.merge_stderr = true;
  ChildProcess p(kMbpoll, o);
  if (!p.started()) return std::nullopt;
  while (p.ReadLine(5s)) {
  }
  auto rc = p.Wait(5s);
  if (!rc || *rc != 0) return std::nullopt;
  return p.Output();
}

// The value mbpoll printed for wire address `addr` ("[addr]: \tvalue").
std::optional<long> MbpollValue(const std::string& out, int addr) {
  const std::string key = "[" + std::to_string(addr) + "]:";
  auto at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(out.c_str() + at + key.size(), nullptr, 10);
}

std::optional<long> MbpollReadInt32(int port, int addr) {
  auto out = Mbpoll(port, {"-t", "4:int", "-r", std::to_string(addr), "-c", "1"});
  if (!out) return std::nullopt;
  return MbpollValue(*out, addr);
}

struct StatusLog {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> events;
  std::vector<std::pair<bool, std::string>> Get() {
    std::lock_guard lk(mu);
    return events;
  }
};

class PlcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMbpoll, X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
    plc_ = std::make_unique<Plc>();
    ASSERT_GT(plc_->port(), 0) << "plc did not report its port: " << plc_->child().ErrOutput();
  }

  // A client (not started) on the test's plc with short periods; status
  // events go to status_.
  ModbusClient& MakeClient() {
    ModbusClientOptions o;
    o.addr = plc_->addr();
    o.poll_ms = 20;
    o.limits_poll_ms = 60000;  // the first poll reads the limits; no more are needed
    client_ = NewModbusClient(o);
    client_->SetTimeoutMs(500);
    client_->SetOnStatusChange([log = status_](bool up, const std::string& reason) {
      std::lock_guard lk(log->mu);
      log->events.emplace_back(up, reason);
    });
    return *client_;
  }

  // Polling has read the soft limits and a few main blocks.
  bool Ready() {
    return WaitUntil([&] {
      return client_->GetLimitsData().last_read.has_value() &&
             client_->GetStats().SuccessCount >= 3;
    });
  }

  bool Arrived(const std::string& axis, int32_t target) {
    return WaitUntil([&] { return client_->IsAxisInPosition(axis, target, 0, 0).in_position; });
  }

  std::unique_ptr<Plc> plc_;
  std::shared_ptr<StatusLog> status_ = std::make_shared<StatusLog>();
  std::shared_ptr<ModbusClient> client_;  // after plc_: stopped before the simulator goes
};

TEST_F(PlcLinkTest, PollingMirrorsWhatThePlcServes) {
  auto& c = MakeClient();
  auto updates = std::make_shared<std::atomic<int>>(0);
  c.SetOnMotionUpdate([updates](MotionData, LimitsData) { ++*updates; });
  c.Start();
  ASSERT_TRUE(Ready()) << c.GetStats().LastError;

  // Soft limits as another master reads them.
  auto lim = Mbpoll(plc_->port(), {"-t", "4:int", "-r", "1000", "-c", "6"});
  ASSERT_TRUE(lim);
  const LimitsData l = c.GetLimitsData().limits;
  const std::pair<int32_t, int> cells[] = {{l.X.Max, 1000}, {l.X.Min, 1002}, {l.Y.Max, 1004},
                                           {l.Y.Min, 1006}, {l.Z.Max, 1008}, {l.Z.Min, 1010}};
  for (auto [have, addr] : cells) {
    EXPECT_EQ(have, MbpollValue(*lim, addr)) << "limit register " << addr;
    EXPECT_NE(have, 0) << "limit register " << addr;
  }

  // Limits changed by another master are taken on a refresh, the Y middle
  // with them.
  ASSERT_TRUE(Mbpoll(plc_->port(), {"-t", "4:int", "-r", "1004"}, {"80000", "-20000"}));
  ASSERT_TRUE(c.RefreshLimits().ok());
  const LimitsData l2 = c.GetLimitsData().limits;
  EXPECT_EQ(l2.Y.Max, 80000);
  EXPECT_EQ(l2.Y.Min, -20000);
  EXPECT_EQ(l2.YMid, 30000);
  EXPECT_EQ(l2.Y.Mid, 30000);
  EXPECT_EQ(c.GetYMidPos().raw, 30000);

  // The motion picture: positions and requested frequencies of all axes.
  auto regs = Mbpoll(plc_->port(), {"-t", "4", "-r", "500", "-c", "28"});
  auto pos = Mbpoll(plc_->port(), {"-t", "4:int", "-r", "506", "-c", "11"});
  ASSERT_TRUE(regs && pos);
  const MotionData m = c.GetMotionData().motion;
  const std::pair<const AxisMotion*, int> axes[] = {{&m.X, 500}, {&m.Y, 510}, {&m.Z, 520}};
  for (auto [axis, base] : axes) {
    EXPECT_EQ(axis->ReqFreq, MbpollValue(*regs, base + 2)) << "axis block " << base;
    EXPECT_EQ(axis->Velocity, MbpollValue(*regs, base)) << "axis block " << base;
    EXPECT_EQ(axis->Position, MbpollValue(*pos, base + 6)) << "axis block " << base;
  }
  EXPECT_TRUE(m.HasHooks);  // the simulator answers the hook block with zeros

  const ModbusStats s = c.GetStats();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(c.IsConnected());
  EXPECT_GE(s.SuccessCount, 3u);
  EXPECT_EQ(s.ErrorCount, 0u);
  EXPECT_EQ(s.ConsecutiveErr, 0);
  EXPECT_GT(s.LastRTT.count(), 0);
  EXPECT_NE(s.LastPollTime, SysTime{});
  EXPECT_GE(*updates, 3);
  auto ev = status_->Get();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].first);
  EXPECT_EQ(ev[0].second, "TCP connected");
}

TEST_F(PlcLinkTest, MovesArriveAndThePlcClearsLocate) {
  auto& c = MakeClient();
  c.Start();
  ASSERT_TRUE(Ready());

  struct Move {
    const char* what;
    std::function<common::Status()> start;
    std::vector<std::pair<std::string, int32_t>> targets;  // axis key, raw destination
  } moves[] = {
      {"X alone", [&] { return c.MoveAxis("X", 500.0, 200); }, {{"x", 5000}}},
      {"all three",
       [&] { return c.MoveAxes(300.0, -200.0, 100.5, 200); },
       {{"x", 3000}, {"y", -2000}, {"z", 1005}}},
  };
  for (auto& mv : moves) {
    SCOPED_TRACE(mv.what);
    for (auto& [axis, target] : mv.targets) {
      EXPECT_FALSE(c.IsAxisInPosition(axis, target, 0, 0).in_position) << axis;
    }
    auto st = mv.start();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    for (auto& [axis, target] : mv.targets) {
      const auto cfg = *plc::LookupAxis(axis);
      ASSERT_TRUE(Arrived(axis, target))
          << axis << " at " << c.IsAxisInPosition(axis, target, 0, 0).position;
      // The simulator drops the locate coil itself once the axis is there.
      EXPECT_TRUE(WaitUntil([&] {
        auto locate = c.ReadSingleCoil(cfg.CoilLocate);
        return locate.ok() && !*locate;
      })) << axis;
      auto plc_pos = c.ReadAxisPosition(axis);
      ASSERT_TRUE(plc_pos.ok());
      EXPECT_EQ(*plc_pos, target) << axis;
      EXPECT_EQ(MbpollReadInt32(plc_->port(), cfg.RegPos), *plc_pos) << axis;
      EXPECT_EQ(MbpollReadInt32(plc_->port(), cfg.RegDest), target) << axis;
    }
    const MotionData m = c.GetMotionData().motion;
    for (auto& [axis, target] : mv.targets) {
      const AxisMotion& a = axis == "x" ? m.X : axis == "y" ? m.Y : m.Z;
      EXPECT_EQ(a.Dest, target) << axis;
    }
  }
}

TEST_F(PlcLinkTest, MoveBeyondTheSoftLimitsWritesNothing) {
  auto& c = MakeClient();
  c.Start();
  ASSERT_TRUE(Ready());
  // Defaults: X and Y within ±10 m, Z within ±5 m, 1 m margin on each side.
  for (const char* axis : {"x", "y", "z"}) ASSERT_TRUE(c.SetAxisFreq(axis, 33).ok());

  struct Case {
    const char* what;
    std::function<common::Status()> move;
    const char* refused_axis;
  } cases[] = {
      {"X past max", [&] { return c.MoveAxis("x", 15000.0, 77); }, "X"},
      {"Y just past min", [&] { return c.MoveAxis("y", -11000.1, 77); }, "Y"},
      {"Z just past max", [&] { return c.MoveAxis("Z", 6000.1, 77); }, "Z"},
      {"combined, Z out", [&] { return c.MoveAxes(100.0, 100.0, -7000.0, 77); }, "Z"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto st = k.move();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(
        st.error().Message().find(std::string("exceeds ") + k.refused_axis + " software limits"),
        std::string::npos)
        << st.error().Message();
    // The simulator saw none of it: destinations, frequencies and coils as before.
    for (auto cfg : {plc::kAxisX, plc::kAxisY, plc::kAxisZ}) {
      EXPECT_EQ(MbpollReadInt32(plc_->port(), cfg.RegDest), 0) << cfg.Name;
      EXPECT_EQ(MbpollReadInt32(plc_->port(), cfg.RegPos), 0) << cfg.Name;
      auto f = c.ReadInt16(cfg.RegReqFreq);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(*f, 33) << cfg.Name;
      auto locate = c.ReadSingleCoil(cfg.CoilLocate);
      ASSERT_TRUE(locate.ok());
      EXPECT_FALSE(*locate) << cfg.Name;
    }
    const MotionData m = c.GetMotionData().motion;
    EXPECT_EQ(m.X.Dest, 0);
    EXPECT_EQ(m.Y.Dest, 0);
    EXPECT_EQ(m.Z.Dest, 0);
  }
}

TEST_F(PlcLinkTest, StopAxisHaltsAMoveShortOfItsDestination) {
  auto& c = MakeClient();
  c.Start();
  ASSERT_TRUE(Ready());
  constexpr int32_t kFar = 90000;  // about 9 s away at the default frequency
  ASSERT_TRUE(c.MoveAxis("x", 9000.0, 0).ok());
  ASSERT_TRUE(WaitUntil([&] { return c.GetMotionData().motion.X.Position > 1000; }))
      << "X did not start";
  ASSERT_TRUE(c.StopAxis("x").ok());

  // Braked to a standstill, then staying put.
  int32_t stopped_at = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const AxisMotion a = c.GetMotionData().motion.X;
    if (a.Velocity != 0) return false;
    std::this_thread::sleep_for(100ms);
    stopped_at = c.GetMotionData().motion.X.Position;
    return stopped_at == a.Position;
  }));
  EXPECT_LT(stopped_at, kFar / 2);
  std::this_thread::sleep_for(300ms);
  auto plc_pos = c.ReadAxisPosition("x");
  ASSERT_TRUE(plc_pos.ok());
  EXPECT_EQ(*plc_pos, stopped_at);
  EXPECT_FALSE(c.IsAxisInPosition("x", kFar, 0, 0).in_position);
  auto locate = c.ReadSingleCoil(plc::kAxisX.CoilLocate);
  ASSERT_TRUE(locate.ok());
  EXPECT_FALSE(*locate);
  auto freq = c.ReadInt16(plc::kAxisX.RegReqFreq);
  ASSERT_TRUE(freq.ok());
  EXPECT_EQ(*freq, 0);
}

TEST_F(PlcLinkTest, LinkLossIsReportedAndARestartedPlcIsPolledAgain) {
  auto& c = MakeClient();
  c.Start();
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(c.MoveAxis("x", 500.0, 200).ok());
  ASSERT_TRUE(Arrived("x", 5000));
  const int port = plc_->port();

  plc_->child().Signal(SIGKILL);
  ASSERT_TRUE(plc_->child().Wait(5s));
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().ConsecutiveErr >= 3; }))
      << c.GetStats().LastError;
  const ModbusStats down = c.GetStats();
  EXPECT_FALSE(down.Connected);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_GE(down.ErrorCount, 3u);
  EXPECT_FALSE(down.LastError.empty());
  auto ev = status_->Get();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].first);
  EXPECT_FALSE(ev[1].first);
  EXPECT_FALSE(ev[1].second.empty());
  // While the link is down the picture keeps its last values.
  EXPECT_EQ(c.GetMotionData().motion.X.Position, 5000);
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().ConsecutiveErr > down.ConsecutiveErr; }));

  plc_ = std::make_unique<Plc>(port);
  ASSERT_EQ(plc_->port(), port) << plc_->child().ErrOutput();
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().SuccessCount >= down.SuccessCount + 3; }))
      << c.GetStats().LastError;
  const ModbusStats up = c.GetStats();
  EXPECT_TRUE(up.Connected);
  EXPECT_EQ(up.ConsecutiveErr, 0);
  ev = status_->Get();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev[2].first);
  EXPECT_EQ(ev[2].second, "TCP connected");
  // The new simulator starts at the origin, and the picture follows it.
  EXPECT_TRUE(WaitUntil([&] { return c.GetMotionData().motion.X.Position == 0; }));
}

// Sends SIGCONT on the way out, so a frozen simulator is never left stopped
// by a failed assertion.
struct Resume {
  ChildProcess* child = nullptr;
  ~Resume() {
    if (child) child->Signal(SIGCONT);
  }
};

TEST_F(PlcLinkTest, AFrozenPlcTimesOutAndIsPolledAgainOnceItRuns) {
  auto& c = MakeClient();
  c.SetTimeoutMs(150);
  c.Start();
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(c.MoveAxis("x", 500.0, 200).ok());
  ASSERT_TRUE(Arrived("x", 5000));

  Resume resume{&plc_->child()};
  plc_->child().Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().ConsecutiveErr >= 2; }))
      << c.GetStats().LastError;
  const ModbusStats down = c.GetStats();
  EXPECT_GE(down.ErrorCount, 2u);
  EXPECT_NE(down.LastError.find("i/o timeout"), std::string::npos) << down.LastError;
  // The stopped process's kernel still accepts connections, so every poll
  // connects and then times out: the events alternate.
  auto ev = status_->Get();
  ASSERT_GE(ev.size(), 2u);
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].first, i % 2 == 0) << i;
    if (!ev[i].first) {
      EXPECT_NE(ev[i].second.find("i/o timeout"), std::string::npos) << i;
    }
  }
  EXPECT_EQ(c.GetMotionData().motion.X.Position, 5000);

  plc_->child().Signal(SIGCONT);
  resume.child = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().SuccessCount >= down.SuccessCount + 3; }))
      << c.GetStats().LastError;
  const ModbusStats up = c.GetStats();
  EXPECT_TRUE(up.Connected);
  EXPECT_EQ(up.ConsecutiveErr, 0);
  ev = status_->Get();
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(ev.back().first);
  EXPECT_EQ(c.GetMotionData().motion.X.Position, 5000);
  // The simulator got through the connections left over from the freeze.
  EXPECT_EQ(MbpollReadInt32(plc_->port(), plc::kAxisX.RegPos), 5000);
}

TEST_F(PlcLinkTest, ScanTriggerFiresOncePerRisingEdgeWhenTheGateAllows) {
  auto& c = MakeClient();
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto allow = std::make_shared<std::atomic<bool>>(false);
  c.SetScanTriggerReg(plc::kScanTrigger);
  c.SetOnScanTrigger([fired] { ++*fired; });
  c.SetCanTriggerScan([asked, allow] {
    ++*asked;
    return allow->load();
  });
  c.Start();
  ASSERT_TRUE(Ready());
  const int port = plc_->port();
  auto write_trigger = [&](const char* v) {
    return Mbpoll(port, {"-t", "4", "-r", std::to_string(plc::kScanTrigger)}, {v}).has_value();
  };
  // Waits for `n` more polls, each of which reads the trigger register.
  auto polls = [&](uint64_t n) {
    const uint64_t have = c.GetStats().SuccessCount;
    return WaitUntil([&] { return c.GetStats().SuccessCount >= have + n; });
  };

  // A 1 while the gate says no: asked at every poll, never fired.
  ASSERT_TRUE(write_trigger("1"));
  ASSERT_TRUE(WaitUntil([&] { return *asked >= 3; }));
  EXPECT_EQ(c.GetScanTriggerVal(), 1);
  EXPECT_EQ(*fired, 0);

  // The gate opens while the register still holds 1: one start, however
  // long the 1 stays.
  *allow = true;
  ASSERT_TRUE(WaitUntil([&] { return *fired == 1; }));
  const int asked_then = *asked;
  ASSERT_TRUE(polls(10));
  EXPECT_EQ(*fired, 1);
  EXPECT_EQ(*asked, asked_then);

  // Back to 0, then 1 again: a new edge.
  ASSERT_TRUE(write_trigger("0"));
  ASSERT_TRUE(WaitUntil([&] { return c.GetScanTriggerVal() == 0; }));
  EXPECT_EQ(*fired, 1);
  ASSERT_TRUE(write_trigger("1"));
  ASSERT_TRUE(WaitUntil([&] { return *fired == 2; }));
  ASSERT_TRUE(polls(10));
  EXPECT_EQ(*fired, 2);
}

}  // namespace
}  // namespace crane
