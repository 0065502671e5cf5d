// The transaction layer against a fake PLC that sends crafted bytes: every
// transport failure, the transparent retry, the bookkeeping and the status
// events.
#include <gtest/gtest.h>

#include <thread>

#include "crane/plc_link/modbus_client.h"
#include "crane/testing/log_capture.h"
#include "crane/plc_link/tests/modbus_test_server.h"
#include "crane/plc_link/tests/modbus_test_util.h"
#include "libcommon/testing/test_support.h"

namespace crane {
namespace {

using testing::Client;
using testing::Events;
using testing::LogCapture;
using testing::RawModbusServer;
using testing::SeenRequest;
using Reply = RawModbusServer::Reply;
using namespace std::chrono_literals;

// Builds binary strings from numbers, since a plain string literal would end at its first zero
// byte. Values above 127, such as 0xC8, keep their bit pattern in the char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A well-formed register reply to r that leaves the connection open.
Reply Regs(const SeenRequest& r, std::vector<uint16_t> v) {
  return {RawModbusServer::Answer(r, RawModbusServer::Registers(v))};
}

// A port with nothing listening on it.
std::string DeadAddr() {
  // A dial to this address is refused at once instead of running into the time-out, which the dial
  // failure test needs for its error text.
  return "127.0.0.1:" + std::to_string(common::testing::FreeTcpPort());
}

TEST(ModbusTransport, TransactionIdsCountFromOneAndRetryTakesTheNext) {
  // n counts requests from 1 over all connections, so a retry takes a number of its own.
  RawModbusServer srv([](const SeenRequest& r, int n) {
    if (n == 2) {  // answer the second request with the previous id
      // The length 5 is the unit id plus the four PDU bytes, so the frame is well formed and only
      // its id is stale.
      return Reply{RawModbusServer::Frame(r.transaction - 1, 5, Bytes({3, 2, 0, 9}))};
    }
    // The id is sent back as the register value, so each read returns the id that was used for it.
    return Regs(r, {static_cast<uint16_t>(r.transaction)});
  });
  LogCapture log;
  auto c = Client(srv.addr());
  Events ev;
  ev.Attach(*c);
  EXPECT_EQ(*c->ReadInt16(1224), 1);
  auto second = c->ReadInt16(1224);  // mismatch, retried on a new connection
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The first read used id 1, the second id 2 and then 3 for its retry, so the next read gets 4.
  EXPECT_EQ(*second, 3);
  EXPECT_EQ(*c->ReadInt16(1224), 4);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Id 1, protocol 0, length 6, unit 1, function 3, then register 0x04C8 (4 * 256 + 200 = 1224)
  // and a count of 1.
  EXPECT_EQ(reqs[0].frame, Bytes({0, 1, 0, 0, 0, 6, 1, 3, 0x04, 0xC8, 0, 1}));
  EXPECT_EQ(reqs[2].transaction, 3);
  EXPECT_EQ(reqs[1].connection, 1);
  // The retry must not reuse the old connection, where a late reply to the earlier request could
  // still be waiting.
  EXPECT_EQ(reqs[2].connection, 2);
  EXPECT_EQ(log.Count("[Modbus] transaction ID mismatch (expected 2, got 1), attempting "
                      "transparent retry..."),
            1);
  const ModbusStats st = c->GetStats();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorCount, 0u);
  EXPECT_EQ(ev.Get(), (std::vector<std::pair<bool, std::string>>{{true, "TCP connected"}}));
}

// Rows where the reply is broken on both attempts: the second failure is recorded.
TEST(ModbusTransport, FailureRowsRecordTheSecondAttempt) {
  struct Case {
    const char* name;
    // Called for every request, so the retry meets the same fault as the first attempt.
    std::function<Reply(const SeenRequest&)> reply;
    // The text kept in LastError and used in the log line and the down event; it starts with a
    // capital where the returned error does not. Empty in the row whose text depends on the ids.
    std::string recorded;
    std::string returned;
    std::string retry_log;  // empty: no retry
  } cases[] = {
      {"silent", [](const SeenRequest&) { return Reply{}; }, "Read header error: i/o timeout",
       "read header error: i/o timeout", "[Modbus] Read header error (i/o timeout), attempting"},
      {"closed",
       [](const SeenRequest&) {
         // Closing before any header byte gives a plain EOF; the next row closes after a part of
         // the header and gives an unexpected EOF.
         return Reply{"", true};
       },
       "Read header error: EOF", "read header error: EOF", "[Modbus] Read header error (EOF)"},
      {"short header",
       [](const SeenRequest&) {
         // Three bytes of the seven that a Modbus TCP header has.
         return Reply{Bytes({0, 1, 0}), true};
       },
       "Read header error: unexpected EOF", "read header error: unexpected EOF",
       "Read header error (unexpected EOF)"},
      {"short pdu",
       [](const SeenRequest& r) {
         // Length 9 announces the unit id and eight PDU bytes, but only two follow before the
         // close.
         return Reply{RawModbusServer::Frame(r.transaction, 9, Bytes({3, 2})), true};
       },
       "Read PDU error: unexpected EOF", "read PDU error: unexpected EOF",
       "[Modbus] Read PDU error (unexpected EOF), attempting transparent retry..."},
      {"pdu time-out",
       [](const SeenRequest& r) {
         // The same short PDU with the connection left open, so the wait for the other six bytes
         // ends in a time-out instead of an EOF.
         return Reply{RawModbusServer::Frame(r.transaction, 9, Bytes({3, 2}))};
       },
       "Read PDU error: i/o timeout", "read PDU error: i/o timeout",
       "Read PDU error (i/o timeout)"},
      {"wrong id",
       [](const SeenRequest& r) {
         // Adding 100 keeps the reply wrong on the retry too, because the offset follows the id of
         // each request.
         return Reply{RawModbusServer::Frame(r.transaction + 100, 5, Bytes({3, 2, 0, 0}))};
       },
       "", "", "attempting transparent retry"},
      {"length 1",
       [](const SeenRequest& r) { return Reply{RawModbusServer::Frame(r.transaction, 1, "")}; },
       "response length too short: 1", "response length too short: 1", ""},
      {"length 0",
       [](const SeenRequest& r) { return Reply{RawModbusServer::Frame(r.transaction, 0, "")}; },
       "response length too short: 0", "response length too short: 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawModbusServer srv([&](const SeenRequest& r, int) { return c.reply(r); });
    LogCapture log;
    auto cl = Client(srv.addr(), 150);
    Events ev;
    ev.Attach(*cl);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cl->ReadHoldingRegisters(500, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_LT(took, 1500ms);  // two attempts of 150 ms at most, plus slack
    std::string recorded = c.recorded, returned = c.returned;
    if (recorded.empty()) {  // the mismatch texts carry the ids of the second attempt
      // The first attempt has id 1 and gets 101, the retry has id 2 and gets 102; only the retry's
      // text is recorded and returned.
      recorded = returned = "transaction ID mismatch (expected 2, got 102)";
    }
    EXPECT_EQ(r.error().Message(), returned);
    const ModbusStats st = cl->GetStats();
    EXPECT_EQ(st.LastError, recorded);
    // Two failed attempts of one read are one error.
    EXPECT_EQ(st.ErrorCount, 1u);
    EXPECT_EQ(st.ConsecutiveErr, 1);
    EXPECT_FALSE(st.Connected);
    const bool retried = !c.retry_log.empty();
    // A bad length is final at once: those two rows send a single request, all the others send
    // two.
    EXPECT_EQ(srv.Requests().size(), retried ? 2u : 1u);
    if (retried) {
      EXPECT_EQ(log.Count(c.retry_log), 1);
    }
    EXPECT_EQ(log.Count("[Modbus] Disconnected from " + srv.addr() + ": " + recorded), 1);
    // The retry's reconnect raises no event of its own; the loss is reported only after the second
    // attempt has failed too.
    EXPECT_EQ(ev.Get(), (std::vector<std::pair<bool, std::string>>{{true, "TCP connected"},
                                                                   {false, recorded}}));
  }
}

// The wait for a reply follows the time-out in force for each transaction on
// one connection: a shorter time-out after long ones is kept, and a longer
// one after short ones waits for a late reply.
TEST(ModbusTransport, EachTransactionWaitsItsOwnTimeOut) {
  RawModbusServer srv([](const SeenRequest& r, int n) {
    // Both attempts must stay silent, or the retry would answer and the read succeed. The
    // reconnecting read is then request 5 and the late one request 6.
    if (n == 3 || n == 4) return Reply{};  // silent: both attempts of the third read
    // Longer than the 150 ms used before, so this read fails if the short time-out is still in
    // force.
    if (n == 6) std::this_thread::sleep_for(400ms);  // late, but within 2 s
    return Regs(r, {static_cast<uint16_t>(n)});
  });
  // If these 3 s stuck to the connection, the silent read below would take about 6 s.
  auto cl = Client(srv.addr(), 3000);
  ASSERT_TRUE(cl->ReadHoldingRegisters(500, 1).ok());
  ASSERT_TRUE(cl->ReadHoldingRegisters(500, 1).ok());
  cl->SetTimeoutMs(150);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = cl->ReadHoldingRegisters(500, 1);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read header error: i/o timeout");
  EXPECT_LT(took, 1500ms);  // two attempts of 150 ms, not of 3 s
  // Both attempts wait their full 150 ms; a shorter time would mean that one gave up early.
  EXPECT_GE(took, 300ms);
  ASSERT_TRUE(cl->ReadHoldingRegisters(500, 1).ok());  // reconnects
  cl->SetTimeoutMs(2000);
  auto late = cl->ReadHoldingRegisters(500, 1);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  // The value is the request number: 6 shows that the first attempt was answered, as a retry would
  // have been request 7.
  EXPECT_EQ(late.value(), (std::vector<uint16_t>{6}));
}

// A reply that is framed correctly but has unusable content fails only its own call. There is no
// retry, so the nine calls below meet the cases in order; a retry would shift all the later ones.
TEST(ModbusTransport, ExceptionsAndOddRepliesKeepTheConnection) {
  RawModbusServer srv([](const SeenRequest& r, int n) {
    switch (n) {
      case 1:
        // 0x83 is function 0x03 with the exception bit 0x80 set; the byte after it is the
        // exception code.
        return Reply{RawModbusServer::Answer(r, Bytes({0x83, 0x02}))};
      case 2:
        // An exception without its code byte is reported as code 0x00.
        return Reply{RawModbusServer::Answer(r, Bytes({0x83}))};
      case 3:
        return Reply{RawModbusServer::Answer(r, Bytes({0x04, 2, 0, 0}))};
      case 4:
        // ReadInt32 asks for two registers, which is four bytes, and gets one register of two
        // bytes.
        return Reply{RawModbusServer::Answer(r, Bytes({0x03, 2, 0, 0}))};  // asked for 2
      case 5:
        return Reply{RawModbusServer::Answer(r, Bytes({0x03}))};
      case 6:
        // The echo carries 9 where 2 was written, and the write still counts as done: the echoed
        // value is not compared.
        return Reply{RawModbusServer::Answer(r, Bytes({0x06, 0x04, 0xC8, 0, 9}))};  // other value
      case 7:
        return Reply{RawModbusServer::Answer(r, Bytes({0x06, 0x04}))};
      case 8:
        // Function and byte count arrive, but the data byte with the coil is absent.
        return Reply{RawModbusServer::Answer(r, Bytes({0x01, 0x01}))};
      default:
        return Regs(r, {7});
    }
  });
  auto c = Client(srv.addr());
  EXPECT_EQ(c->ReadInt16(500).error().Message(), "modbus exception 0x02");
  EXPECT_EQ(c->ReadInt16(500).error().Message(), "modbus exception 0x00");
  EXPECT_EQ(c->ReadInt16(500).error().Message(), "unexpected function code: 0x04 (expected 0x03)");
  EXPECT_EQ(c->ReadInt32(506).error().Message(), "byte count mismatch (expected 4, got 2)");
  EXPECT_EQ(c->ReadInt16(500).error().Message(), "read response too short: 1 bytes");
  EXPECT_TRUE(c->WriteSingleRegister(1224, 2).ok());
  EXPECT_EQ(c->WriteSingleRegister(1224, 2).error().Message(), "response too short: 2");
  EXPECT_EQ(c->ReadSingleCoil(1503).error().Message(), "response too short: 2");
  EXPECT_EQ(*c->ReadInt16(500), 7);
  EXPECT_EQ(srv.Connections(), 1);
  const ModbusStats st = c->GetStats();
  // Errors reported by or found in a complete reply are not link errors, so they leave the
  // counters and LastError alone.
  EXPECT_EQ(st.ErrorCount, 0u);
  EXPECT_TRUE(st.LastError.empty());
  EXPECT_TRUE(st.Connected);
}

// One transaction queues both events (connect, then the failed retry); the
// first callback fails and the second event still arrives.
TEST(ModbusTransport, FailingStatusCallbackDoesNotDropTheQueuedEvent) {
  // Every request is met with a close, so the retry fails as well and the one read produces both
  // events.
  RawModbusServer srv([](const SeenRequest&, int) { return Reply{"", true}; });
  LogCapture log;
  auto c = Client(srv.addr());
  std::vector<std::pair<bool, std::string>> seen;
  c->SetOnStatusChange([&](bool up, const std::string& why) {
    seen.emplace_back(up, why);
    if (up) throw std::runtime_error("boom");
  });
  EXPECT_FALSE(c->ReadInt16(500).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>{{true, "TCP connected"},
                                                             {false, "Read header error: EOF"}}));
  // The newline in the pattern pins the end of the message. The count is 1 because only the up
  // event throws.
  EXPECT_EQ(log.Count("[Modbus] [PANIC] onStatusChange panicked: boom\n"), 1);
}

TEST(ModbusTransport, WriteErrorOnResetConnectionIsRetried) {
  RawModbusServer srv([](const SeenRequest& r, int n) {
    Reply rep = Regs(r, {static_cast<uint16_t>(n)});
    // Only the first connection is reset; the retry's connection has to stay up.
    rep.reset = n == 1;  // answer, then reset the connection
    return rep;
  });
  LogCapture log;
  auto c = Client(srv.addr());
  ASSERT_EQ(*c->ReadInt16(500), 1);
  // Without the pause the second request could be sent before the reset is seen, and the failure
  // would show up as a read error instead of a write error.
  std::this_thread::sleep_for(100ms);  // let the reset arrive
  auto r = c->ReadInt16(500);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The server numbers this request 2, so the failed write never reached it as a request.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(log.Count("[Modbus] Write error ("), 1);
  EXPECT_EQ(log.Count("attempting transparent retry..."), 1);
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_EQ(c->GetStats().ErrorCount, 0u);
  EXPECT_TRUE(c->IsConnected());
}

TEST(ModbusTransport, DialFailuresAreThrottled) {
  LogCapture log;
  auto c = Client(DeadAddr());
  Events ev;
  ev.Attach(*c);
  for (int i = 0; i < 20; ++i) {
    auto r = c->ReadInt16(500);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("connect: connection refused"), std::string::npos)
        << r.error().Message();
  }
  const ModbusStats st = c->GetStats();
  // A refused dial counts once per read: 20 reads give 20 errors.
  EXPECT_EQ(st.ErrorCount, 20u);
  EXPECT_EQ(st.ConsecutiveErr, 20);
  EXPECT_EQ(st.LastError.rfind("Dial failed: dial tcp 127.0.0.1:", 0), 0u) << st.LastError;
  // Never connected: no events; logged at the 1st-3rd, 10th and 20th failure.
  EXPECT_TRUE(ev.Get().empty());
  EXPECT_EQ(log.Count("[Modbus] Connection error: Dial failed: "), 5);
}

TEST(ModbusTransport, SettersAndAxisLookups) {
  auto c = Client(DeadAddr(), 1234);
  EXPECT_EQ(c->GetTimeoutMs(), 1234);
  // Zero and negative time-outs are ignored and the earlier value stays.
  c->SetTimeoutMs(0);
  c->SetTimeoutMs(-5);
  EXPECT_EQ(c->GetTimeoutMs(), 1234);
  EXPECT_EQ(c->ReadAxisPosition("w").error().Message(),
            "invalid axis \"w\" (expected 'x', 'y', or 'z')");
  // The axis must be a single letter; a valid first letter is not enough.
  EXPECT_EQ(c->ReadAxisDest("Xy").error().Message(),
            "invalid axis \"Xy\" (expected 'x', 'y', or 'z')");
  // Modbus allows at most 123 registers in one such write. Nothing listens at this address, so a
  // write that got as far as dialling would raise ErrorCount.
  EXPECT_FALSE(c->WriteMultipleRegisters(0, std::vector<uint16_t>(128)).ok());
  EXPECT_EQ(c->GetStats().ErrorCount, 0u);  // refused before any traffic
}

}  // namespace
}  // namespace crane
