// The poll task against a real libmodbus server: schedule and frames,
// decoding, trigger edges with their gates, fast poll, link loss and
// recovery, the refused hook block and the safety reaction to a failed poll.
#include <gtest/gtest.h>

#include <atomic>

#include "crane/machine/cargo_settings.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/testing/log_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"

namespace crane {
namespace {

using testing::LibmodbusServer;
using testing::LogCapture;
using testing::SeenRequest;
using namespace std::chrono_literals;

using Reqs = std::vector<SeenRequest>;

// Runs the client's poll task against a local server and judges it by the requests the server
// recorded, the captured log and the values handed to callbacks. A test sets registers, starts the
// client and waits for further reads of a block, which it knows by start address: 500 for the main
// block, 530 for hooks, 1000 for limits, 1224 and 1223 for the scan and load triggers. Callbacks
// run on the poll task, so what they share with the test body is atomic or guarded by a mutex.
int CountReads(const Reqs& r, uint16_t addr, size_t from = 0) {
  int n = 0;
  for (size_t i = from; i < r.size(); ++i) {
    if (r[i].function == 3 && r[i].addr == addr) ++n;
  }
  return n;
}

using common::testing::WaitUntil;

class PollTest : public ::testing::Test {
 protected:
  ModbusClientOptions Opts() {
    ModbusClientOptions o;
    o.addr = srv.addr();
    o.poll_ms = 20;
    // At 60 s the limits are read in the first poll and then not again within a test; tests that
    // need them more often lower this.
    o.limits_poll_ms = 60000;
    return o;
  }
  // The client is not started here, so a test can still set trigger registers and callbacks before
  // the first poll.
  ModbusClient& Make(const ModbusClientOptions& o) {
    client = std::make_unique<ModbusClient>(o);
    client->SetTimeoutMs(500);
    return *client;
  }
  // Waits until the server has seen `n` more reads of `addr` than now.
  bool MoreReads(uint16_t addr, int n) {
    // Counting from now on keeps earlier reads from satisfying the wait. A request is counted when
    // the server sees it, which can be before the client has decoded the reply, so tests often
    // wait for one more read than they need.
    const int have = CountReads(srv.Requests(), addr);
    return srv.WaitFor([&](const Reqs& r) { return CountReads(r, addr) >= have + n; }, 5s);
  }

