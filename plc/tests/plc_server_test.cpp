// The `plc` program over loopback TCP, driven by libmodbus and raw sockets:
// function codes and exceptions, framing, connection handling, start-up.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plc/tests/plc_fixture.h"

namespace plc::testing {
namespace {

// A libmodbus TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(int port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    // When creation or connecting fails, ctx_ ends up null. Callers detect this through get(), and
    // the destructor has nothing left to free.
    if (ctx_ == nullptr) return;
    modbus_set_response_timeout(ctx_, 2, 0);
    if (modbus_connect(ctx_) != 0) {
      modbus_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Client() {
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  // Each object frees its context in the destructor, so a copy would free the same one twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  modbus_t* get() const { return ctx_; }

  // Returns an empty vector when the call fails or gives another count, so a comparison with
  // expected values or with size() fails too.
  std::vector<uint16_t> Read(int addr, int n) {
    std::vector<uint16_t> v(static_cast<size_t>(n));
    if (modbus_read_registers(ctx_, addr, n, v.data()) != n) v.clear();
    return v;
  }
  // The low word comes first: 80000 arrives as 14464 and 1, and 14464 + 1 * 65536 = 80000. The
  // words are joined unsigned and cast last, so negative values survive. A failed read gives -999,
  // so a test should not expect that value.
  int32_t Read32(int addr) {
    auto v = Read(addr, 2);
    return v.size() == 2 ? static_cast<int32_t>(uint32_t{v[0]} | uint32_t{v[1]} << 16) : -999;
  }
  // Splits the two's complement bit pattern: -50000 is 0xFFFF3CB0 and goes out as 0x3CB0, then
  // 0xFFFF.
  bool Write32(int addr, int32_t value) {
    uint16_t w[2] = {static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF),
                     static_cast<uint16_t>(static_cast<uint32_t>(value) >> 16)};
    return modbus_write_registers(ctx_, addr, 2, w) == 2;
  }
  // A failed read gives -1, which differs from both coil states.
  int Coil(int addr) {
    uint8_t b = 0;
    return modbus_read_bits(ctx_, addr, 1, &b) == 1 ? b : -1;
  }
  // Sends a raw PDU (unit id first) for requests libmodbus itself would not
  // build, and returns the exception code of the reply libmodbus receives: 0
  // for a normal reply, -1 when none came.
  int Raw(const std::vector<uint8_t>& unit_and_pdu) {
    // libmodbus puts the MBAP header in front, so the caller passes only the unit id and the PDU.
    if (modbus_send_raw_request(ctx_, unit_and_pdu.data(), static_cast<int>(unit_and_pdu.size())) <
        0) {
      return -1;
    }
    uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    int n = modbus_receive_confirmation(ctx_, rsp);
    // The shortest usable reply has 9 bytes: the 7-byte header, the function code and one more
    // byte. The check also catches the -1 of a failed receive and keeps rsp[header + 1] within the
    // received data.
    if (n < 9) return -1;
    const int header = modbus_get_header_length(ctx_);
    // An exception reply repeats the function code with the top bit set, such as 0x83 for 0x03,
    // and the exception code follows. A reply to some other function counts as no reply.
    if (rsp[header] != (unit_and_pdu[1] | 0x80)) return rsp[header] == unit_and_pdu[1] ? 0 : -1;
    return rsp[header + 1];
  }
  // Polls `pred` every 5 ms for up to `timeout`.

 private:
  modbus_t* ctx_;
};

class PlcServerTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may use client without
  // checking it again.
  void SetUp() override {
    ASSERT_GT(plc.port(), 0) << plc.child().ErrOutput();
    client = std::make_unique<Client>(plc.port());
    ASSERT_NE(client->get(), nullptr);
  }
  // Members are destroyed in reverse order, so client must stay below plc: its connection then
  // closes before the process object goes away.
  PlcProcess plc;
  std::unique_ptr<Client> client;
};

TEST_F(PlcServerTest, EveryFunctionCodeServesTheMap) {
  modbus_t* c = client->get();
  // 16: X Dest 80000, low word first; 3 reads it back through both blocks.
  ASSERT_TRUE(client->Write32(1504, 80000));
  EXPECT_EQ(client->Read32(1504), 80000);
  // The value written at 1504 also shows up in the block at 504.
  EXPECT_EQ(client->Read32(504), 80000);
  // 6: ReqFreq.
  ASSERT_EQ(modbus_write_register(c, 502, 500), 1);
  // 4: input registers read the same table.
  uint16_t in[8];
  // The eight registers start at 500, so in[2] is register 502 and in[4] and in[5] are the low and
  // high words at 504.
  ASSERT_EQ(modbus_read_input_registers(c, 500, 8, in), 8);
  EXPECT_EQ(in[2], 500);
  EXPECT_EQ(in[4] | in[5] << 16, 80000);
  // 5: locate on starts the move; 1 and 2 see it.
  ASSERT_EQ(modbus_write_bit(c, 1500, 1), 1);
  uint8_t coils[4];
  ASSERT_EQ(modbus_read_bits(c, 1500, 4, coils), 4);
  EXPECT_EQ(coils[0], 1);  // Locate
  EXPECT_EQ(coils[3], 0);  // Fault
  uint8_t inputs[6];
  ASSERT_EQ(modbus_read_input_bits(c, 500, 6, inputs), 6);
  EXPECT_EQ(inputs[0], 1);
  // 15: locate off through a multiple write that also touches refused coils.
  uint8_t off[4] = {0, 1, 1, 0};
  // The reply confirms all four coils, although 1501 was sent as 1 and still reads 0 below. A
  // multiple write passes over such coils instead of failing.
  ASSERT_EQ(modbus_write_bits(c, 1500, 4, off), 4);
  EXPECT_EQ(client->Coil(1500), 0);
  EXPECT_EQ(client->Coil(1501), 0);  // Moving dropped with the coil
  // Limits as int32 pairs and the Y middle.
  ASSERT_TRUE(client->Write32(1004, 100000));
  ASSERT_TRUE(client->Write32(1006, -50000));
  // The middle is derived from both limits: (100000 + -50000) / 2 = 25000.
  EXPECT_EQ(client->Read32(1040), 25000);
  EXPECT_EQ(client->Read32(1008), 50000);
  EXPECT_EQ(client->Read32(1010), -50000);
}

TEST_F(PlcServerTest, ExceptionsOneTwoAndThree) {
  modbus_t* c = client->get();
  // 2: single writes to addresses that refuse them.
  EXPECT_EQ(modbus_write_register(c, 1223, 1), -1);
  // libmodbus turns an exception reply into a return value of -1 and puts the exception in errno;
  // EMBXILADD stands for code 2.
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_register(c, 506, 1), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_bit(c, 1501, 1), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // 3: out-of-bounds quantities and values that libmodbus itself would not send.
  EXPECT_EQ(client->Raw(FromHex("01 03 0000 007e")), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // A quantity of zero is refused just like one that is too large. The request before asks for
  // 0x7e = 126 registers, one above the limit of 125.
  EXPECT_EQ(client->Raw(FromHex("01 03 0000 0000")), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // 0x07d1 is 2001 coils, one above the limit of 2000.
  EXPECT_EQ(client->Raw(FromHex("01 01 0000 07d1")), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // A single coil write may carry only FF00 for on or 0000 for off.
  EXPECT_EQ(client->Raw(FromHex("01 05 05dc 1234")), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // Two registers need 4 data bytes, but the byte count says 5. The five bytes are really there,
  // so the mismatch with the quantity is what gets refused.
  EXPECT_EQ(client->Raw(FromHex("01 10 05e0 0002 05 0000000000")),
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // 0x0014 is 20 coils, which need 3 bytes, while the byte count says 2.
  EXPECT_EQ(client->Raw(FromHex("01 0f 05dc 0014 02 ffff")), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  // The limits themselves are fine.
  EXPECT_EQ(client->Raw(FromHex("01 03 0000 007d")), 0);
  EXPECT_EQ(client->Raw(FromHex("01 01 0000 07d0")), 0);
  // 1: function codes that are not served.
  for (const char* pdu : {"01 07", "01 2b 0e 01 00", "01 11"}) {
    EXPECT_EQ(client->Raw(FromHex(pdu)), MODBUS_EXCEPTION_ILLEGAL_FUNCTION) << pdu;
  }
  // The connection survived every exception.
  EXPECT_EQ(client->Read(502, 1), std::vector<uint16_t>{25});
}

TEST_F(PlcServerTest, UnmodelledAddressesReadZeroAndMultipleWritesSkipThem) {
  modbus_t* c = client->get();
  // Reading 1223 succeeds with zero, although a single write to the same address is answered with
  // exception 2.
  EXPECT_EQ(client->Read(1223, 1), std::vector<uint16_t>{0});
  EXPECT_EQ(client->Read(530, 38), std::vector<uint16_t>(38, 0));  // hook blocks
  // 1222 and 1223 are skipped, 1224 and 1225 stored.
  uint16_t values[4] = {7, 1, 4, 9};
  // The reply reports the full quantity of 4 even though only two values are kept, so a client
  // learns about skipped registers only by reading back.
  ASSERT_EQ(modbus_write_registers(c, 1222, 4, values), 4);
  EXPECT_EQ(client->Read(1222, 4), (std::vector<uint16_t>{0, 0, 4, 9}));
  uint8_t bits[3] = {1, 1, 1};
  ASSERT_EQ(modbus_write_bits(c, 0, 3, bits), 3);
  EXPECT_EQ(client->Coil(0), 0);
}

TEST_F(PlcServerTest, AddressRangeWrapsAt65535) {
  modbus_t* c = client->get();
  // Coils from 65535 continue at 0: coil 502 (X in position) is bit 503,
  // Y's and Z's follow 10 and 20 later.
  std::vector<uint8_t> bits(600);
  // Bit 0 is coil 65535 and bit i is coil i - 1 after that, which is why coil 502 lands in bit
  // 503.
  ASSERT_EQ(modbus_read_bits(c, 65535, 600, bits.data()), 600);
  for (size_t i = 0; i < bits.size(); ++i)
    EXPECT_EQ(bits[i], i == 503 || i == 513 || i == 523 ? 1 : 0) << i;
  // This reads registers 65535 and 0, the two on either side of the wrap.
  EXPECT_EQ(client->Read(65535, 2), (std::vector<uint16_t>{0, 0}));
  uint16_t w[2] = {1, 1};
  EXPECT_EQ(modbus_write_registers(c, 65535, 2, w), 2);
}

TEST_F(PlcServerTest, BadHeaderClosesOnlyThatConnection) {
  // The MBAP length counts the unit id plus the PDU. A length of 1 leaves no room for a function
  // code, and 261 is more than the 254 that the largest PDU of 253 bytes needs.
  const struct {
    uint16_t protocol;
    int length;
  } bad[] = {{1, 6}, {0, 1}, {0, 261}};
  for (const auto& h : bad) {
    RawConnection raw(plc.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(Frame(1, "03 01f4 0001", 1, h.protocol, h.length)));
    EXPECT_TRUE(raw.WaitClosed()) << h.protocol << "/" << h.length;
    auto line =
        plc.child().WaitForErrLine("[PLC] Invalid Modbus packet header from 127.0.0.1:", 2s);
    ASSERT_TRUE(line);
    EXPECT_NE(
        line->find(": proto=" + std::to_string(h.protocol) + ", len=" + std::to_string(h.length)),
        std::string::npos)
        << *line;
    EXPECT_TRUE(plc.child().WaitForErrLine("disconnected: invalid Modbus packet header", 2s));
  }
  // The libmodbus connection opened before is still served.
  EXPECT_EQ(client->Read(502, 1), std::vector<uint16_t>{25});
}

TEST_F(PlcServerTest, SeveralRequestsInOneSegmentAndOneSplitAcrossSegments) {
  RawConnection raw(plc.port());
  ASSERT_TRUE(raw.connected());
  std::vector<uint8_t> batch;
  // The unit id is the low byte of the transaction id, so the three requests carry 1, 2 and 3.
  // Each reply must repeat both, which shows that replies keep the order of the requests.
  for (uint16_t tid : {0x0101, 0x0102, 0x0103}) {
    auto f = Frame(tid, "03 01f6 0001", static_cast<uint8_t>(tid));
    batch.insert(batch.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(raw.Send(batch));
  // Each reply has 11 bytes: 7 of header, the function code, a byte count and two data bytes. The
  // value 0x0019 is the start value 25 of register 502.
  auto replies = raw.Receive(3 * 11);
  ASSERT_TRUE(replies);
  EXPECT_EQ(Hex(*replies),
            "010100000005"
            "01"
            "03020019"
            "010200000005"
            "02"
            "03020019"
            "010300000005"
            "03"
            "03020019");

  auto frame = Frame(0x0777, "06 04d5 0004");  // 1237 = 4
  // The first cut falls inside the 7-byte header, the second after the function code and half of
  // the address. The server has to keep partial input in both places.
  ASSERT_TRUE(raw.Send({frame.begin(), frame.begin() + 3}));
  // The pause shows that nothing is answered early and keeps the pieces from being sent back to
  // back.
  EXPECT_TRUE(raw.Silent(50ms));
  ASSERT_TRUE(raw.Send({frame.begin() + 3, frame.begin() + 9}));
  EXPECT_TRUE(raw.Silent(50ms));
  ASSERT_TRUE(raw.Send({frame.begin() + 9, frame.end()}));
  // A single register write is answered with a copy of the request, hence 12 bytes.
  auto echo = raw.Receive(12);
  ASSERT_TRUE(echo);
  EXPECT_EQ(Hex(*echo),
            "077700000006"
            "01"
            "0604d50004");
  EXPECT_EQ(client->Read(1237, 1), std::vector<uint16_t>{4});
}

TEST_F(PlcServerTest, DisconnectLines) {
  {
    // The block ends the connection after a complete reply, with no request half received. This
    // counts as a clean end and is reported on standard output, not on standard error.
    RawConnection raw(plc.port());
    ASSERT_TRUE(raw.Send(Frame(1, "03 01f6 0001")));
    ASSERT_TRUE(raw.Receive(11));
  }
  EXPECT_TRUE(plc.child().WaitForLine("disconnected cleanly.", 2s));
  plc.child().Drain(20ms);
  EXPECT_EQ(plc.child().ErrOutput(), "");
  {
    RawConnection raw(plc.port());
    auto f = Frame(1, "03 01f6 0001");
    // Here the connection ends in the middle of a request, which is reported as an error instead.
    ASSERT_TRUE(raw.Send({f.begin(), f.begin() + 9}));  // header and half a PDU
    EXPECT_TRUE(raw.Silent(30ms));
  }
  auto line = plc.child().WaitForErrLine("disconnected: early eof", 2s);
  ASSERT_TRUE(line);
  // rfind with position 0 matches only at the start, so this checks the prefix of the line.
  EXPECT_EQ(line->rfind("[PLC] Client 127.0.0.1:", 0), 0u);
}

TEST_F(PlcServerTest, GarbageNeverTakesTheServerDown) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    RawConnection raw(plc.port());
    ASSERT_TRUE(raw.connected());
    std::vector<uint8_t> junk(1 + rng() % 3000);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Mostly valid headers with random PDUs, sometimes pure noise.
    if (round % 2 == 0) {
      junk[2] = junk[3] = 0;
      junk[4] = 0;
      junk[5] = static_cast<uint8_t>(2 + rng() % 200);
    }
    // Both results are ignored on purpose: the server may close early on a bad header or keep
    // waiting for the rest of a frame.
    raw.Send(junk);
    raw.WaitClosed(50ms);
  }
  EXPECT_EQ(client->Read(502, 1), std::vector<uint16_t>{25});
  // An empty result from a zero wait means the process has not exited.
  EXPECT_FALSE(plc.child().Wait(0ms).has_value());
}

TEST_F(PlcServerTest, TenClientsAtOnce) {
  std::vector<std::thread> threads;
  // Worker threads only count failures here, and the main thread checks the sum after joining
  // them.
  std::atomic<int> failures{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own connection, since a libmodbus context handles one request and
      // reply at a time.
      Client c(plc.port());
      if (c.get() == nullptr) return void(++failures);
      for (int k = 0; k < 100; ++k) {
        if (c.Read(500, 28).size() != 28) ++failures;
        // One write halfway through mixes writes from all ten clients into the reads.
        if (k == 50 && modbus_write_register(c.get(), 1224, i) != 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(PlcStartupTest, BannerListeningLineAndBoundPortOnTheDashboard) {
  PlcProcess plc({.fast = false});
  ASSERT_GT(plc.port(), 0);
  const std::string& out = plc.child().Output();
  const std::string rule(56, '=');
  EXPECT_EQ(out.rfind(rule + "\n     3-Axis Motor Closed-Loop PLC Simulator\n" + rule + "\n", 0),
            0u)
      << out;
  auto header = plc.child().WaitForLine(
      "  [PLC Simulator Active] Listening: Modbus TCP :" + std::to_string(plc.port()), 3s);
  EXPECT_TRUE(header);
}

TEST(PlcStartupTest, InterruptTakesTheDefaultAction) {
  PlcProcess plc({.fast = false});
  ASSERT_GT(plc.port(), 0);
  plc.child().Signal(SIGINT);
  // Death by a signal is expected as 128 plus its number, so 130 for SIGINT.
  EXPECT_EQ(plc.child().Wait(5s), 128 + SIGINT);
}

TEST(PlcStartupTest, BindFailurePrintsTheTipAndExitsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, so the system picks a free one, and getsockname fetches
  // it for the command line.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  common::testing::ChildProcess::Options o;
  o.args = {"-p", port};
  common::testing::ChildProcess child(common::testing::BinaryPath("plc"), o);
  EXPECT_EQ(child.Wait(10s), 1);
  child.Drain(200ms);
  ::close(fd);
  // The whole of standard error is compared, so blank lines and the order of the messages matter
  // too.
  const std::string want = "\n[FATAL] Failed to bind to 0.0.0.0:" + port +
                           ": Address already in use\n"
                           "Tip: A port below 1024 (such as 502) needs root or "
                           "CAP_NET_BIND_SERVICE on Linux, or another process is using it.\n"
                           "You can specify another port using: plc --port 5020\n\n"
                           "Error: bind 0.0.0.0:" +
                           port + ": Address already in use\n";
  EXPECT_EQ(child.ErrOutput(), want);
}

}  // namespace
}  // namespace plc::testing
