// Modbus TCP framing and reply checks on byte strings alone.
#include <gtest/gtest.h>

#include "crane/plc_link/modbus_transport.h"

namespace crane::modbus {
namespace {

// Compares encoded requests with literal bytes and feeds the decoders good, short and mismatched
// replies. A frame is a seven-byte header followed by the PDU, and the reply checks take the PDU
// alone. Refusals are matched by their full message, so a changed wording fails here. Building
// strings from numbers keeps zero bytes, at which a plain C literal would be cut off.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(ModbusFrame, RequestsAreBigEndianWithLengthAndUnit) {
  // The length field counts the unit byte and the PDU, 1 + 5 = 6. Register 500 is 0x01F4 and 28 is
  // 0x1C.
  EXPECT_EQ(EncodeFrame(1, 1, ReadHoldingPdu(500, 28)),
            Bytes({0, 1, 0, 0, 0, 6, 1, 0x03, 0x01, 0xF4, 0x00, 0x1C}));
  EXPECT_EQ(EncodeFrame(0xABCD, 7, WriteRegisterPdu(1224, 0xFFFE)),
            Bytes({0xAB, 0xCD, 0, 0, 0, 6, 7, 0x06, 0x04, 0xC8, 0xFF, 0xFE}));
  // A coil is switched on with 0xFF00, not with 1.
  EXPECT_EQ(WriteCoilPdu(1500, true), Bytes({0x05, 0x05, 0xDC, 0xFF, 0x00}));
  EXPECT_EQ(WriteCoilPdu(1500, false), Bytes({0x05, 0x05, 0xDC, 0x00, 0x00}));
  EXPECT_EQ(ReadCoilPdu(1503), Bytes({0x01, 0x05, 0xDF, 0x00, 0x01}));
  // int32 -2 at 1504: low word FFFE first, then high word FFFF.
  EXPECT_EQ(WriteMultiplePdu(1504, {0xFFFE, 0xFFFF}),
            Bytes({0x10, 0x05, 0xE0, 0x00, 0x02, 0x04, 0xFF, 0xFE, 0xFF, 0xFF}));
  const Mbap h = DecodeMbap(Bytes({0x12, 0x34, 0, 5, 0x01, 0x02, 9}));
  EXPECT_EQ(h.transaction, 0x1234);
  // Decoding does not judge the header: a protocol number other than 0 comes through as it is.
  EXPECT_EQ(h.protocol, 5);
  EXPECT_EQ(h.length, 0x0102);
  EXPECT_EQ(h.unit, 9);
}

TEST(ModbusFrame, Int32IsLowWordFirst) {
  EXPECT_EQ(JoinInt32(0x0000, 0x0001), 65536);
  EXPECT_EQ(JoinInt32(0xFFFE, 0xFFFF), -2);
  // -123456 is 0xFFFE1DC0, so the low word 0x1DC0 comes first.
  EXPECT_EQ(JoinInt32(0x1DC0, 0xFFFE), -123456);
  EXPECT_EQ(JoinInt32(0xFFFF, 0x7FFF), 2147483647);
  EXPECT_EQ(JoinInt32(0x0000, 0x8000), -2147483647 - 1);
}

// 0x83 is 0x03 with the top bit set, a refusal of the expected function. If the code byte is
// missing it is reported as 0x00, and extra bytes are ignored. 0x86 refuses another function, so
// it counts as unexpected.
TEST(ModbusFrame, FunctionByteChecks) {
  struct Case {
    std::string pdu;
    std::string want;  // empty: accepted
  } cases[] = {
      {Bytes({0x03, 0x02, 0, 1}), ""},
      {Bytes({0x83, 0x02}), "modbus exception 0x02"},
      {Bytes({0x83}), "modbus exception 0x00"},
      {Bytes({0x83, 0x0B, 0x55}), "modbus exception 0x0B"},
      {Bytes({0x04, 0x02, 0, 1}), "unexpected function code: 0x04 (expected 0x03)"},
      {Bytes({0x86, 0x01}), "unexpected function code: 0x86 (expected 0x03)"},
  };
  for (const auto& c : cases) {
    auto st = CheckFunction(c.pdu, kFnReadHolding);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.want);
  }
}

TEST(ModbusFrame, ReadHoldingReplyChecksByteCount) {
  // Two registers need 4 data bytes; the trailing 0x99 is ignored.
  auto ok = DecodeReadHoldingReply(Bytes({0x03, 4, 0x12, 0x34, 0xFF, 0xFE, 0x99}), 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<uint16_t>{0x1234, 0xFFFE}));
  struct Case {
    std::string pdu;
    uint16_t count;
    std::string want;
  } cases[] = {
      {Bytes({0x03}), 1, "read response too short: 1 bytes"},
      {Bytes({0x03, 2, 0, 1}), 2, "byte count mismatch (expected 4, got 2)"},
      {Bytes({0x03, 4, 0, 1}), 2,
       "byte count mismatch (expected 4, got 4)"},  // announces more than it has
      {Bytes({0x03, 0}), 0, ""},
  };
  // The announced byte count must be twice the register count, and that many bytes must really
  // follow.
  for (const auto& c : cases) {
    auto r = DecodeReadHoldingReply(c.pdu, c.count);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want);
  }
}

TEST(ModbusFrame, WriteAndCoilReplies) {
  EXPECT_TRUE(CheckWriteReply(Bytes({0x06, 0x04, 0xC8, 0x00, 0x07})).ok());  // echo not compared
  // A write reply needs at least five bytes: the function, the address and the value.
  EXPECT_EQ(CheckWriteReply(Bytes({0x06, 0x04, 0xC8})).error().Message(), "response too short: 3");
  EXPECT_EQ(*DecodeReadCoilReply(Bytes({0x01, 0x01, 0x01})), true);
  // Only the lowest bit counts: 0xFE is not zero, but its bit 0 is clear, so the coil is off.
  EXPECT_EQ(*DecodeReadCoilReply(Bytes({0x01, 0x07, 0xFE})), false);  // byte count not checked
  EXPECT_EQ(DecodeReadCoilReply(Bytes({0x01, 0x01})).error().Message(), "response too short: 2");
}

}  // namespace
}  // namespace crane::modbus
