// Request handler over the served map: PDUs in, reply PDUs out, plus the
// framing of whole requests in a byte stream.
#include "plc/modbus_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "plc/register_map.h"
#include "plc/tests/plc_fixture.h"

namespace plc {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Frame;
using testing::FromHex;
using testing::Hex;

// Calls handlePdu directly on its own SharedState, with no socket and no tick task, so the state
// changes only through the test's assignments and requests. Each test starts again from the
// newPlcState defaults.
class RequestTest : public ::testing::Test {
 protected:
  // The reply PDU for a request PDU, both in hex.
  std::string Call(const std::string& request_hex) {
    Bytes pdu = FromHex(request_hex);
    Bytes reply;
    handlePdu(shared, pdu.data(), pdu.size(), reply);
    return Hex(reply);
  }
  // Skips the mutex, since the test body is the only thread using this state.
  PlcState& state() { return shared.state; }
  SharedState shared;
};

// An exception reply is the function code with its top bit set, then a code: 01 for an unknown
// function, 02 for a refused address, 03 for a bad value or malformed data. For example, 04 with
// quantity 0 gives 84 03. A null reply marks a request that must succeed. The coil case with
// quantity 0x14 asks for 20 bits, which need 3 bytes, but carries 2.
TEST_F(RequestTest, ExceptionsAndBoundsOfEveryFunctionCode) {
  const struct {
    const char* name;
    const char* request;
    const char* reply;
  } cases[] = {
      {"read 125 registers is the maximum", "03 0000 007d", nullptr},
      {"read 126 registers", "03 0000 007e", "8303"},
      {"read 0 registers", "04 0000 0000", "8403"},
      {"read registers, short data", "03 01f4 00", "8303"},
      {"read 2000 coils is the maximum", "01 0000 07d0", nullptr},
      {"read 2001 coils", "01 0000 07d1", "8103"},
      {"read 0 inputs", "02 0000 0000", "8203"},
      {"read inputs, no data", "02", "8203"},
      {"single coil value other than on/off", "05 05dc 1234", "8503"},
      {"single coil short", "05 05dc ff", "8503"},
      {"single coil on a status coil", "05 05dd ff00", "8502"},
      {"single coil unmodelled", "05 0000 0000", "8502"},
      {"single register short", "06 04c9 00", "8603"},
      {"single register read-only position", "06 01fa 0001", "8602"},
      {"single register load trigger", "06 04c7 0001", "8602"},
      {"multiple coils quantity beyond the bytes", "0f 05dc 0014 02 ffff", "8f03"},
      {"multiple coils byte count beyond the data", "0f 05dc 0008 02 ff", "8f03"},
      {"multiple coils short", "0f 05dc 0001", "8f03"},
      {"multiple registers byte count not 2 x quantity", "10 05e0 0002 05 0000000000", "9003"},
      {"multiple registers byte count beyond the data", "10 05e0 0002 04 000000", "9003"},
      {"multiple registers short", "10 05e0 0002", "9003"},
      {"function 7", "07", "8701"},
      {"function 0", "00 0000", "8001"},
      {"function 0x2b", "2b 0e 01 00", "ab01"},
  };
  for (const auto& c : cases) {
    std::string got = Call(c.request);
    if (c.reply) {
      EXPECT_EQ(got, c.reply) << c.name;
    } else {
      // A success repeats the function code unchanged, so the first two hex digits tell it from an
      // exception without spelling out up to 250 data bytes.
      EXPECT_EQ(got.substr(0, 2), std::string(c.request).substr(0, 2)) << c.name;
    }
  }
}

// Velocity fills one word: -5 reads fffb and the next word is 0000, not a sign extension. Position
// spans two, so -2 reads fffe ffff.
TEST_F(RequestTest, AxisBlockAndItsAliasReadTheSameAxis) {
  state().X.VelocityReg = -5;
  state().X.ReqFreq = 500;
  state().X.Dest = 0x00012345;
  state().X.PositionReg = -2;
  const std::string values =
      "fffb"
      "0000"
      "01f4"
      "0000"
      "2345"
      "0001"
      "fffe"
      "ffff";
  EXPECT_EQ(Call("03 01f4 0008"), "0310" + values);
  EXPECT_EQ(Call("04 05dc 0008"), "0410" + values);
}

TEST_F(RequestTest, DestWrittenWithCode16ThenLocateStartsAMove) {
  // X Dest 80000 at 1504, low word first.
  EXPECT_EQ(Call("10 05e0 0002 04 3880 0001"), "1005e00002");
  // 80000 is 0x00013880, so 3880 went to 1504 and 0001 to 1505. Setting the Locate coil then
  // copies Dest into Target and starts the motion.
  EXPECT_EQ(state().X.Dest, 80000);
  EXPECT_EQ(Call("05 05dc ff00"), "0505dcff00");
  EXPECT_TRUE(state().X.Locate);
  EXPECT_TRUE(state().X.Moving);
  EXPECT_EQ(state().X.Target, 80000);
  EXPECT_EQ(Call("01 05dc 0004"), "010103");  // Locate, Moving
  EXPECT_EQ(Call("03 01f8 0002"),
            "0304"
            "3880"
            "0001");  // Dest through the 500 block
}

// SpeedLimit is in 0.1 mm/s and 1 Hz stands for 4.0 mm/s, so the factor is 40. The default 25 Hz
// gives 1000 and stays in force after ReqFreq becomes 500; setLocate then applies 500 * 40 =
// 20000. While positioning, a write of 100 Hz takes effect at once as 4000.
TEST_F(RequestTest, ReqFreqChangesSpeedOnlyWhilePositioning) {
  EXPECT_EQ(Call("06 01f6 01f4"), "0601f601f4");
  EXPECT_EQ(state().X.ReqFreq, 500);
  EXPECT_EQ(state().X.SpeedLimit, 1000);
  state().X.Dest = 50000;
  state().X.setLocate(true);
  EXPECT_EQ(state().X.SpeedLimit, 20000);
  Call("06 01f6 0064");  // 100 Hz
  EXPECT_EQ(state().X.SpeedLimit, 4000);
  Call("06 05e0 1000");  // Dest low word while positioning retargets at once
  // Dest was 50000, or 0x0000c350; replacing its low word leaves the high word 0, hence 0x1000.
  EXPECT_EQ(state().X.Target, 0x1000);
}

TEST_F(RequestTest, LimitsAndYMiddle) {
  // YMax 100000, YMin -50000 in one request of four registers.
  EXPECT_EQ(Call("10 03ec 0004 08 86a0 0001 3cb0 ffff"), "1003ec0004");
  // Address 0x03ec is 1004, where YMax starts, with YMin at 1006. 100000 is 0x000186a0 and -50000
  // is 0xffff3cb0, each sent low word first.
  EXPECT_EQ(state().Y.Max, 100000);
  EXPECT_EQ(state().Y.Min, -50000);
  EXPECT_EQ(Call("03 0410 0002"),
            "0304"
            "61a8"
            "0000");  // 25000
  // A negative odd sum tells truncation from flooring, which would give -2.
  state().Y.Max = -1;
  state().Y.Min = -2;
  EXPECT_EQ(Call("03 0410 0002"),
            "0304"
            "ffff"
            "ffff");  // -3 / 2 → -1
  // The sum of these limits does not fit in 32 bits, so the midpoint must not be formed by a plain
  // int32 addition.
  state().Y.Max = INT32_MAX;
  state().Y.Min = INT32_MAX;
  EXPECT_EQ(yMiddle(state()), INT32_MAX);
  EXPECT_EQ(Call("06 0410 0000"), "8602");
  // Limits are stored without a check.
  EXPECT_EQ(Call("06 03e8 ffff"), "0603e8ffff");
  // Only the low word changed: the default 100000 is 0x000186a0, and its high word 0001 stays.
  EXPECT_EQ(state().X.Max, 0x0001ffff);
}

// Code 16 acknowledges the full quantity even when it stores nothing, as at 1223 (0x04c7), whereas
// code 6 answers exception 02 for the same address.
TEST_F(RequestTest, UnmodelledAddressesReadZeroAndMultipleWritesSkipThem) {
  EXPECT_EQ(Call("03 04c7 0001"), "03020000");
  EXPECT_EQ(Call("10 04c7 0001 02 0001"), "1004c70001");
  EXPECT_EQ(readRegister(state(), 1223), 0);
  // Mixed: 1224 and 1225 are stored, 1226 skipped, 1227 stored.
  EXPECT_EQ(Call("10 04c8 0004 08 0003 0002 0009 0001"), "1004c80004");
  EXPECT_EQ(state().ScanStepReg, 3);
  EXPECT_EQ(state().GrabReg, 2);
  EXPECT_EQ(state().TransformReg, 1);
  EXPECT_EQ(Call("03 04c8 0004"),
            "0308"
            "0003"
            "0002"
            "0000"
            "0001");
  // Coils 1500..1509: only +0 and +3 accept; the rest are skipped.
  EXPECT_EQ(Call("0f 05dc 000a 02 fe03"), "0f05dc000a");
  // Coils are packed lowest bit first, so byte fe gives Locate 0 and the fault coil at +3 a 1.
  // Byte 03 covers 1508 and 1509.
  EXPECT_FALSE(state().X.Locate);
}

// The fault coil works as write-one-to-clear, and clearing resets Fault and FaultReason together.
TEST_F(RequestTest, FaultCoilClearsTheFault) {
  state().Y.Fault = true;
  state().Y.FaultReason = kTargetOutsideWindow;
  EXPECT_EQ(Call("02 05e6 0006"), "02010c");      // Y discrete inputs: in position, fault
  EXPECT_EQ(Call("05 05e9 0000"), "0505e90000");  // 0: accepted, no effect
  EXPECT_TRUE(state().Y.Fault);
  EXPECT_EQ(Call("05 05e9 ff00"), "0505e9ff00");
  EXPECT_FALSE(state().Y.Fault);
  EXPECT_EQ(state().Y.FaultReason, kNoFault);
}

TEST_F(RequestTest, DiscreteInputsCarryTheLimitFlags) {
  state().Z.AtMax = true;
  state().Z.AtMin = true;
  // Bits 2, 4 and 5 make 0x34, and the second byte holds inputs 8 and 9. The coil read of the same
  // range returns 04, as the limit flags appear only among the discrete inputs.
  EXPECT_EQ(Call("02 0208 000a"), "02023400");  // InPosition, AtMax, AtMin
  EXPECT_EQ(Call("01 0208 000a"), "01020400");
}

TEST_F(RequestTest, AddressRangeWrapsPast65535) {
  // Coil 65535 + 1 + 502 = X InPosition is bit 503 of the reply; Y and Z follow.
  Bytes pdu = FromHex("01 ffff 0258");
  Bytes reply;
  handlePdu(shared, pdu.data(), pdu.size(), reply);
  ASSERT_EQ(reply.size(), 2u + 75u);
  for (size_t i = 0; i < 600; ++i) {
    // Data starts after the function code and byte count. Bit 503 is therefore bit 7 of data byte
    // 62.
    bool on = (reply[2 + i / 8] >> (i % 8)) & 1;
    EXPECT_EQ(on, i == 503 || i == 513 || i == 523) << i;
  }
  EXPECT_EQ(Call("03 ffff 0002"), "030400000000");
  // The second register wraps to address 0; both are unmodelled, so the write is skipped yet
  // acknowledged.
  EXPECT_EQ(Call("10 ffff 0002 04 0001 0001"), "10ffff0002");
}

// Length counts the unit byte plus the PDU, so 2 is the smallest value that leaves room for a
// function code.
TEST(HeaderTest, ProtocolAndLengthBounds) {
  const struct {
    uint16_t proto, length;
    bool valid;
  } cases[] = {{0, 2, true},    {0, 260, true}, {1, 6, false},     {0, 1, false},
               {0, 261, false}, {0, 0, false},  {0xffff, 6, false}};
  for (const auto& c : cases) {
    MbapHeader h;
    h.protocol = c.proto;
    h.length = c.length;
    EXPECT_EQ(headerValid(h), c.valid) << c.proto << "/" << c.length;
  }
}

TEST(BatchTest, AnswersEveryWholeFrameAndKeepsTheRest) {
  SharedState shared;
  Bytes in;
  // Different unit ids show that each is answered and echoed in its reply.
  for (uint8_t unit : {0, 1, 255}) {
    Bytes f = Frame(static_cast<uint16_t>(0x1200 + unit), "03 01f6 0001", unit, 0);
    in.insert(in.end(), f.begin(), f.end());
  }
  Bytes partial = Frame(7, "03 01f6 0001", 1, 0);
  // Nine of twelve bytes: the header is whole but the PDU is not, so this frame gets no reply and
  // stays out of `consumed`.
  in.insert(in.end(), partial.begin(), partial.begin() + 9);
  Bytes out;
  BatchResult r = handleRequests(shared, in.data(), in.size(), out);
  EXPECT_FALSE(r.invalid_header);
  EXPECT_EQ(r.consumed, 3 * 12u);
  EXPECT_EQ(Hex(out),
            "120000000005"
            "00"
            "03020019"
            "120100000005"
            "01"
            "03020019"
            "12ff00000005"
            "ff"
            "03020019");
}

// An exception reply does not end the batch, but an invalid header does. `consumed` is 8, the 7
// header bytes and 1 PDU byte of the first frame, and leaves the bad frame uncounted.
TEST(BatchTest, StopsAtAnInvalidHeaderAfterAnsweringWhatCameBefore) {
  SharedState shared;
  Bytes in = Frame(1, "07", 1, 0);
  Bytes bad = Frame(2, "03 0000 0001", 1, 1);
  in.insert(in.end(), bad.begin(), bad.end());
  Bytes out;
  BatchResult r = handleRequests(shared, in.data(), in.size(), out);
  EXPECT_TRUE(r.invalid_header);
  EXPECT_EQ(r.bad_header.protocol, 1);
  EXPECT_EQ(r.bad_header.length, 6);
  EXPECT_EQ(r.consumed, 8u);
  EXPECT_EQ(Hex(out),
            "00010000000301"
            "8701");
}

TEST(BatchTest, LongestFrameIsAccepted) {
  SharedState shared;
  // Length 260: a 259-byte PDU of which only the first five bytes count.
  Bytes in = Frame(9, "03 01f6 0001" + std::string(2 * 254, '0'), 1, 0);
  // The 6 bytes before the unit byte are not counted in the length, so the whole frame is 6 + 260
  // = 266 bytes.
  ASSERT_EQ(in.size(), kMaxFrameSize);
  Bytes out;
  BatchResult r = handleRequests(shared, in.data(), in.size(), out);
  EXPECT_EQ(r.consumed, kMaxFrameSize);
  EXPECT_EQ(Hex(out),
            "000900000005"
            "01"
            "03020019");
}

}  // namespace
}  // namespace plc
