// HubManager without a hub: word handling, threshold and shape, origins, the
// motion and hook reports, the processing loop's periodic reports, chat
// acceptance and the remote commands that need no PLC or workflow.
#include "crane/hub/hub_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crane/hub/hub_words.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/machine/statemachine.h"
#include "crane/hub/tests/hub_test_util.h"
#include "crane/testing/log_capture.h"
#include "libcommon/text.h"
#include "libcommon/testing/wait_until.h"
#include "liblink/hub_envelope.h"
#include "liblink/link_client.h"
#include "liblink/tests/test_hub.h"

namespace crane {
namespace {

using namespace std::chrono_literals;
using testing::SentTexts;

// A manager on a link of its own (never dialled), recording its sends. The
// state machine's time (the status uptime) moves only when a test says so.
struct Fixture {
  explicit Fixture(std::shared_ptr<ModbusClient> mb = nullptr, HubTiming t = {})
      : link(liblink::LinkOptions{.pause = 20ms, .dial_timeout = 200ms}),
        sm(std::make_shared<StateMachine>(clock)) {
    t.link = &link;
    hub = std::make_unique<HubManager>("127.0.0.1:1", 123456, sm, std::move(mb), t);
    sent.Attach(*hub);
  }
  common::ManualClock clock;
  liblink::Link link;
  std::shared_ptr<StateMachine> sm;
  SentTexts sent;
  std::unique_ptr<HubManager> hub;
};

MotionData Motion(int32_t x, int32_t y, int32_t z, int16_t vx = 0) {
  MotionData m;
  m.X.Position = x;
  m.Y.Position = y;
  m.Z.Position = z;
  m.X.Velocity = vx;
  return m;
}

LimitsData Limits(int32_t xmax, int32_t xmin) {
  LimitsData l;
  l.X.Max = xmax;
  l.X.Min = xmin;
  return l;
}

TEST(HubWords, SplitLowerAndNumbers) {
  EXPECT_EQ(hubwords::Split("  crane\tmove \r\n x　1m "),
            (std::vector<std::string>{"crane", "move", "x", "1m"}));
  EXPECT_TRUE(hubwords::Split(" \t ").empty());
  EXPECT_EQ(common::ToLowerAscii("ALL 靠正方向"), "all 靠正方向");

  struct {
    const char* in;
    std::optional<double> want;
  } decimals[] = {{"80", 80},
                  {"-1.5e2", -150},
                  {"+.5", 0.5},
                  {"1e400", std::nullopt},
                  {"inf", std::nullopt},
                  {"nan", std::nullopt},
                  {"0x10", std::nullopt},
                  {"", std::nullopt},
                  {"1.2.3", std::nullopt},
                  {"80hz", std::nullopt}};
  for (auto& c : decimals) EXPECT_EQ(hubwords::ParseDecimal(c.in), c.want) << c.in;

  struct {
    const char* in;
    std::optional<int64_t> want;
  } ints[] = {{"+3", 3},
              {"-4", -4},
              {"007", 7},
              {"1.0", std::nullopt},
              {"", std::nullopt},
              {"-", std::nullopt},
              {"99999999999999999999", std::nullopt}};
  for (auto& c : ints) EXPECT_EQ(hubwords::ParseInteger(c.in), c.want) << c.in;

  EXPECT_EQ(hubwords::RoundedSeconds(0ns), "0s");
  EXPECT_EQ(hubwords::RoundedSeconds(1600ms), "2s");
  EXPECT_EQ(hubwords::RoundedSeconds(90400ms), "1m30s");
}

TEST(HubManager, ThresholdAndShape) {
  Fixture f;
  EXPECT_EQ(f.hub->GetHookGrabThresholdRaw(), 20);
  f.hub->SetHookGrabThresholdMm(1.25);
  EXPECT_EQ(f.hub->GetHookGrabThresholdRaw(), 13);
  f.hub->SetHookGrabThresholdMm(-1);
  EXPECT_EQ(f.hub->GetHookGrabThresholdRaw(), 13);
  f.hub->SetHookGrabThresholdMm(0.04);  // stores 0, which counts as the default
  EXPECT_EQ(f.hub->GetHookGrabThresholdRaw(), 20);

  struct {
    const char* word;
    const char* shape;
  } shapes[] = {{"  Square ", "square"}, {"口字", "square"}, {"R", "square"}, {"rect", "square"},
                {"口字形", "square"},    {"直线型", "line"}, {"foo", "line"}, {"", "line"}};
  for (auto& c : shapes) {
    f.sent.Clear();
    f.hub->SetHookShape(c.word);
    EXPECT_EQ(f.hub->GetHookShape(), c.shape) << c.word;
    EXPECT_EQ(f.sent.Texts(),
              std::vector<std::string>{std::string("vantor hooks shape ") + c.shape});
  }
  f.sent.connected = false;
  f.sent.Clear();
  f.hub->SetHookShape("square");
  EXPECT_EQ(f.hub->GetHookShape(), "square");
  EXPECT_TRUE(f.sent.Texts().empty());
}

TEST(HubManager, HooksChatThreshold) {
  MotionData m;
  m.Hooks[0].Position = 19;
  m.Hooks[1].Position = 20;
  m.Hooks[2].Position = -5;
  m.Hooks[3].Position = 900;
  EXPECT_EQ(HubManager::FormatHooksChatMsg(20, m), "vantor hooks 1,0,1,0 pos=1.9,2.0,-0.5,90.0");
  EXPECT_EQ(HubManager::FormatHooksChatMsg(0, m), "vantor hooks 1,0,1,0 pos=1.9,2.0,-0.5,90.0");
  EXPECT_EQ(HubManager::FormatHooksChatMsg(1000, m), "vantor hooks 1,1,1,1 pos=1.9,2.0,-0.5,90.0");
}

TEST(HubManager, OriginFromLimitsOrReferencePoint) {
  Fixture none;
  struct {
    int32_t max, min, want;
  } cases[] = {{100000, -100000, 0},
               {5, 0, 2},
               {-5, 0, -2},
               {0, 0, 0},
               {2147483647, 2147483647, 2147483647}};
  for (auto& c : cases) {
    LimitsData l = Limits(c.max, c.min);
    EXPECT_EQ(none.hub->GetOriginRaw("X", &l), c.want) << c.max << " " << c.min;
  }
  LimitsData l = Limits(5, 0);
  EXPECT_EQ(none.hub->GetOriginRaw("q", &l), 0);
  EXPECT_EQ(none.hub->GetOriginRaw("x"), 0);  // no client: zero limits

  auto mb = std::make_shared<ModbusClient>(ModbusClientOptions{});
  Fixture f(mb);
  EXPECT_EQ(f.hub->GetOriginRaw("x", &l), 2);
  ReferencePoint ref;
  ref.Valid = true;
  ref.X = 1234.56;
  ref.Y = -0.05;
  ref.Z = 7;
  mb->SetRefPoint(ref);
  EXPECT_EQ(f.hub->GetOriginRaw("x", &l), 12346);
  EXPECT_EQ(f.hub->GetOriginRaw("Y", &l), -1);
  EXPECT_EQ(f.hub->GetOriginRaw("z"), 70);
  EXPECT_EQ(f.hub->GetOriginRaw("all", &l), 0);
}

TEST(HubManager, MotionUpdatesSendPositionAndHookChanges) {
  Fixture f;
  const LimitsData lim = Limits(20000, 0);  // X origin 10000

  // At rest on the first update: no position, no hooks.
  f.hub->OnMotionUpdate(Motion(12345, -500, 3000), lim);
  EXPECT_TRUE(f.sent.Texts().empty());
  // Moved since: a position relative to the origin.
  f.hub->OnMotionUpdate(Motion(12346, -500, 3000), lim);
  EXPECT_EQ(f.sent.Texts(), std::vector<std::string>{"pos 2346 -500 3000"});
  // A velocity alone counts as moving.
  f.sent.Clear();
  f.hub->OnMotionUpdate(Motion(12346, -500, 3000, 5), lim);
  EXPECT_EQ(f.sent.Texts(), std::vector<std::string>{"pos 2346 -500 3000"});

  // Hooks: the first report always goes, after the position.
  MotionData m = Motion(12345, -500, 3000);
  m.HasHooks = true;
  m.Hooks[0].Position = 15;
  m.Hooks[1].Position = 3;
  m.Hooks[2].Position = 852;
  m.Hooks[3].Position = 900;
  f.sent.Clear();
  testing::LogCapture log;
  f.hub->OnMotionUpdate(m, lim);
  EXPECT_EQ(f.sent.Texts(),
            (std::vector<std::string>{"pos 2345 -500 3000",
                                      "vantor hooks 1,1,0,0 pos=1.5,0.3,85.2,90.0"}));
  EXPECT_EQ(log.Count("[Hub] Grab hook states changed (threshold < 2.0 mm): H1=true(1.5mm) "
                      "H2=true(0.3mm) H3=false(85.2mm) H4=false(90.0mm) -> holding=2/4"),
            1);
  // Same flags, new hook positions: nothing.
  f.sent.Clear();
  m.Hooks[2].Position = 700;
  f.hub->OnMotionUpdate(m, lim);
  EXPECT_TRUE(f.sent.Texts().empty());

  // Extreme register values saturate rather than overflow.
  f.sent.Clear();
  const LimitsData far = Limits(2147483647, 2147483647);
  f.hub->OnMotionUpdate(Motion(-2147483647 - 1, 0, 0, 1), far);
  EXPECT_EQ(f.sent.Texts().at(0), "pos -2147483648 0 0");
  f.sent.Clear();

  // Link down: nothing goes out, but the memory follows, so nothing is
  // repeated when it comes back.
  f.sent.connected = false;
  m.Hooks[2].Position = 10;
  m.X.Position = 100;
  f.hub->OnMotionUpdate(m, lim);
  f.sent.connected = true;
  f.hub->OnMotionUpdate(m, lim);
  EXPECT_TRUE(f.sent.Texts().empty());
}

TEST(HubManager, ProcessLoopReportsStatusAndStopsOnce) {
  HubTiming t;
  t.tick = 30ms;
  testing::LogCapture log;  // outlives the link's tasks, which log to the end
  Fixture f(nullptr, t);
  f.hub->Start();
  ASSERT_TRUE(f.sent.WaitFor("crane status state=INIT mb_connected=false", 2));
  // Without a Modbus client: no positions, hooks or shape.
  for (auto& text : f.sent.Texts()) EXPECT_EQ(text, "crane status state=INIT mb_connected=false");
  EXPECT_EQ(log.Count("[Hub] Connecting to corvex at 127.0.0.1:1 (Line: 123456)..."), 1);

  // Link down: the tick sends nothing.
  f.sent.connected = false;
  std::this_thread::sleep_for(60ms);
  f.sent.Clear();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.sent.Texts().empty());

