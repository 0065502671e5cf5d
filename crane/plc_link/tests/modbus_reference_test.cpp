// Reference point, trigger and direction registers and the PLC parameters
// against a real Modbus TCP server (libmodbus) on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "crane/machine/cargo_settings.h"
#include "crane/machine/cargo_words.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"

namespace crane {
namespace {

using testing::LibmodbusServer;
using namespace std::chrono_literals;

using common::testing::WaitUntil;

// Records every reference point change.
struct RefEvents {
  std::mutex mu;
  std::vector<std::pair<ReferencePoint, bool>> list;
  // The callback keeps a pointer to this object and may run on the client's polling thread, so the
  // object must outlive any change it can report, and the list is touched only under the mutex.
  void Attach(ModbusClient& c) {
    c.SetOnRefChange([this](ReferencePoint p, bool held) {
      std::lock_guard lk(mu);
      list.emplace_back(p, held);
    });
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return list.size();
  }
  // Needs at least one recorded change, because back() on an empty list is undefined.
  std::pair<ReferencePoint, bool> Last() {
    std::lock_guard lk(mu);
    return list.back();
  }
};

// A client connected to `srv` that does not poll; the limits block leaves
// the reference registers out so only the calls under test touch the point.
std::unique_ptr<ModbusClient> Connected(LibmodbusServer& srv, int poll_ms = 200) {
  ModbusClientOptions o;
  o.addr = srv.addr();
  o.poll_ms = poll_ms;
  o.limits_reg_count = 12;
  auto c = std::make_unique<ModbusClient>(o);
  c->SetTimeoutMs(500);
  // No Start has been called, so this read of register 0 is what opens the connection. A test that
  // wants polling calls Start itself, and only then does poll_ms matter.
  EXPECT_TRUE(c->ReadInt16(0).ok());
  EXPECT_TRUE(c->IsConnected());
  return c;
}

// Each value fills two registers, for instance 1042 and 1043 for X. The three writes take the
// server's lock separately, so a read that falls between them can see a mix of old and new
// coordinates.
void SetRef(LibmodbusServer& srv, int32_t x, int32_t y, int32_t z) {
  srv.SetInt32(1042, x);
  srv.SetInt32(1048, y);
  srv.SetInt32(1050, z);
}

TEST(ModbusReference, SyncFromPLC) {
  LibmodbusServer srv;
  auto c = Connected(srv);
  RefEvents ev;
  ev.Attach(*c);

  // Registers hold whole units and the raw fields hold tenths: 1200 gives X 1200.0 and XRaw 12000.
  // A positive Z is turned downwards, so 500 becomes -500.0 and ZRaw -5000.
  SetRef(srv, 1200, 3400, 500);
  auto p = c->SyncRefPointFromPLC();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Valid);
  EXPECT_EQ(p->X, 1200.0);
  EXPECT_EQ(p->Y, 3400.0);
  EXPECT_EQ(p->Z, -500.0);
  EXPECT_EQ(p->XRaw, 12000);
  EXPECT_EQ(p->YRaw, 34000);
  EXPECT_EQ(p->ZRaw, -5000);
  EXPECT_EQ(ev.Count(), 1u);
  // Unchanged registers: the same point and time stamp, no callback.
  auto again = c->SyncRefPointFromPLC();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Timestamp, p->Timestamp);
  EXPECT_EQ(ev.Count(), 1u);

  // Z 0 takes the default Z; a negative Z is used as it is.
  SetRef(srv, 1200, 3400, 0);
  // No default was set in this test, so the client's built-in -1000.0 applies, which is -10000 in
  // tenths.
  EXPECT_EQ(c->SyncRefPointFromPLC()->ZRaw, -10000);
  EXPECT_EQ(c->GetRefPoint().first.Z, -1000.0);
  SetRef(srv, 1200, 3400, -500);
  EXPECT_EQ(c->SyncRefPointFromPLC()->Z, -500.0);
  // One change came from the first sync and two from Z going -500 to -1000 and back to -500. The
  // rejected syncs below must leave this count at 3.
  EXPECT_EQ(ev.Count(), 3u);

