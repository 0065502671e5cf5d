/*
 * Pins the codec to padded Base64 both ways, round-trips every byte value, and requires malformed
 * text to fail with a kParse error.
 */
#include "libcommon/base64.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(Base64Encode(plain[i]), coded[i]);
    auto d = Base64Decode(coded[i]);
    ASSERT_TRUE(d.ok()) << coded[i];
    EXPECT_EQ(*d, plain[i]);
  }
}

TEST(Base64Test, BinaryRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  auto d = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, all);
}

// Strict covers leftover bits too: in "Zh==" the 'h' is 33, binary 100001, and its low four bits
// belong to no byte, so they must be zero as in "Zg==".
TEST(Base64Test, StrictDecodeRefusesMalformedInput) {
  for (const char* bad :
       {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v", "====", "Zm9vYg=a"}) {
    auto d = Base64Decode(bad);
    EXPECT_FALSE(d.ok()) << bad;
    if (!d.ok()) {
      EXPECT_TRUE(d.error().Is(ErrorKind::kParse));
    }
  }
}

}  // namespace
}  // namespace common