  // A test's local variables are destroyed before these members, so a test whose callbacks capture
  // locals has to end the poll task with Stop, or by destroying the client, before it returns.
  LibmodbusServer srv;
  LogCapture log;
  std::unique_ptr<ModbusClient> client;  // last: stopped before the server goes
};

TEST_F(PollTest, FirstPollsFollowTheSchedule) {
  auto o = Opts();
  o.poll_ms = 40;
  auto& c = Make(o);
  c.SetScanTriggerReg(1224);
  c.SetLoadTriggerReg(1223);
  c.Start();
  // Nine requests are one full poll of five reads and a second of four, without the limits.
  ASSERT_TRUE(srv.WaitFor([](const Reqs& r) { return r.size() >= 9; }, 5s));
  const Reqs r = srv.Requests();
  struct Want {
    uint16_t addr, count;
  } want[] = {{500, 28}, {530, 38}, {1000, 53}, {1224, 1}, {1223, 1},
              {500, 28}, {530, 38}, {1224, 1},  {1223, 1}};  // limits only every 60 s
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(r[i].function, 3) << i;
    EXPECT_EQ(r[i].addr, want[i].addr) << i;
    EXPECT_EQ(r[i].count, want[i].count) << i;
    // Transaction numbers start at 1 and rise by one for each request.
    EXPECT_EQ(r[i].transaction, i + 1) << i;
  }
  // The length is passed because the frame contains zero bytes. The last four bytes are register
  // 500 (0x01F4) and count 28 (0x001C).
  EXPECT_EQ(r[0].frame, std::string("\x00\x01\x00\x00\x00\x06\x01\x03\x01\xF4\x00\x1C", 12));
  EXPECT_EQ(log.Count("[Modbus] Poller started (Target: " + srv.addr() +
                      ", Slave: 1, Main: 500~527 [40ms], Limits: 1000~1052 [60000ms RO])"),
            1);
  c.Stop();
  // A second Stop must do nothing; the log line below is expected just once.
  c.Stop();
  const size_t after = srv.Requests().size();
  // 100 ms is more than two poll periods of 40 ms, so a poller that was still alive would add
  // requests.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.Requests().size(), after);
  EXPECT_EQ(log.Count("[Modbus] Poller stopped."), 1);
  EXPECT_FALSE(c.IsConnected());
}

TEST_F(PollTest, StopDuringAPollSkipsItsRemainingReads) {
  // The slow reply keeps the first read open long enough for Stop to arrive in the middle of it.
  srv.SetReplyDelay(100ms);
  auto& c = Make(Opts());
  c.SetScanTriggerReg(1224);
  c.SetLoadTriggerReg(1223);
  c.Start();
  ASSERT_TRUE(srv.WaitFor([](const Reqs& r) { return !r.empty(); }, 5s));
  c.Stop();  // the main-block read is under way; hooks, limits and triggers would follow
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// Stop made from a callback on the poll task cannot wait for that task; the
// client's destruction then must, or the task runs on freed memory.
TEST_F(PollTest, StopFromAPollCallbackAndDestructionWaitForThePollTask) {
  auto& c = Make(Opts());
  std::atomic<bool> stopped{false};
  c.SetOnMotionUpdate([&](MotionData, LimitsData) {
    if (stopped) return;
    client->Stop();
    // Set only after Stop has returned, so the test body begins destroying the client while this
    // callback is still asleep on the poll task.
    stopped = true;
    std::this_thread::sleep_for(50ms);  // the poll task is still inside this poll
  });
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  client.reset();
  EXPECT_EQ(log.Count("[Modbus] Poller stopped."), 1);
}

TEST_F(PollTest, DecodesMotionHooksAndLimits) {
  // The register is unsigned; the cast stores -5 as 0xFFFB, which the client must read back as a
  // signed number.
  srv.SetRegister(500, static_cast<uint16_t>(-5));  // X velocity
  srv.SetRegister(502, 25);
  srv.SetInt32(504, 999);  // the PLC's destination copy is ignored
  srv.SetInt32(506, -123456);
  srv.SetInt32(516, 70000);
  srv.SetInt32(526, -1);
  // The hooks lie 10 registers apart, with positions at 536, 546, 556 and 566. A hook's
  // destination is two registers before its position.
  srv.SetInt32(536, 15);    // hook 1 position
  srv.SetInt32(544, 4242);  // hook 2 destination
  srv.SetInt32(566, 300);   // hook 4 position
  srv.SetInt32(1000, 100000);
  srv.SetInt32(1002, -100000);
  srv.SetInt32(1004, 50000);
  srv.SetInt32(1006, -5);
  // The two ends of the 32-bit range show that joining the words loses neither the sign nor a bit.
  srv.SetInt32(1008, 2147483647);
  srv.SetInt32(1010, -2147483647 - 1);
  srv.SetInt32(1040, 12345);
  auto& c = Make(Opts());
  EXPECT_FALSE(c.GetMotionData().motion.HasHooks);
  EXPECT_EQ(c.GetMotionData().last_poll, SysTime{});
  std::mutex mu;
  std::vector<MotionData> updates;
  c.SetOnMotionUpdate([&](MotionData m, LimitsData) {
    std::lock_guard lk(mu);
    updates.push_back(m);
  });
  // Register 504 holds 999, yet 777 must survive every poll: an axis destination comes from the
  // client's own commands.
  c.SetAxisDestInMemory("x", 777);
  c.Start();
  ASSERT_TRUE(MoreReads(1000, 1));
  // The next main read can only start once the limits reply has been dealt with, so the limits are
  // in the picture by then.
  ASSERT_TRUE(MoreReads(500, 1));  // a poll after the limits read
  c.Stop();
  const auto snap = c.GetMotionData();
  const MotionData& m = snap.motion;
  EXPECT_EQ(m.X.Velocity, -5);
  EXPECT_EQ(m.X.ReqFreq, 25);
  EXPECT_EQ(m.X.Position, -123456);
  EXPECT_EQ(m.X.Dest, 777);
  EXPECT_EQ(m.Y.Position, 70000);
  EXPECT_EQ(m.Z.Position, -1);
  ASSERT_TRUE(m.HasHooks);
  EXPECT_EQ(m.Hooks[0].Position, 15);
  EXPECT_EQ(m.Hooks[1].Dest, 4242);
  EXPECT_EQ(m.Hooks[3].Position, 300);
  EXPECT_NE(snap.last_poll, SysTime{});
  const auto lim = c.GetLimitsData();
  ASSERT_TRUE(lim.last_read.has_value());
  EXPECT_EQ(lim.limits.X.Max, 100000);
  EXPECT_EQ(lim.limits.X.Min, -100000);
  EXPECT_EQ(lim.limits.Y.Max, 50000);
  EXPECT_EQ(lim.limits.Y.Min, -5);
  EXPECT_EQ(lim.limits.Z.Max, 2147483647);
  EXPECT_EQ(lim.limits.Z.Min, -2147483647 - 1);
  EXPECT_EQ(lim.limits.YMid, 12345);
  EXPECT_EQ(lim.limits.Y.Mid, 12345);
  EXPECT_EQ(lim.limits.X.Mid, 0);
  std::lock_guard lk(mu);
  // First poll: the main block without hooks, then again once the hooks arrived.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_FALSE(updates[0].HasHooks);
  EXPECT_TRUE(updates[1].HasHooks);
  const ModbusStats st = c.GetStats();
  EXPECT_GE(st.SuccessCount, 2u);
  EXPECT_GT(st.LastRTT.count(), 0);
  EXPECT_EQ(st.ConsecutiveErr, 0);
}

TEST_F(PollTest, WideMainBlockCarriesTheHooks) {
  srv.SetInt32(556, -77);  // hook 3 position
  auto o = Opts();
  // 68 registers from 500 reach 567, the end of the hook block (530 plus 38 registers), so a
  // separate read of 530 would be redundant.
  o.reg_count = 68;
  auto& c = Make(o);
  c.Start();
  ASSERT_TRUE(MoreReads(500, 3));
  c.Stop();
  EXPECT_EQ(CountReads(srv.Requests(), 530), 0);
  EXPECT_TRUE(c.GetMotionData().motion.HasHooks);
  EXPECT_EQ(c.GetMotionData().motion.Hooks[2].Position, -77);
}

TEST_F(PollTest, OtherStartAddressDecodesNothingButCounts) {
  // 606 has the same offset in this block as X's position at 506 has in the usual one. X staying 0
  // shows that offsets alone are not enough to decode it.
  srv.SetInt32(606, 5);
  auto o = Opts();
  o.start_addr = 600;
  auto& c = Make(o);
  std::atomic<int> calls{0};
  // The callback still runs for such a block, with an unchanged picture.
  c.SetOnMotionUpdate([&](MotionData m, LimitsData) {
    EXPECT_EQ(m.X.Position, 0);
    ++calls;
  });
  c.Start();
  ASSERT_TRUE(MoreReads(600, 3));
  c.Stop();
  EXPECT_GE(c.GetStats().SuccessCount, 3u);
  EXPECT_GE(calls.load(), 3);
  EXPECT_EQ(CountReads(srv.Requests(), 530), 0);
}

TEST_F(PollTest, RefusedHookBlockIsAskedOncePerConnection) {
  srv.SetRefuseRead([](uint16_t addr, uint16_t) { return addr == 530; });
  auto& c = Make(Opts());
  c.Start();
  ASSERT_TRUE(MoreReads(500, 5));
  EXPECT_EQ(CountReads(srv.Requests(), 530), 1);
  // A PLC without hook registers is a normal case, so the refusal does not count as an error.
  EXPECT_EQ(c.GetStats().ErrorCount, 0u);
  srv.GoAway();
  ASSERT_TRUE(WaitUntil([&] { return !c.IsConnected(); }));
  ASSERT_TRUE(srv.Resume());
  ASSERT_TRUE(WaitUntil([&] { return c.IsConnected(); }));
  ASSERT_TRUE(MoreReads(500, 5));
  c.Stop();
  // One request for each of the two connections: a reconnect forgets the refusal, since the block
  // may be available by then.
  EXPECT_EQ(CountReads(srv.Requests(), 530), 2);
  EXPECT_FALSE(c.GetMotionData().motion.HasHooks);
}

TEST_F(PollTest, RefusedMainBlockIsVisible) {
  srv.SetRefuseRead([](uint16_t addr, uint16_t) { return addr == 500; });
  auto& c = Make(Opts());
  c.Start();
  // Twelve requests seen means at least eleven were answered, enough for the tenth refusal to have
  // been logged.
  ASSERT_TRUE(MoreReads(500, 12));
  const ModbusStats st = c.GetStats();
  c.Stop();
  EXPECT_EQ(st.LastError, "modbus exception 0x02");
  EXPECT_EQ(st.SuccessCount, 0u);
  // An exception reply is still an answer, so the link counts as up even though no poll succeeds.
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(CountReads(srv.Requests(), 530), 0);  // the poll ends at the failed read
  // Logged at the 1st to 3rd and the 10th refusal.
  EXPECT_EQ(log.Count("[Modbus] Poll read of regs 500~527 refused: modbus exception 0x02"), 4);
}

// Writes one holding register from outside with mbpoll (PDU addressing).
void MbpollWrite(int port, uint16_t reg, int value) {
  common::testing::ChildProcess p(
      "/usr/bin/mbpoll", {.args = {"-m", "tcp", "-0", "-1", "-r", std::to_string(reg), "-p",
                                   std::to_string(port), "127.0.0.1", "--", std::to_string(value)},
                          .merge_stderr = true});
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(p.started());
  auto rc = p.Wait(5s);
  ASSERT_TRUE(rc.has_value());
  ASSERT_EQ(*rc, 0) << p.Output();
}

TEST_F(PollTest, ScanEdgeFiresOnRisingEdgesWrittenFromOutside) {
  auto& c = Make(Opts());
  c.SetScanTriggerReg(1224);
  std::atomic<int> fired{0};
  c.SetCanTriggerScan([] { return true; });
  c.SetOnScanTrigger([&] { ++fired; });
  c.Start();
  const int values[] = {0, 1, 1, 0, 1};
  const int want[] = {0, 1, 1, 1, 2};
  for (int i = 0; i < 5; ++i) {
    MbpollWrite(srv.port(), 1224, values[i]);
    // The second read begins only after the poll that made the first has moved on, so the new
    // value has been handled before the checks.
    ASSERT_TRUE(MoreReads(1224, 2));
    ASSERT_TRUE(WaitUntil([&] { return fired.load() >= want[i]; }, 2s));
    // The wait above accepts more than wanted; this exact comparison catches an extra firing, such
    // as one for the repeated 1.
    EXPECT_EQ(fired.load(), want[i]) << "after value " << i;
    EXPECT_EQ(c.GetScanTriggerVal(), values[i]);
  }
  c.Stop();
  // The sequence 0, 1, 1, 0, 1 rises twice and falls once; repeats are not logged as changes.
  EXPECT_EQ(log.Count("[Modbus] Scan trigger reg 1224 changed: 0 -> 1 (trigger=true)"), 2);
  EXPECT_EQ(log.Count("[Modbus] Scan trigger reg 1224 changed: 1 -> 0 (trigger=false)"), 1);
}

TEST_F(PollTest, LoadEdgeWaitsForItsGateAndRearms) {
  auto& c = Make(Opts());
  c.SetLoadTriggerReg(1223);
  std::atomic<bool> open{false};
  std::atomic<int> asked{0}, fired{0};
  c.SetCanTriggerLoad([&] {
    ++asked;
    return open.load();
  });
  c.SetOnLoadTrigger([&] { ++fired; });
  // The register is already 1 at the first poll, and that must count as an edge waiting for the
  // gate rather than as the resting state.
  srv.SetRegister(1223, 1);
  c.Start();
  ASSERT_TRUE(MoreReads(1223, 3));
  EXPECT_GE(asked.load(), 2);  // asked again at every poll
  EXPECT_EQ(fired.load(), 0);
  open = true;
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
  const int asked_then = asked.load();
  ASSERT_TRUE(MoreReads(1223, 3));
  EXPECT_EQ(fired.load(), 1);  // a register that stays at 1 fires no more
  // Once the edge has been used the gate is no longer asked, until the register falls or the edge
  // is reset.
  EXPECT_EQ(asked.load(), asked_then);
  // The register is still at 1; resetting the edge makes that same 1 fire again.
  c.ResetLoadTriggerEdge();
  ASSERT_TRUE(WaitUntil([&] { return fired.load() == 2; }));
  c.Stop();
  EXPECT_EQ(CountReads(srv.Requests(), 1224), 0);  // scan trigger not watched
  // The register number is known without being set, but the trigger is read only after
  // SetScanTriggerReg.
  EXPECT_EQ(c.GetScanTriggerReg(), 1224);
  EXPECT_EQ(c.GetLoadTriggerReg(), 1223);
}

TEST_F(PollTest, FastPollReadsOnlyTheMainBlockAndThrottledScanTrigger) {
  auto o = Opts();
  o.poll_ms = 2000;
  o.limits_poll_ms = 1;  // due at every normal poll
  auto& c = Make(o);
  PollTiming t;
  t.fast_scan_trigger = 100ms;
  c.SetPollTiming(t);
  c.SetScanTriggerReg(1224);
  c.SetLoadTriggerReg(1223);
  c.Start();
  c.SetFastPollMs(15);  // takes effect at once, not after the 2 s period
  EXPECT_TRUE(c.IsFastPollActive());
  EXPECT_EQ(c.GetEffectivePollMs(), 15);
  // The 1 s limit is shorter than the normal period of 2 s, so a change that waited for the next
  // normal poll would fail here.
  ASSERT_TRUE(srv.WaitFor([](const Reqs& r) { return CountReads(r, 500) >= 1; }, 1s));
  ASSERT_TRUE(MoreReads(500, 20));
  const Reqs r = srv.Requests();
  EXPECT_EQ(CountReads(r, 530), 0);
  EXPECT_EQ(CountReads(r, 1000), 0);
  EXPECT_EQ(CountReads(r, 1223), 0);
  const int scans = CountReads(r, 1224);
  EXPECT_GE(scans, 1);
  // Twenty main reads 15 ms apart span about 300 ms, which leaves room for some three or four scan
  // reads 100 ms apart. Half is a loose bound that tolerates a slow machine.
  EXPECT_LT(scans, CountReads(r, 500) / 2);
  c.SetFastPollMs(0);
  EXPECT_EQ(c.GetEffectivePollMs(), 2000);
  // The limits are due at every normal poll, so a read of 1000 shows that normal polling has
  // resumed.
  ASSERT_TRUE(MoreReads(1000, 1));  // a normal poll soon after, with the limits
  c.Stop();
}

TEST_F(PollTest, SlowFastPollPictureIsNotHandedOn) {
  auto& c = Make(Opts());
  PollTiming t;
  t.fast_rtt_limit = 5ms;
  c.SetPollTiming(t);
  std::atomic<int> calls{0};
  c.SetOnMotionUpdate([&](MotionData, LimitsData) { ++calls; });
  // Every reply takes at least 20 ms against a limit of 5 ms, so each fast poll is too slow.
  srv.SetReplyDelay(20ms);
  // Set before Start, so that no normal poll can hand on a picture and spoil the count of 0.
  c.SetFastPollMs(10);
  c.Start();
  ASSERT_TRUE(log.WaitFor("[Modbus] High scan poll RTT=", 5s));
  c.Stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_GE(log.Count(" (> 5ms) on regs 500~527; skipping stale pos emit"), 1);
  // The read itself succeeded and is counted; only the callback is skipped.
  EXPECT_GE(c.GetStats().SuccessCount, 1u);
}

TEST_F(PollTest, LinkLossAndRecovery) {
  auto& c = Make(Opts());
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> events;
  c.SetOnStatusChange([&](bool up, const std::string& why) {
    std::lock_guard lk(mu);
    events.emplace_back(up, why);
  });
  c.Start();
  ASSERT_TRUE(MoreReads(500, 2));
  srv.GoAway();
  // Many failed attempts in a row are needed to show that the loss is reported once and not at
  // each attempt.
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().ConsecutiveErr >= 12; }));
  ModbusStats st = c.GetStats();
  EXPECT_FALSE(st.Connected);
  // rfind with position 0 tests for a prefix; the rest of the text depends on the system's error.
  EXPECT_EQ(st.LastError.rfind("Dial failed: ", 0), 0u) << st.LastError;
  EXPECT_EQ(log.Count("[Modbus] Disconnected from " + srv.addr()), 1);
  ASSERT_TRUE(srv.Resume());
  ASSERT_TRUE(WaitUntil([&] { return c.GetStats().ConsecutiveErr == 0; }));
  const uint64_t ok = c.GetStats().SuccessCount;
  ASSERT_TRUE(MoreReads(500, 2));
  c.Stop();
  EXPECT_GT(c.GetStats().SuccessCount, ok);
  std::lock_guard lk(mu);
  // Up, down, up: failed dials in between must not add events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<bool, std::string>{true, "TCP connected"}));
  // The link goes down on whichever fails first once the server is away, the
  // poll's read or the reconnect's dial: either error names the loss.
  EXPECT_FALSE(events[1].first);
  EXPECT_FALSE(events[1].second.empty());
  EXPECT_EQ(events[2], (std::pair<bool, std::string>{true, "TCP connected"}));
  EXPECT_EQ(log.Count("[Modbus] Connected to " + srv.addr()), 2);
}