  // All zero: nothing from the PLC, the held point stays.
  SetRef(srv, 0, 0, 0);
  EXPECT_FALSE(c->SyncRefPointFromPLC().has_value());
  EXPECT_TRUE(c->GetRefPoint().second);
  EXPECT_EQ(c->GetRefPoint().first.Z, -500.0);

  // X × 10 does not fit 32 bits: not taken.
  SetRef(srv, 300000000, 1, 1);
  // 300000000 × 10 is 3000000000, above the 32-bit limit of 2147483647. The sync and the plain
  // read both refuse it, and the held point keeps XRaw 12000 from the earlier sync.
  EXPECT_FALSE(c->SyncRefPointFromPLC().has_value());
  EXPECT_FALSE(c->ReadPLCRefParams().ok());
  EXPECT_EQ(c->GetRefPoint().first.XRaw, 12000);
  EXPECT_EQ(ev.Count(), 3u);
}

TEST(ModbusReference, SaveCurrentAndClear) {
  LibmodbusServer srv;
  // Positions are already in tenths, unlike the reference registers: 15000 here is saved as XRaw
  // 15000 and X 1500.0.
  srv.SetInt32(506, 15000);  // X position
  srv.SetInt32(516, -2500);  // Y position
  auto c = Connected(srv, 20);
  RefEvents ev;
  ev.Attach(*c);
  c->Start();
  // The save below needs a current position, so wait until a poll has delivered the one set above.
  ASSERT_TRUE(WaitUntil([&] { return c->GetMotionData().motion.Y.Position == -2500; }));

  // The reference registers are still all zero, so the saved point takes X and Y from the position
  // and Z from this default: -1234.5 becomes ZRaw -12345.
  c->SetDefaultRefZ(-1234.5);
  auto p = c->SaveCurrentAsRefPoint();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->XRaw, 15000);
  EXPECT_EQ(p->YRaw, -2500);
  EXPECT_EQ(p->X, 1500.0);
  EXPECT_EQ(p->Y, -250.0);
  EXPECT_EQ(p->Z, -1234.5);
  EXPECT_EQ(p->ZRaw, -12345);
  EXPECT_EQ(ev.Count(), 1u);

  // With a PLC point, its X and Y win; the Z comes from the PLC or the argument.
  SetRef(srv, 100, 200, 700);
  // PLC X 100 becomes XRaw 1000, which replaces the position's 15000, and 700 becomes Z -700.0 in
  // place of the default.
  p = c->SaveCurrentAsRefPoint();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->XRaw, 1000);
  EXPECT_EQ(p->Z, -700.0);
  // An explicit Z beats the PLC's 700, while X and Y still come from the PLC.
  p = c->SaveCurrentAsRefPointWithZ(-800);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->XRaw, 1000);
  EXPECT_EQ(p->YRaw, 2000);
  EXPECT_EQ(p->Z, -800.0);
  EXPECT_EQ(p->ZRaw, -8000);
  // A Z that is not finite has no raw integer form, so the call returns an error.
  EXPECT_FALSE(c->SaveCurrentAsRefPointWithZ(std::numeric_limits<double>::infinity()).ok());
  c->Stop();

  // Clearing is reported as a change too, with held false and an empty point.
  c->ClearRefPoint();
  auto last = ev.Last();
  EXPECT_FALSE(last.second);
  EXPECT_FALSE(last.first.Valid);
  EXPECT_EQ(last.first.XRaw, 0);
  EXPECT_FALSE(c->GetRefPoint().second);

  ReferencePoint stored;
  stored.Valid = true;
  stored.XRaw = 42;
  // A point set from outside also reaches the callback, just like one read from the PLC.
  c->SetRefPoint(stored);
  EXPECT_TRUE(c->GetRefPoint().second);
  EXPECT_EQ(ev.Last().first.XRaw, 42);
}

