// Axis commands and soft-limit checks against a real Modbus TCP server
// (libmodbus) on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "crane/plc_link/modbus_client.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "libcommon/testing/wait_until.h"

namespace crane {
namespace {

using testing::LibmodbusServer;
using testing::RawModbusServer;
using testing::SeenRequest;
using namespace std::chrono_literals;

// Sends axis commands through a ModbusClient and judges them by what reached the server: the
// recorded requests, the registers and coils, and the error texts. Unless a test calls Start, no
// poll runs, so the record holds just the requests its own calls caused and can be compared
// exactly. X, Y and Z use locate coils 1500, 1510 and 1520, frequency registers 502, 512 and 522,
// and destinations at 1504, 1514 and 1524. Destinations and limits are 32-bit values in tenths of
// a millimetre.
std::unique_ptr<ModbusClient> Client(const std::string& addr, int poll_ms = 200) {
  ModbusClientOptions o;
  o.addr = addr;
  o.poll_ms = poll_ms;
  auto c = std::make_unique<ModbusClient>(o);
  c->SetTimeoutMs(500);
  return c;
}

using common::testing::WaitUntil;

// (function, address, count-or-value) of each recorded request.
std::vector<std::tuple<int, int, int>> Ops(const std::vector<SeenRequest>& reqs) {
  std::vector<std::tuple<int, int, int>> out;
  // For function 5 the third number is the coil value, 0 or 0xFF00; for function 16 it is the
  // register count, so written destinations have to be checked through srv.Int32.
  for (const auto& r : reqs) out.emplace_back(r.function, r.addr, r.count);
  return out;
}

// Values are raw, 10 to the millimetre, and take two registers each, with max before min for each
// axis. The Y middle stands apart at 1040.
void SetLimits(LibmodbusServer& srv, int32_t xmax, int32_t xmin, int32_t ymax, int32_t ymin,
               int32_t zmax, int32_t zmin, int32_t ymid = 0) {
  srv.SetInt32(1000, xmax);
  srv.SetInt32(1002, xmin);
  srv.SetInt32(1004, ymax);
  srv.SetInt32(1006, ymin);
  srv.SetInt32(1008, zmax);
  srv.SetInt32(1010, zmin);
  srv.SetInt32(1040, ymid);
}

TEST(ModbusAxis, MoveWritesFrequencyDestinationThenLocate) {
  LibmodbusServer srv;
  auto c = Client(srv.addr());
  srv.SetCoil(1520, true);  // a stale locate is cleared before the new destination
  // -123.45 mm is raw -1234.5, which rounds to -1235; 24.5 Hz rounds to 25.
  ASSERT_TRUE(c->MoveAxis("Z", -123.45, 24.5).ok());
  // The order matters: the locate coil is set last, when frequency and destination are both in
  // place, so it cannot start a move to the old destination.
  EXPECT_EQ(Ops(srv.Requests()),
            (std::vector<std::tuple<int, int, int>>{
                {5, 1520, 0}, {6, 522, 25}, {16, 1524, 2}, {5, 1520, 0xFF00}}));
  EXPECT_EQ(srv.Register(522), 25);
  EXPECT_EQ(srv.Int32(1524), -1235);  // half away from zero
  EXPECT_TRUE(srv.Coil(1520));
  // No poll is running, so this value can only have been stored by the move itself.
  EXPECT_EQ(c->GetMotionData().motion.Z.Dest, -1235);

  // 0, negative and 0.4 Hz take the axis default.
  c->SetDefaultFreq(30);
  // 0.4 is positive but rounds to 0 in the whole-number register, so it is handled like 0. Seeing
  // 30 rather than 25 shows that the new default is used.
  for (double f : {0.0, -5.0, 0.4}) {
    ASSERT_TRUE(c->MoveAxis("x", 10, f).ok());
    EXPECT_EQ(srv.Register(502), 30) << f;
  }
}

TEST(ModbusAxis, RefusedCommandsWriteNothing) {
  LibmodbusServer srv;
  auto c = Client(srv.addr());
  auto st = c->MoveAxis("w", 1, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "invalid axis \"w\" (expected 'x', 'y', or 'z')");
  // Stopping accepts 'all' and moving does not, which is why the two messages differ.
  EXPECT_EQ(c->StopAxis("w").error().Message(),
            "invalid axis \"w\" (expected 'x', 'y', 'z', or 'all')");
  EXPECT_FALSE(c->MoveAxis("x", std::numeric_limits<double>::infinity(), 0).ok());
  EXPECT_FALSE(c->MoveAxis("x", std::nan(""), 0).ok());
  EXPECT_FALSE(c->MoveAxis("x", 3e8, 0).ok());  // beyond the 32-bit raw range
  // 32767.5 rounds to 32768, one more than a signed 16-bit value can hold.
  EXPECT_FALSE(c->MoveAxis("x", 1, 32767.5).ok());
  EXPECT_FALSE(c->MoveAxis("x", 1, std::nan("")).ok());
  // X and Y are fine here; the infinite Z alone must keep all three from being written.
  EXPECT_FALSE(c->MoveAxes(1, 2, std::numeric_limits<double>::infinity(), 0).ok());
  // One check covers every call above, since the record was never cleared.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(ModbusAxis, SoftLimitCheckWithMargin) {
  LibmodbusServer srv;
  auto c = Client(srv.addr());
  // No limits read yet: anything goes.
  ASSERT_TRUE(c->SetAxisDest("x", 99999).ok());

  // In millimetres: X from -1000 to 1000, Y from 0 to 5000, Z from -2000 to 0. The margin in force
  // is 1000 mm, so X may be sent anywhere from -2000 to 2000.
  SetLimits(srv, 10000, -10000, 50000, 0, 0, -20000);
  ASSERT_TRUE(c->RefreshLimits().ok());
  srv.ClearRequests();
  // The ends of the widened span are still allowed.
  EXPECT_TRUE(c->MoveAxis("x", 2000.0, 0).ok());
  EXPECT_TRUE(c->MoveAxis("X", -2000.0, 0).ok());
  srv.ClearRequests();
  // One raw step past the end, 20001 against 20000, is enough to be refused.
  auto st = c->MoveAxis("x", 2000.1, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "destination 2000.1 mm (raw 20001) exceeds X software limits [-1000.0 mm, 1000.0 mm] "
            "by > 1.0 m (allowed span: [-2000.0 mm, 2000.0 mm])");
  EXPECT_TRUE(srv.Requests().empty());

  // MoveAxes checks all three before moving any.
  st = c->MoveAxes(0, 0, -3000.1, 0);
  // Z may go down to -2000 - 1000 = -3000 mm, so -3000.1 fails while X and Y would pass.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("exceeds Z software limits"), std::string::npos);
  // Y ends at 5000 + 1000 = 6000 mm.
  EXPECT_FALSE(c->SetAxesDest(0, 6000.1, 0).ok());
  EXPECT_TRUE(srv.Requests().empty());

  // A negative margin keeps the previous one; 0 checks with 1000 mm.
  c->SetSoftLimitMargin(500);
  // With a margin of 500 mm the X span ends at 1500 mm.
  EXPECT_FALSE(c->SetAxisDest("x", 1500.1).ok());
  EXPECT_TRUE(c->SetAxisDest("x", 1500.0).ok());
  c->SetSoftLimitMargin(-1);
  EXPECT_FALSE(c->SetAxisDest("x", 1500.1).ok());
  c->SetSoftLimitMargin(0);
  EXPECT_TRUE(c->SetAxisDest("x", 2000.0).ok());
  EXPECT_FALSE(c->SetAxisDest("x", 2000.1).ok());

  // Limits at the top of the int32 range: the margin must not wrap around.
  SetLimits(srv, 2147483000, 2147482000, 0, 0, 0, 0);
  ASSERT_TRUE(c->RefreshLimits().ok());
  // The upper limit plus 10000 raw is 2147493000, above the 32-bit maximum of 2147483647. Wrapped
  // to a negative number it would refuse this destination, which is itself in range.
  EXPECT_TRUE(c->SetAxisDest("x", 214748360.0).ok());
  EXPECT_EQ(srv.Int32(1504), 2147483600);
}

TEST(ModbusAxis, MovesAxesInOrderAndSetsDestinations) {
  LibmodbusServer srv;
  auto c = Client(srv.addr());
  ASSERT_TRUE(c->MoveAxes(100, 200, -300, 40).ok());
  EXPECT_EQ(srv.Int32(1504), 1000);
  EXPECT_EQ(srv.Int32(1514), 2000);
  EXPECT_EQ(srv.Int32(1524), -3000);
  for (uint16_t r : {502, 512, 522}) EXPECT_EQ(srv.Register(r), 40);
  auto m = c->GetMotionData().motion;
  EXPECT_EQ(m.X.Dest, 1000);
  EXPECT_EQ(m.Y.Dest, 2000);
  EXPECT_EQ(m.Z.Dest, -3000);

  srv.ClearRequests();
  ASSERT_TRUE(c->SetAxesDest(1, 2, 3).ok());
  // Destinations only: no coil, no frequency.
  EXPECT_EQ(Ops(srv.Requests()),
            (std::vector<std::tuple<int, int, int>>{{16, 1504, 2}, {16, 1514, 2}, {16, 1524, 2}}));
  // The value is raw and goes into the client's picture only; an unknown axis name is ignored.
  c->SetAxisDestInMemory("Y", 777);
  c->SetAxisDestInMemory("w", 1);
  EXPECT_EQ(c->GetMotionData().motion.Y.Dest, 777);

  srv.ClearRequests();
  // Every axis gets its coil cleared and then set, so a coil that was already on still makes a
  // fresh change from 0 to 1.
  ASSERT_TRUE(c->TriggerAxisLocate("all").ok());
  EXPECT_EQ(Ops(srv.Requests()), (std::vector<std::tuple<int, int, int>>{{5, 1500, 0},
                                                                         {5, 1500, 0xFF00},
                                                                         {5, 1510, 0},
                                                                         {5, 1510, 0xFF00},
                                                                         {5, 1520, 0},
                                                                         {5, 1520, 0xFF00}}));
  // A frequency of 0 writes the default, here still the initial 25, and not a literal 0.
  ASSERT_TRUE(c->SetAxisFreq("y", 0).ok());
  EXPECT_EQ(srv.Register(512), 25);
  ASSERT_TRUE(c->SetAxisFreq("y", 33).ok());
  EXPECT_EQ(srv.Register(512), 33);
}

TEST(ModbusAxis, StopAllKeepsGoingPastAFailedCoil) {
  // The Y locate coil write is refused; every other write is echoed.
  RawModbusServer srv([](const SeenRequest& r, int) {
    // The first seven bytes are the Modbus TCP header; what remains is the PDU, and sending it
    // back is a valid reply to a single write.
    std::string pdu = r.frame.substr(7);
    // A refusal is the function code with its top bit set, 0x05 becoming 0x85, followed by the
    // exception code.
    if (r.function == 5 && r.addr == 1510) pdu = std::string("\x85\x04", 2);
    return RawModbusServer::Reply{RawModbusServer::Answer(r, pdu)};
  });
  auto c = Client(srv.addr());
  auto st = c->StopAxis("ALL");
  ASSERT_FALSE(st.ok());
  // The first failure is what the caller gets, although the later writes succeeded.
  EXPECT_EQ(st.error().Message(), "failed to clear locate coil 1510: modbus exception 0x04");
  // Y's frequency is still reset, and Z is stopped.
  EXPECT_EQ(Ops(srv.Requests()),
            (std::vector<std::tuple<int, int, int>>{
                {5, 1500, 0}, {6, 502, 0}, {5, 1510, 0}, {6, 512, 0}, {5, 1520, 0}, {6, 522, 0}}));
}

TEST(ModbusAxis, FrequencyDefaults) {
  ModbusClient c(ModbusClientOptions{});
  EXPECT_EQ(c.GetDefaultFreq(), 25);
  // Zero and negative defaults are ignored, so 25 stays.
  c.SetDefaultFreq(0);
  c.SetDefaultFreq(-4);
  EXPECT_EQ(c.GetAxisDefaultFreq("X"), 25);
  c.SetDefaultSpeed(24.5);
  EXPECT_EQ(c.GetDefaultFreq(), 25);
  // 40.4 rounds to 40, and the axis defaults follow the common one.
  c.SetDefaultSpeed(40.4);
  EXPECT_EQ(c.GetAxisDefaultFreq("z"), 40);
  c.SetDefaultSpeed(1e6);  // does not fit the register: ignored
  c.SetDefaultSpeed(std::nan(""));
  EXPECT_EQ(c.GetDefaultFreq(), 40);
  // An unknown axis name gets the common default rather than an error.
  EXPECT_EQ(c.GetAxisDefaultFreq("q"), 40);
}

TEST(ModbusAxis, InPositionAndYMiddleFromThePoll) {
  LibmodbusServer srv;
  srv.SetInt32(526, -5000);  // Z position
  srv.SetRegister(520, 10);  // Z velocity 1 mm/s
  srv.SetInt32(506, 12345);  // X position
  SetLimits(srv, 0, 0, 0, -5, 0, 0);
  auto c = Client(srv.addr(), 20);
  c->Start();
  // Motion and limits arrive in separate reads, so each is awaited by itself. Stop then freezes
  // the picture for the checks below.
  ASSERT_TRUE(WaitUntil([&] { return c->GetMotionData().motion.Z.Position == -5000; }));
  ASSERT_TRUE(WaitUntil([&] { return c->GetLimitsData().limits.Y.Min == -5; }));
  c->Stop();

  // A tolerance of 0 selects the axis default: 160 raw (16 mm) for Z and 200 raw (20 mm) for X,
  // both inclusive. So 12545 - 12345 = 200 passes and 201 does not.
  EXPECT_TRUE(c->IsAxisInPosition("z", -5160, 0, 0).in_position);
  EXPECT_FALSE(c->IsAxisInPosition("Z", -5161, 0, 0).in_position);
  EXPECT_FALSE(c->IsAxisInPosition("z", -5000, 0, 9).in_position);  // moving faster than 0.9 mm/s
  EXPECT_TRUE(c->IsAxisInPosition("x", 12545, 0, 0).in_position);
  EXPECT_FALSE(c->IsAxisInPosition("x", 12546, 0, 0).in_position);
  // A tolerance that is given replaces the default; the distance here is exactly 5000 and still
  // counts.
  auto p = c->IsAxisInPosition("z", 0, 5000, 0);
  EXPECT_TRUE(p.in_position);
  EXPECT_EQ(p.position, -5000);
  EXPECT_EQ(p.velocity, 10);
  EXPECT_FALSE(c->IsAxisInPosition("xy", 0, 0, 0).in_position);

  auto mid = c->GetYMidPos();
  // The middle register holds 0, so the middle is worked out from the limits: (0 + -5) / 2 is
  // -2.5, cut toward zero to -2.
  EXPECT_EQ(mid.raw, -2);
  EXPECT_DOUBLE_EQ(mid.mm, -0.2);
}

TEST(ModbusAxis, RefreshLimits) {
  LibmodbusServer srv;
  SetLimits(srv, 100, -100, 200, -200, 300, -300, 55);
  {
    ModbusClientOptions o;
    o.addr = srv.addr();
    // With no limits registers configured, the refresh must fail with its own message.
    o.limits_reg_count = 0;
    ModbusClient c(o);
    auto st = c.RefreshLimits();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "limits registers not configured");
  }
  auto c = Client(srv.addr());
  ASSERT_TRUE(c->RefreshLimits().ok());
  auto l = c->GetLimitsData();
  EXPECT_TRUE(l.last_read.has_value());
  EXPECT_EQ(l.limits.X.Max, 100);
  EXPECT_EQ(l.limits.X.Min, -100);
  EXPECT_EQ(l.limits.Y.Max, 200);
  EXPECT_EQ(l.limits.Y.Min, -200);
  EXPECT_EQ(l.limits.Z.Max, 300);
  EXPECT_EQ(l.limits.Z.Min, -300);
  EXPECT_EQ(l.limits.YMid, 55);
  // The middle register feeds both YMid and Y.Mid; X has no such register and stays at 0. A value
  // of 55 is used as it is, although the Y limits average 0.
  EXPECT_EQ(l.limits.Y.Mid, 55);
  EXPECT_EQ(l.limits.X.Mid, 0);
  EXPECT_EQ(c->GetYMidPos().raw, 55);
  EXPECT_EQ(srv.Requests().back().addr, 1000);
  // A single read covers it all: 53 registers from 1000 reach 1052.
  EXPECT_EQ(srv.Requests().back().count, 53);
}

}  // namespace
}  // namespace crane