TEST_F(PollTest, FailedPollStopsTheAxesAndPollingGoesOn) {
  auto& c = Make(Opts());
  std::atomic<int> calls{0};
  c.SetOnMotionUpdate([&](MotionData, LimitsData) {
    // Throwing in the first call only lets the later calls prove that polling carried on.
    if (++calls == 1) throw std::runtime_error("boom");
  });
  std::mutex mu;
  std::vector<std::string> panics;
  c.SetOnPollPanic([&](const std::string& text) {
    std::lock_guard lk(mu);
    panics.push_back(text);
  });
  // The X coil and the Z frequency are preset to non-zero values, so finding them cleared shows
  // that the stop reached the first axis and the last.
  srv.SetCoil(1500, true);
  srv.SetRegister(522, 30);
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  c.Stop();
  EXPECT_FALSE(srv.Coil(1500));
  EXPECT_EQ(srv.Register(522), 0);
  EXPECT_EQ(log.Count("[Modbus] [PANIC] Modbus poll loop panic: boom\n"), 1);
  EXPECT_EQ(log.Count("[Modbus] [SAFETY] All axes stopped after poll panic"), 1);
  std::lock_guard lk(mu);
  // The callback gets the same text as the log, without its prefix, and gets it once.
  EXPECT_EQ(panics, (std::vector<std::string>{"Modbus poll loop panic: boom"}));
}