TEST(ModbusReference, LinkDown) {
  ModbusClientOptions o;
  // Nothing listens on this port, so each attempt to reach the PLC fails.
  o.addr = "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
  ModbusClient c(o);
  c.SetTimeoutMs(200);
  // The two save calls fail at different steps, so their messages differ: one names the reference
  // point, the other the current position.
  EXPECT_EQ(c.SaveCurrentAsRefPoint().error().Message(),
            "modbus is not connected, cannot read reference point");
  EXPECT_EQ(c.SaveCurrentAsRefPointWithZ(-1).error().Message(),
            "modbus is not connected, cannot read current position");
  EXPECT_FALSE(c.SyncRefPointFromPLC().has_value());

  // Without a link the sync falls back on the plan alignment, and kAlignPositive is reported as
  // direction 1. The setting belongs to the process and not to a client, so a test sets it before
  // relying on it.
  SetPlanAlignment(kAlignPositive);
  auto conv = c.SyncConveyorDirFromPLC();
  EXPECT_FALSE(conv.from_plc);
  EXPECT_EQ(conv.direction, 1);
  EXPECT_EQ(conv.word, kAlignPositive);
  // Only the setting changes while the link is down.
  EXPECT_TRUE(c.WritePLCLoadDir(0).ok());
  auto ld = c.SyncLoadDirFromPLC();
  EXPECT_FALSE(ld.from_plc);
  EXPECT_EQ(ld.direction, 0);
  EXPECT_EQ(ld.word, kAlignNegative);
}

TEST(ModbusReference, DirectionsAndParameters) {
  LibmodbusServer srv;
  auto c = Connected(srv);
  srv.SetRegister(1052, 2);
  auto d = c->ReadPLCConveyorDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->value, 2);
  EXPECT_EQ(d->word, kAlignPositive);
  // Starts from the opposite alignment, so the check below shows that the sync itself changed the
  // setting.
  SetPlanAlignment(kAlignNegative);
  auto s = c->SyncConveyorDirFromPLC();
  EXPECT_TRUE(s.from_plc);
  EXPECT_EQ(s.direction, 2);
  EXPECT_EQ(GetPlanAlignment(), kAlignPositive);

  // A nonzero direction is written as 1: the 5 ends up as 1 in the register and in the internal
  // setting.
  ASSERT_TRUE(c->WritePLCLoadDir(5).ok());
  EXPECT_EQ(srv.Register(1116), 1);
  EXPECT_EQ(GetInternalLoadDir(), 1);
  srv.SetRegister(1116, 0);
  auto ld = c->SyncLoadDirFromPLC();
  EXPECT_TRUE(ld.from_plc);
  EXPECT_EQ(ld.word, kAlignNegative);
  EXPECT_EQ(GetInternalLoadDir(), 0);
  c->SetLoadDirReg(1300);
  srv.SetRegister(1300, 7);
  // The read returns the register's value unreduced, so 7 stays 7.
  EXPECT_EQ(c->ReadPLCLoadDir()->value, 7);

  const uint16_t params[] = {1200, 1500, 300, 0xFFFF /* -1 */, 80, 50};
  // Fills 1110 to 1115 in the order of the fields checked below. Register 1113 gets 0xFFFF, which
  // is read as a signed 16-bit value and gives layer2_settle -1.
  for (int i = 0; i < 6; i++) srv.SetRegister(1110 + i, params[i]);
  srv.SetRegister(1230, 9);
  auto pp = c->ReadPLCPlacePlanParams();
  ASSERT_TRUE(pp.ok());
  EXPECT_EQ(pp->diameter, 1200);
  EXPECT_EQ(pp->height, 1500);
  EXPECT_EQ(pp->rope_length, 300);
  EXPECT_EQ(pp->layer2_settle, -1);
  EXPECT_EQ(pp->layer1_center_gap, 80);
  EXPECT_EQ(pp->fence_gap, 50);
  EXPECT_EQ(pp->bag_quantity, 9);
  auto plan = c->ReadPLCPlanParams();
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->rope_length, 300);
  EXPECT_EQ(plan->layer2_settle, -1);

  // Matches only a read that starts at 1230. The registers from 1110 can still be read, yet the
  // whole call fails, and its message names the register and the exception code.
  srv.SetRefuseRead([](uint16_t addr, uint16_t) { return addr == 1230; });
  auto bad = c->ReadPLCPlacePlanParams();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "read PLC register 1230 failed: modbus exception 0x02");
}

