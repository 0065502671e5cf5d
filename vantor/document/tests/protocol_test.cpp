/*
 * Checks the decoder that turns one received text line into a kind and a payload, and the zlib
 * inflation it uses for scan payloads. Lines are built here as eight hex digits, a blank and a
 * base64 payload, then passed to DecodeLine. Chat payloads come back as text, scan payloads
 * inflated or, when they are not a sound zlib stream, unchanged. A payload that would inflate
 * beyond kMaxInflatedFrame is the exception: its line is dropped and counted.
 */
#include "vantor/document/protocol.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "libcommon/base64.h"
#include "liblink/hub_envelope.h"

namespace vantor {
namespace {

// compressBound gives the worst-case size for the buffer; compress then overwrites n with the
// length really used, and the string is cut to it.
std::string Deflate(const std::string& raw) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  out.resize(n);
  return out;
}

std::string Line(const std::string& cls, const std::string& payload) {
  return cls + " " + common::Base64Encode(payload);
}

TEST(ProtocolTest, ChatRoundTripAndClassCase) {
  const std::string line = liblink::ChatLine("pos 1 2 3");
  EXPECT_EQ(line, "f00002c8 cG9zIDEgMiAz\n");
  auto d = DecodeLine(line.substr(0, line.size() - 1));
  EXPECT_EQ(d.kind, kLineChat);
  EXPECT_EQ(d.payload, "pos 1 2 3");
  d = DecodeLine("F00002C8 cG9zIDEgMiAz\r");  // upper-case class, CR kept by the link
  EXPECT_EQ(d.kind, kLineChat);
  EXPECT_EQ(d.payload, "pos 1 2 3");
}

TEST(ProtocolTest, ClassesAndShapes) {
  const std::string frame(20, '\x01');
  struct Case {
    std::string line;
    int kind;
  };
  const Case cases[] = {
      {Line("00000664", frame), kLineNone},  // both bits: chat bit wins, low byte not C8
      {Line("00000464", frame), kLineScan},  // scan data
      {Line("00000400", frame), kLineNone},  // scan bit, wrong low byte
      {Line("000002c8", "hi"), kLineChat},
      {Line("000004c8", "hi"), kLineNone},
      {Line("00000164", frame), kLineNone},  // neither bit
      {"f00002c8 ", kLineNone},              // 9 characters: empty payload
      {"f00002c8", kLineNone},
      {"f00002c8xaGk=", kLineNone},  // ninth character not a blank
      {"zzzzzzzz aGk=", kLineNone},
      {"", kLineNone},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeLine(c.line).kind, c.kind) << c.line;
}

TEST(ProtocolTest, ScanPayloadInflatedOrRaw) {
  std::string frame(16, '\0');
  frame += "\x0d\xac";
  auto d = DecodeLine(Line("00000464", Deflate(frame)));
  EXPECT_EQ(d.kind, kLineScan);
  EXPECT_EQ(d.payload, frame);
  d = DecodeLine(Line("00000464", frame));  // not zlib: reaches the assembly unchanged
  EXPECT_EQ(d.kind, kLineScan);
  EXPECT_EQ(d.payload, frame);
  std::string broken = Deflate(frame);
  // The last byte belongs to the Adler-32 checksum that ends a zlib stream, so the failure shows
  // up only at the very end, and the still compressed bytes must come back as the payload.
  broken[broken.size() - 1] ^= 0x55;  // checksum mismatch
  d = DecodeLine(Line("00000464", broken));
  EXPECT_EQ(d.kind, kLineScan);
  EXPECT_EQ(d.payload, broken);
}

TEST(ProtocolTest, ZlibErrors) {
  const std::string z = Deflate("some frame bytes");
  EXPECT_EQ(*zlibUncompress(z), "some frame bytes");
  EXPECT_EQ(*zlibUncompress(z + "trailing"), "some frame bytes");
  // Tries each proper prefix, the empty one included.
  for (size_t cut = 0; cut < z.size(); ++cut) {
    auto r = zlibUncompress(z.substr(0, cut));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_TRUE(r.error().Is(common::ErrorKind::kParse));
  }
  EXPECT_FALSE(zlibUncompress("\x78\x9c garbage").ok());
}

TEST(ProtocolTest, ZlibBombIsDroppedAndCounted) {
  const std::string bomb = Deflate(std::string(kMaxInflatedFrame + 1, '\0'));
  // Makes sure the input itself is small, so that only the inflated size can be the reason for the
  // refusal.
  ASSERT_LT(bomb.size(), 4096u);
  auto r = zlibUncompress(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(common::ErrorKind::kInvalid));
  EXPECT_TRUE(zlibUncompress(Deflate(std::string(kMaxInflatedFrame, '\0'))).ok());
  // The counter is not tied to one call, so the test compares with its earlier value rather than
  // with zero.
  const uint64_t before = OversizeScanDrops();
  const auto d = DecodeLine(Line("00000464", bomb));
  EXPECT_EQ(d.kind, kLineNone);
  EXPECT_TRUE(d.payload.empty());
  EXPECT_EQ(OversizeScanDrops(), before + 1);
}

}  // namespace
}  // namespace vantor