TEST_F(PollTest, ReferencePointAndDirectionsFromTheLimitsBlock) {
  srv.SetInt32(1042, 1200);
  srv.SetInt32(1048, 3400);
  // The register holds a positive 500, but the point's Z is always taken downward, as -500.
  srv.SetInt32(1050, 500);
  srv.SetRegister(1052, 2);
  auto o = Opts();
  o.limits_poll_ms = 20;
  auto& c = Make(o);
  std::mutex mu;
  std::vector<ReferencePoint> refs;
  c.SetOnRefChange([&](ReferencePoint p, bool held) {
    EXPECT_TRUE(held);
    std::lock_guard lk(mu);
    refs.push_back(p);
  });
  // Starts from the opposite of what the 2 in register 1052 gives, so that the change is visible.
  SetPlanAlignment(kAlignNegative);
  c.SetDefaultRefZ(-0.25);
  c.Start();
  ASSERT_TRUE(MoreReads(1000, 4));
  {
    std::lock_guard lk(mu);
    // At least three limits polls have finished by now, all with the same values.
    ASSERT_EQ(refs.size(), 1u);  // unchanged registers: no second call
    EXPECT_TRUE(refs[0].Valid);
    EXPECT_EQ(refs[0].X, 1200.0);
    EXPECT_EQ(refs[0].Y, 3400.0);
    EXPECT_EQ(refs[0].Z, -500.0);
    EXPECT_EQ(refs[0].XRaw, 12000);
    EXPECT_EQ(refs[0].YRaw, 34000);
    EXPECT_EQ(refs[0].ZRaw, -5000);
  }
  EXPECT_EQ(GetPlanAlignment(), kAlignPositive);
  // Z not given: the default Z, -0.25 mm rounds half away from zero to -3 raw.
  srv.SetRegisters({{1050, 0}, {1051, 0}, {1052, 0}});  // one change, not three
  // Waiting for three reads lets at least two polls finish with the new values before the checks.
  ASSERT_TRUE(MoreReads(1000, 3));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[1].Z, -0.25);
    EXPECT_EQ(refs[1].ZRaw, -3);
  }
  EXPECT_EQ(GetPlanAlignment(), kAlignNegative);
  // X × 10 does not fit the raw range: not taken.
  srv.SetInt32(1042, 300000000);
  ASSERT_TRUE(MoreReads(1000, 3));
  // All zero: no point from the PLC, the held one stays.
  srv.SetRegisters({{1042, 0}, {1043, 0}, {1048, 0}, {1049, 0}});
  // Z was set to 0 earlier, so clearing X and Y leaves all three at zero.
  ASSERT_TRUE(MoreReads(1000, 3));
  c.Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(refs.size(), 2u);
  // Several polls saw this reading, but an unchanged refused point is logged only once.
  EXPECT_EQ(log.Count("[Modbus] PLC reference point out of range (X=300000000 mm, Y=3400 mm, Z=0 "
                      "mm); not taken"),
            1);
}