TEST(ModbusReference, CommandRegisters) {
  LibmodbusServer srv;
  auto c = Connected(srv);
  EXPECT_EQ(c->GetGrabTriggerReg(), 1225);
  EXPECT_EQ(c->GetGrabCountReg(), 1237);
  EXPECT_EQ(c->GetTransformTriggerReg(), 1227);
  EXPECT_EQ(c->GetLoadDirReg(), 1116);
  c->SetGrabCountReg(1400);
  // Register 0 is not accepted, so the default 1227 stays in use.
  c->SetTransformTriggerReg(0);
  EXPECT_EQ(c->GetGrabCountReg(), 1400);
  EXPECT_EQ(c->GetTransformTriggerReg(), 1227);

  ASSERT_TRUE(c->WriteGrabCount(3).ok());
  ASSERT_TRUE(c->WriteGrabTrigger(1).ok());
  ASSERT_TRUE(c->WriteTransformTrigger(1).ok());
  // A negative value travels as its 16-bit two's complement: -104 is 65432 in the register, so the
  // check casts it back to int16_t.
  ASSERT_TRUE(c->WriteScanTrigger(-104).ok());
  EXPECT_EQ(srv.Register(1400), 3);
  EXPECT_EQ(srv.Register(1225), 1);
  EXPECT_EQ(srv.Register(1227), 1);
  EXPECT_EQ(static_cast<int16_t>(srv.Register(1224)), -104);
  EXPECT_EQ(c->GetScanTriggerVal(), -104);
  // Changed behind the client's back, so the 0 read next must come from the server and not from
  // the 1 written before.
  srv.SetRegister(1225, 0);
  EXPECT_EQ(*c->ReadGrabTrigger(), 0);
  EXPECT_EQ(*c->ReadTransformStatus(), 1);
  EXPECT_EQ(*c->ReadGrabCount(), 3);
  EXPECT_EQ(*c->ReadScanTrigger(), -104);
}

TEST(ModbusReference, OwnTriggerWriteIsNoEdge) {
  LibmodbusServer srv;
  auto c = Connected(srv, 20);
  c->SetLoadTriggerReg(1223);
  std::atomic<int> fired{0};
  // Runs on the client's own thread, hence the atomic counter.
  c->SetOnLoadTrigger([&] { fired++; });
  c->Start();

  // crane's own 1, then the PLC keeps 1: no start.
  ASSERT_TRUE(c->WriteLoadTrigger(1).ok());
  // Waits for three reads that start exactly at 1223. A request is recorded before it is answered,
  // so when the third appears, the client has had the answers to at least two.
  ASSERT_TRUE(srv.WaitFor(
      [](const auto& reqs) {
        int reads = 0;
        for (const auto& r : reqs) reads += r.function == 3 && r.addr == 1223;
        return reads >= 3;
      },
      3s));
  EXPECT_EQ(fired.load(), 0);

  // After crane writes 0, the PLC's 1 is a new edge.
  ASSERT_TRUE(c->WriteLoadTrigger(0).ok());
  // Set straight in the server's map, as the PLC would do it, so the client does not count this 1
  // as its own write.
  srv.SetRegister(1223, 1);
  EXPECT_TRUE(WaitUntil([&] { return fired.load() == 1; }));
  // A read of 1 leaves the consumed edge consumed.
  EXPECT_EQ(*c->ReadLoadTrigger(), 1);
  // Leaves time for several polls at 20 ms, in which a second start would show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.load(), 1);
  // The callback refers to `fired`, which is destroyed before the client, so polling must end
  // first.
  c->Stop();
}

}  // namespace
}  // namespace crane