  f.hub->Stop();
  f.hub->Stop();
  EXPECT_EQ(log.Count("[Hub] Hub manager stopped."), 1);
}

// A hub manager on a test hub whose first send (the first tick's report)
// hangs until Release(), so that received lines pile up in the queue.
struct HeldLoop {
  HeldLoop() : link(liblink::LinkOptions{.pause = 20ms, .dial_timeout = 2s}) {
    HubTiming t;
    t.tick = 20ms;
    t.link = &link;
    hub = std::make_unique<HubManager>(th.addr(), 1, nullptr, nullptr, t);
    hub->isConnFn = [] { return true; };
    hub->sendFn = [this](const std::string& line) {
      std::unique_lock lk(mu);
      blocked = true;
      cv.notify_all();
      cv.wait_for(lk, 5s, [&] { return release; });
      if (auto text = liblink::AcceptChat(line.substr(0, line.size() - 1))) sent.push_back(*text);
      cv.notify_all();
    };
  }
  ~HeldLoop() {
    Release();
    hub->Stop();
  }
  bool StartAndHold() {
    hub->Start();
    if (!th.WaitForClients(1, 5s)) return false;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return blocked; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
  bool WaitSent(const std::string& prefix) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] {
      for (auto& s : sent)
        if (s.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  testing::LogCapture log;  // outlives the link's tasks, which log to the end
  liblink::testing::TestHub th;
  liblink::Link link;
  std::unique_ptr<HubManager> hub;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  std::vector<std::string> sent;
};

constexpr char kRxFull[] = "[Hub] RX queue full, dropped message";

// While a command (here: a report whose send hangs) holds the loop up, the
// receive queue takes 64 chat lines and drops the rest, one log line each.
TEST(HubManager, FullReceiveQueueDropsLines) {
  HeldLoop h;
  ASSERT_TRUE(h.th.ok());
  ASSERT_TRUE(h.StartAndHold());
  std::string lines;
  for (int i = 0; i < 70; i++) lines += liblink::ChatLine("crane noop");
  ASSERT_TRUE(h.th.SendTo(0, lines));
  ASSERT_TRUE(common::testing::WaitUntil([&] { return h.log.Count(kRxFull) >= 6; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.log.Count(kRxFull), 6);
}

// Scan data never enters the queue: 150 frames behind a held-up command drop
// nothing, and the status command sent after them is answered.
TEST(HubManager, ScanDataNeverCrowdsOutCommands) {
  HeldLoop h;
  ASSERT_TRUE(h.th.ok());
  ASSERT_TRUE(h.StartAndHold());
  std::string lines;
  for (int i = 0; i < 150; i++) lines += "00000464 eJwDAAAAAAE=\n";
  lines += liblink::ChatLine("crane status");
  ASSERT_TRUE(h.th.SendTo(0, lines));
  h.Release();
  EXPECT_TRUE(h.WaitSent("crane status state=INIT uptime="));
  EXPECT_EQ(h.log.Count(kRxFull), 0);
}

// Chat acceptance on the way in: only valid chat lines reach the interpreter.
TEST(HubManager, ReceivedLinesAcceptedAsChat) {
  Fixture f;
  testing::LogCapture log;
  const std::string b64 = liblink::ChatLine("crane status").substr(9);
  const std::string good = b64.substr(0, b64.size() - 1);  // without LF
  struct {
    std::string line;
    bool replies;
  } cases[] = {
      {"f00002c8 " + good, true},
      {"F00002C8 " + good, true},
      {"000002c8 " + good, true},
      {"f00002c8 " + good + "\r", true},
      {"f00002c8x" + good, true},
      {"00000464 " + good, false},
      {"00000200 " + good, false},
      {"f00002c8 ", false},
      {"f00002c8 Y3JhbmUgc3RhdHVzIA", false},  // "crane status " without its padding
      {"zzzzzzzz " + good, false},
  };
  for (auto& c : cases) {
    f.sent.Clear();
    f.hub->handleMessage(c.line);
    EXPECT_EQ(f.sent.With("crane status state=INIT").size(), c.replies ? 1u : 0u) << c.line;
  }
  EXPECT_EQ(log.Count("[Hub] Received command: crane status"), 5);
}

// A chat holding terminal controls is logged with them made visible.
TEST(HubManager, ReceivedTextIsLoggedVisibly) {
  Fixture f;
  testing::LogCapture log;
  const std::string chat = liblink::ChatLine("crane \x1b[2J\x1b]0;t\x07 中");
  f.hub->handleMessage(chat.substr(0, chat.size() - 1));
  EXPECT_EQ(log.Count("[Hub] Received command: crane \\x1b[2J\\x1b]0;t\\x07 中"), 1);
  EXPECT_EQ(log.Count("[Hub] Unknown action: \\x1b[2J\\x1b]0;t\\x07"), 1);
  EXPECT_EQ(log.Count("\x1b"), 0);
}

TEST(HubManager, RoutingAndMachineState) {
  Fixture f;
  testing::LogCapture log;
  // Targets and actions ignore case; "crane" and "all" alike.
  for (const char* text : {"CRANE STATUS", "All Status", "crane status extra words"}) {
    f.sent.Clear();
    f.hub->dispatchCommand(text);
    EXPECT_EQ(f.sent.Texts(),
              std::vector<std::string>{"crane status state=INIT uptime=0s fault=\"\""})
        << text;
  }
  // Texts for nobody here.
  f.sent.Clear();
  for (const char* text : {"crane", "all", "vantor", "vantor hooks 1,1,0,0", "pos 1 2 3",
                           "crane ack grab OK", "pellor start", ""}) {
    f.hub->dispatchCommand(text);
  }
  EXPECT_TRUE(f.sent.Texts().empty());
  f.hub->dispatchCommand("crane Fly high");
  EXPECT_EQ(log.Count("[Hub] Unknown action: Fly"), 1);
  EXPECT_TRUE(f.sent.Texts().empty());

  struct {
    const char* text;
    State state;
    const char* reply;
  } steps[] = {
      {"crane start", State::RUNNING, "crane ack start OK"},
      {"crane pause", State::PAUSED, "crane ack pause OK"},
      {"crane pause", State::PAUSED, "crane ack pause OK"},
      {"crane reset", State::READY, "crane ack reset OK"},
      {"crane stop", State::READY, "crane ack stop OK"},
      {"crane stop q", State::READY, "crane ack stop OK"},  // no client: no axis word
  };
  for (auto& s : steps) {
    f.sent.Clear();
    f.hub->dispatchCommand(s.text);
    EXPECT_EQ(f.sm->GetState(), s.state) << s.text;
    EXPECT_EQ(f.sent.Texts(), std::vector<std::string>{s.reply}) << s.text;
  }
  f.sm->SetFault("E-stop");
  f.sent.Clear();
  f.hub->dispatchCommand("crane status");
  EXPECT_EQ(f.sent.Texts(),
            std::vector<std::string>{"crane status state=FAULT uptime=0s fault=\"E-stop\""});
  f.clock.Advance(65400ms);  // the uptime is in whole seconds
  f.sent.Clear();
  f.hub->dispatchCommand("crane status");
  EXPECT_EQ(f.sent.Texts(),
            std::vector<std::string>{"crane status state=FAULT uptime=1m5s fault=\"E-stop\""});
  f.hub->dispatchCommand("crane reset");
  EXPECT_EQ(f.sm->GetState(), State::READY);
  EXPECT_EQ(f.sm->GetStateInfo().fault_reason, "");
}

// Every action whose object is missing answers with its own text and does
// nothing else; "load stop" alone stays silent.
TEST(HubManager, ActionsWithoutTheirObjects) {
  Fixture f;
  struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"crane halt", "crane ack halt ERROR modbus not initialized"},
      {"crane ref set", "crane ack ref ERROR modbus not initialized"},
      {"crane move x 1m", "crane ack move ERROR modbus not initialized"},
      {"crane transform", "crane ack transform ERROR modbus not initialized"},
      {"crane grab 1", "crane ack grab ERROR grab manager not initialized"},
      {"crane scan", "crane ack scan ERROR workflow manager not initialized"},
      {"crane load", "crane ack load ERROR load workflow not initialized"},
      {"crane load 3 step", "crane ack load ERROR load workflow not initialized"},
      {"crane load reset", "crane ack load ERROR load workflow not initialized"},
      {"crane load restart", "crane ack load ERROR load workflow not initialized"},
      {"crane load step", "crane ack load ERROR load workflow not initialized"},
      {"crane load status", "crane ack load status running=0 idle"},
      {"crane step", "crane ack step ERROR load workflow not initialized"},
      {"crane truck drop", "crane ack truck drop ERROR scan workflow not initialized"},
      {"crane truck status", "crane ack truck status valid=0"},
      {"crane truck", "crane ack truck ERROR usage: crane truck <status|drop>"},
      {"crane truck foo", "crane ack truck ERROR usage: crane truck <status|drop>"},
      {"crane place",
       "crane ack place ERROR usage: crane place [diameter height quantity] [gap] "
       "[align] | status | clear (modbus not connected)"},
      {"crane place centre",
       "crane ack place ERROR usage: crane place [diameter height quantity] "
       "[gap] [align]"},
  };
  for (auto& c : cases) {
    f.sent.Clear();
    f.hub->dispatchCommand(c.text);
    EXPECT_EQ(f.sent.Texts(), std::vector<std::string>{c.reply}) << c.text;
  }
  f.sent.Clear();
  f.hub->dispatchCommand("crane load stop");
  EXPECT_TRUE(f.sent.Texts().empty());
}

}  // namespace
}  // namespace crane
