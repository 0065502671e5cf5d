#include "liblink/hub_envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libcommon/base64.h"

namespace liblink {
namespace {

TEST(HubEnvelopeTest, RegistrationLine) {
  EXPECT_EQ(RegistrationLine(kDefaultRelayId, kDefaultReceiveMask), "00000000 0001e240 00000600\n");
  EXPECT_EQ(RegistrationLine(0xFFFFFFFF, 0), "00000000 ffffffff 00000000\n");
}

TEST(HubEnvelopeTest, ChatLine) {
  EXPECT_EQ(ChatLine("pellor stop"), "f00002c8 " + common::Base64Encode("pellor stop") + "\n");
  EXPECT_EQ(ChatLine(""), "f00002c8 \n");
  // LF and non-ASCII letters stay inside the Base64 text.
  std::string line = ChatLine("a\nb 口字形");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(AcceptChat(line.substr(0, line.size() - 1)), "a\nb 口字形");
}

TEST(HubEnvelopeTest, ParseClass) {
  EXPECT_EQ(ParseClass("f00002c8"), 0xF00002C8u);
  EXPECT_EQ(ParseClass("F00002C8"), 0xF00002C8u);
  EXPECT_EQ(ParseClass("00000000"), 0u);
  for (const char* bad : {"0000zz00", "+0000000", "0x000200", "f00002c", "f00002c80", " 00002c8"}) {
    EXPECT_EQ(ParseClass(bad), std::nullopt) << bad;
  }
}

TEST(HubEnvelopeTest, RawOrChatLine) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"00000464 abc", "00000464 abc\n"},
      {"  00000464 abc \t", "00000464 abc\n"},
      {"F00002C8 xyz", "F00002C8 xyz\n"},
      {"vantor drop", ChatLine("vantor drop")},
      {"0000zz00 hello", ChatLine("0000zz00 hello")},
      {"00000464 ", ChatLine("00000464")},  // trimmed to 8 characters: not a hub line
      {"00000464xabc", ChatLine("00000464xabc")},
      {" crane ack ok \n", ChatLine("crane ack ok")},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RawOrChatLine(c.text), c.want) << '"' << c.text << '"';
}

TEST(HubEnvelopeTest, AcceptChat) {
  const std::string hello = common::Base64Encode("hello");  // "aGVsbG8="
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"f00002c8 " + hello, "hello"},
      {"F00002C8 " + hello, "hello"},                             // class in upper case
      {"000002c8 " + hello, "hello"},                             // other top bits
      {"0fffffc8 " + hello, "hello"},                             // more class bits
      {"f00002c8 " + hello + "\r", "hello"},                      // CR LF line end
      {"f00002c8x" + hello, "hello"},                             // separator not checked
      {"f00002c8 " + common::Base64Encode(" \t hi \r\n"), "hi"},  // text trimmed
      {"f00002c8 " + common::Base64Encode("\xE3\x80\x80hi\xC2\xA0"), "hi"},  // Unicode spaces
      {"f00002c8 " + common::Base64Encode("   "), ""},  // empty after trimming: handed on
      {"f00002c8 aGVs\r\nbG8=", "hello"},               // CR and LF inside skipped
      {"f00002c8 QR==", "A"},                           // unused bits set
      {"f00002c8 QUI=", "AB"},
      {"f00002c8 QUJ=", "AB"},
      {"f00002c8 ", std::nullopt},  // nine characters
      {"f00002c8", std::nullopt},
      {"00000464 " + hello, std::nullopt},  // scan data
      {"00000200 " + hello, std::nullopt},  // chat bit, low byte 0
      {"f00000c8 " + hello, std::nullopt},  // low byte without the chat bit
      {"f00002c9 " + hello, std::nullopt},
      {"f0000zc8 " + hello, std::nullopt},      // bad hex
      {"f00002c8 aGVsbG8", std::nullopt},       // padding missing
      {"f00002c8 aGVs bG8=", std::nullopt},     // blank inside
      {"f00002c8 aGVsbG8=aGVs", std::nullopt},  // data after the padding
      {"f00002c8 aG=sbG8=", std::nullopt},      // misplaced padding
      {"f00002c8 ====", std::nullopt},
      {"f00002c8 aGVsbG8*", std::nullopt},  // foreign character
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptChat(c.line), c.want) << c.line;
}

TEST(HubEnvelopeTest, ClassPrefixIsLenient) {
  EXPECT_EQ(ClassPrefix("f00002C8 xyz"), 0xF00002C8u);
  EXPECT_EQ(ClassPrefix("12g4"), 0x12u);
  EXPECT_EQ(ClassPrefix("x123"), 0u);
  EXPECT_EQ(ClassPrefix("123456789"), 0x12345678u);
  EXPECT_EQ(ClassPrefix(""), 0u);
}

TEST(HubEnvelopeTest, Base64DecodeLenient) {
  EXPECT_EQ(Base64DecodeLenient("aGVs\r\nbG8="), "hello");  // strict path, CR/LF skipped
  EXPECT_EQ(Base64DecodeLenient("aGVsbG8"), "hel");         // cut padding: whole groups only
  EXPECT_EQ(Base64DecodeLenient("aGk"), "");                // under four characters
  EXPECT_EQ(Base64DecodeLenient("aG=="), "h");
  EXPECT_EQ(Base64DecodeLenient("aGk=aGk="), "hi");  // stops at the first padding
  // '*' is outside the alphabet and counts as 0: "a*==" -> 'a'=26, 0 -> byte 0x68.
  EXPECT_EQ(Base64DecodeLenient("a*=="), std::string(1, '\x68'));
  EXPECT_EQ(Base64DecodeLenient("!!!!"), std::string(3, '\0'));
}

TEST(HubEnvelopeTest, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\xE2\x80\x80\xE2\x80\xA9"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\x85x\xE1\x9A\x80"), "x");
  EXPECT_EQ(TrimSpace("口字形"), "口字形");              // multi-byte letters untouched
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is no white space
  EXPECT_EQ(TrimSpace(" "), "");
}

}  // namespace
}  // namespace liblink
