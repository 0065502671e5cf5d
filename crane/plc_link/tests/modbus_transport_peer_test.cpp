// The transaction layer against a real libmodbus server: link loss and
// recovery, a server that closes after every reply, and the axis reads.
#include <gtest/gtest.h>

#include "crane/plc_link/modbus_client.h"
#include "crane/testing/log_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "crane/plc_link/tests/modbus_test_util.h"

namespace crane {
namespace {

using testing::Client;
using testing::Events;
using testing::LogCapture;
using namespace std::chrono_literals;

// A link loss is reported once however many reads fail during it, and the next good read reports
// the recovery.
TEST(ModbusTransport, LinkLossRaisesOneEventAndTheRecoveryAnother) {
  auto srv = std::make_unique<testing::LibmodbusServer>();
  const int port = srv->port();
  LogCapture log;
  auto c = Client(srv->addr());
  Events ev;
  ev.Attach(*c);
  ASSERT_TRUE(c->ReadInt16(500).ok());
  srv->GoAway();
  // The read fails (EOF), the retry's dial fails: one recorded failure.
  auto r = c->ReadInt16(500);
  ASSERT_FALSE(r.ok());
  // With the failed read above this makes ten failures in a row. Each read counts once, although
  // it may make two attempts, so ConsecutiveErr is 1 + 9 = 10.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(c->ReadInt16(500).ok());
  ModbusStats st = c->GetStats();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ConsecutiveErr, 10);
  auto events = ev.Get();
  // events[0] is the connect of the first read and events[1] the loss; the nine later failures add
  // nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, false);
  // rfind with position 0 equals 0 only when the text starts with the prefix, which leaves the
  // system's own error wording open.
  EXPECT_EQ(events[1].second.rfind("Dial failed: dial tcp 127.0.0.1:" + std::to_string(port), 0),
            0u)
      << events[1].second;
  EXPECT_EQ(
      log.Count("[Modbus] Disconnected from 127.0.0.1:" + std::to_string(port) + ": Dial failed: "),
      1);
  // 2nd, 3rd and 10th failure after the loss.
  EXPECT_EQ(log.Count("[Modbus] Connection error: "), 3);
  ASSERT_TRUE(srv->Resume());
  // No reconnect call is needed: the next read dials again by itself.
  ASSERT_TRUE(c->ReadInt16(500).ok());
  events = ev.Get();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (std::pair<bool, std::string>{true, "TCP connected"}));
  EXPECT_TRUE(c->IsConnected());
}

TEST(ModbusTransport, ServerClosingAfterEveryReplyIsTransparent) {
  testing::LibmodbusServer::Options o;
  o.close_after_reply = true;
  testing::LibmodbusServer srv(o);
  srv.SetRegister(1224, 3);
  auto c = Client(srv.addr());
  Events ev;
  ev.Attach(*c);
  for (int i = 0; i < 20; ++i) {
    auto r = c->ReadInt16(1224);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, 3);
  }
  // The write also has to get past a connection closed by the previous reply. -123456 does not fit
  // in 16 bits, so both halves must arrive.
  ASSERT_TRUE(c->WriteInt32(1504, -123456).ok());
  EXPECT_EQ(srv.Int32(1504), -123456);
  const ModbusStats st = c->GetStats();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCount, 0u);
  // Only the first connect is an event; the reconnects made inside a transaction stay silent.
  EXPECT_EQ(ev.Get().size(), 1u);
}

TEST(ModbusTransport, StatusCallbackFailureIsLoggedAndTheNextEventDelivered) {
  LogCapture log;
  testing::LibmodbusServer srv;
  auto c = Client(srv.addr());
  std::vector<bool> seen;
  c->SetOnStatusChange([&](bool up, const std::string&) {
    seen.push_back(up);
    // The throw must not reach the caller: the read that raised this event still succeeds.
    if (up) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(c->ReadInt16(500).ok());
  srv.GoAway();
  EXPECT_FALSE(c->ReadInt16(500).ok());
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.Count("[Modbus] [PANIC] onStatusChange panicked: boom"), 1);
}

TEST(ModbusTransport, AxisReadsAgainstLibmodbus) {
  testing::LibmodbusServer srv;
  srv.SetInt32(506, -123456);
  // 70000 is 1 * 65536 + 4464, so a wrong word order or a lost high word would show.
  srv.SetInt32(1524, 70000);
  srv.SetCoil(1513, true);
  auto c = Client(srv.addr());
  EXPECT_EQ(*c->ReadAxisPosition("X"), -123456);
  EXPECT_EQ(*c->ReadAxisDest("z"), 70000);
  EXPECT_EQ(*c->ReadSingleCoil(1513), true);
  // This coil was never set; it shows that the true above is not just a constant answer.
  EXPECT_EQ(*c->ReadSingleCoil(1503), false);
  ASSERT_TRUE(c->WriteSingleCoil(1500, true).ok());
  EXPECT_TRUE(srv.Coil(1500));
  // -201 travels as 65335 (65536 - 201) and must come back with its sign.
  ASSERT_TRUE(c->WriteSingleRegister(1223, static_cast<uint16_t>(-201)).ok());
  EXPECT_EQ(*c->ReadInt16(1223), -201);
}

}  // namespace
}  // namespace crane
