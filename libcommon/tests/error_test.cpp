/*
 * Covers the error chain and the two carriers built on it, Result and Status. Wrapping adds
 * context in front while the root's kind stays visible from the top.
 */
#include "libcommon/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace common {
namespace {

TEST(ErrorTest, WrapChainsTextsAndKeepsKinds) {
  Error root("connection refused", ErrorKind::kIo);
  Error mid = root.Wrap("connect 127.0.0.1:502");
  Error top = mid.WrapFormat("read holding registers %d", 500);
  // Texts are joined from the outermost to the root with ": "; Text() gives the outer piece alone.
  // Neither wrap names a kind, so kIo below is found through the chain.
  EXPECT_EQ(top.Message(), "read holding registers 500: connect 127.0.0.1:502: connection refused");
  EXPECT_EQ(top.Text(), "read holding registers 500");
  EXPECT_TRUE(top.Is(ErrorKind::kIo));
  EXPECT_FALSE(top.Is(ErrorKind::kCancelled));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "connect 127.0.0.1:502: connection refused");
}

TEST(ErrorTest, FromErrnoNamesContextAndKind) {
  Error e = Error::FromErrno(ENOENT, "open cargo.json");
  EXPECT_EQ(e.Message(), "open cargo.json: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad");
  // A default Status means success; one made from an Error is a failure and keeps its kind.
  Status st;
  EXPECT_TRUE(st.ok());
  Status failed = Error("x", ErrorKind::kTimeout);
  EXPECT_TRUE(failed.error().Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace common