TEST_F(PollTest, ShiftedLimitsBlockAndLoadDirection) {
  srv.SetInt32(1010, 111);   // X max when the block starts at 1010
  srv.SetInt32(1020, -222);  // Z min
  // The limits are found by offset from the block's start, the Y middle by its own address: it
  // stays at 1040 although the block has moved by 10.
  srv.SetInt32(1040, 5000);
  srv.SetRegister(1116, 7);
  auto o = Opts();
  o.limits_start_addr = 1010;
  o.limits_reg_count = 107;  // 1010..1116
  auto& c = Make(o);
  // Starts from 0 so that the 7 in register 1116, which ends up as 1, is seen to make a
  // difference.
  SetInternalLoadDir(0);
  c.Start();
  ASSERT_TRUE(MoreReads(1010, 1));
  ASSERT_TRUE(MoreReads(500, 1));
  c.Stop();
  const auto lim = c.GetLimitsData().limits;
  EXPECT_EQ(lim.X.Max, 111);
  EXPECT_EQ(lim.Z.Min, -222);
  EXPECT_EQ(lim.YMid, 5000);
  EXPECT_EQ(GetInternalLoadDir(), 1);
  EXPECT_EQ(GetLoadAlignment(), kAlignPositive);
  // This setting lives outside the client and would otherwise carry over into later tests in the
  // same process.
  SetInternalLoadDir(0);
}

TEST_F(PollTest, SetAddrMovesToAnotherServerAndRereadsLimits) {
  LibmodbusServer other;
  other.SetInt32(506, 4321);
  auto& c = Make(Opts());
  c.Start();
  ASSERT_TRUE(MoreReads(1000, 1));
  c.SetAddr(other.addr());
  EXPECT_EQ(log.Count("[Modbus] Target address updated to: " + other.addr()), 1);
  // The limits period is 60 s, so a limits read at the new server within 5 s can only come from
  // the address change.
  ASSERT_TRUE(other.WaitFor([](const Reqs& r) { return CountReads(r, 1000) >= 1; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return c.GetMotionData().motion.X.Position == 4321; }));
  // The second server is a local and goes away before the client does, so polling has to end here.
  c.Stop();
}

}  // namespace
}  // namespace crane
