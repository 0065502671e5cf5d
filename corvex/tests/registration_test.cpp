/*
 * Checks how ScanForRegistration reads a chunk of lines and how MessageClass and MaskTakes decide
 * whether a message matches a mask. ScanOf runs one scan and hands back the registration, the
 * bytes consumed and the lines reported, so the scanning tests can check all three results
 * together. The MessageClass tests need no such state and work on literal values.
 */
#include "corvex/registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex {
namespace {

struct Scan {
  Registration reg;
  size_t used;
  std::vector<std::string> lines;
};

Scan ScanOf(const std::string& chunk) {
  Scan s;
  // Copies each view into an owned string, because the chunk may be a temporary that is gone when
  // the caller looks at the lines.
  s.used = ScanForRegistration(chunk, s.reg, [&](std::string_view l) { s.lines.emplace_back(l); });
  return s;
}

TEST(Registration, AcceptedAndRefusedForms) {
  struct Case {
    std::string chunk;
    uint32_t relay_id, mask;
  } cases[] = {
      {"00000000 0001e240 00000600\n", 123456, 0x600},
      {"00000000 0001e240 00000600\r\n", 123456, 0x600},
      {"00000000 0001E240 0000060A\n", 123456, 0x60A},
      {"00000000 0001e240\n", 123456, kAllClasses},
      {"00000000-0001e240x00000600\n", 123456, 0x600},        // separators are not checked
      {"00000000 0001e240 0000zz00\n", 123456, kAllClasses},  // bad mask keeps the old one
      {"00000001 0001e240 00000600\n", 0, kAllClasses},       // first field not 0
      {"0000000g 0001e240 00000600\n", 0, kAllClasses},
      {"00000000 0001e240 0000060\n", 0, kAllClasses},    // 25 bytes
      {"00000000 0001e240 000006000\n", 0, kAllClasses},  // 27 bytes
      {"00000000 0001e24x 00000600\n", 0, 0x600},         // relay id does not read
      {"00000000 00000000 00000600\n", 0, 0x600},         // relay id 0: not registered
      {"+0000000 0001e240 00000600\n", 0, kAllClasses},   // no sign
      {"\n", 0, kAllClasses},
  };
  for (const auto& c : cases) {
    Scan s = ScanOf(c.chunk);
    EXPECT_EQ(s.reg.relay_id, c.relay_id) << c.chunk;
    EXPECT_EQ(s.reg.mask, c.mask) << c.chunk;
    // Refused lines are consumed too, so used covers the whole chunk whether or not it registers.
    EXPECT_EQ(s.used, c.chunk.size()) << c.chunk;
  }
}

TEST(Registration, LinesAreReportedWithoutLfAndOneCr) {
  Scan s = ScanOf("hello\r\r\n\nworld\n");
  EXPECT_EQ(s.lines, (std::vector<std::string>{"hello\r", "", "world"}));
  EXPECT_EQ(s.reg.relay_id, 0u);
}

TEST(Registration, StopsAtTheRegisteringLineSoWhatFollowsIsTraffic) {
  const std::string reg = "00000000 0001e240 00000600\n";
  const std::string rest = "f00002c8 aGk=\n00000000 00000002 00000400\n";
  Scan s = ScanOf("junk\n" + reg + rest);
  EXPECT_EQ(s.reg.relay_id, 123456u);
  EXPECT_EQ(s.reg.mask, 0x600u);
  // 5 is the length of "junk\n" and the registering line has 27 bytes, so 32 are used. The second
  // registration in rest must stay unread, or it would replace the relay id.
  EXPECT_EQ(s.used, 5 + reg.size());
  EXPECT_EQ(s.lines.size(), 2u);
}

TEST(Registration, EarlierFieldsCarryOverWhileStillUnregistered) {
  // The first line has relay id 0, so the scan goes on, but its mask 0x400 is already stored.
  Scan s = ScanOf("00000000 00000000 00000400\n00000000 00000007\n");
  EXPECT_EQ(s.reg.relay_id, 7u);
  EXPECT_EQ(s.reg.mask, 0x400u);  // the 17-byte form leaves the mask alone
}

TEST(MessageClass, ReadsTheFirstEightBytesAsHex) {
  EXPECT_EQ(MessageClass("f00002c8 x\n"), 0xF00002C8u);
  EXPECT_EQ(MessageClass("F00002C8\n"), 0xF00002C8u);
  EXPECT_EQ(MessageClass("f00002c\n"), std::nullopt);  // LF inside the first 8 bytes
  EXPECT_EQ(MessageClass("0x0002c8 x\n"), std::nullopt);
  EXPECT_EQ(MessageClass("-0002c8 x\n"), std::nullopt);
}

TEST(MessageClass, OnlyTheClassWindowRoutes) {
  // 0x2C8 contains 0x200 and 0x464 contains 0x400, so each shares one bit with 0x600 inside the
  // window of bits 8 to 27.
  EXPECT_TRUE(MaskTakes(0x600, 0xF00002C8));
  EXPECT_TRUE(MaskTakes(0x600, 0x00000464));
  EXPECT_FALSE(MaskTakes(0x600, 0x000000C8));        // low byte only
  EXPECT_FALSE(MaskTakes(kAllClasses, 0xF00000C8));  // top bits and low byte only
  EXPECT_FALSE(MaskTakes(0x200, 0x00000464));
  EXPECT_TRUE(MaskTakes(0x08000000, 0x08000000));   // bit 27: inside
  EXPECT_FALSE(MaskTakes(0x10000000, 0x10000000));  // bit 28: outside
}

}  // namespace
}  // namespace corvex
