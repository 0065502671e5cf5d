// `mbpoll`, a Modbus master nobody here wrote, against the running `plc`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plc/tests/plc_fixture.h"

namespace plc::testing {
namespace {

constexpr char kMbpoll[] = "/usr/bin/mbpoll";

class MbpollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kMbpoll, X_OK) != 0) GTEST_SKIP() << "mbpoll not installed";
    ASSERT_GT(plc.port(), 0);
  }
  // One mbpoll run (-1: poll once, -0: addresses as sent); its exit status
  // and standard output.
  std::pair<int, std::string> Run(std::vector<std::string> args) {
    common::testing::ChildProcess::Options o;
    o.args = {"-m", "tcp", "-p", std::to_string(plc.port()), "-0", "-1", "-o", "2"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.merge_stderr = true;
    common::testing::ChildProcess c(kMbpoll, o);
    auto status = c.Wait(10s);
    c.Drain(100ms);
    return {status.value_or(-1), c.Output()};
  }
  PlcProcess plc;
};

TEST_F(MbpollTest, ReadsAndWritesRegistersAndCoils) {
  // 32-bit values, low word first, are mbpoll's default word order.
  auto [rc, out] = Run({"-t", "4:int", "-r", "1000", "-c", "6", "127.0.0.1"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[1000]: \t100000"), std::string::npos) << out;
  EXPECT_NE(out.find("[1002]: \t-100000"), std::string::npos) << out;
  EXPECT_NE(out.find("[1010]: \t-50000"), std::string::npos) << out;

  std::tie(rc, out) = Run({"-t", "4:int", "-r", "1514", "127.0.0.1", "--", "-12345"});
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = Run({"-t", "3:int", "-r", "514", "127.0.0.1"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[514]: \t-12345"), std::string::npos) << out;

  std::tie(rc, out) = Run({"-t", "4", "-r", "1237", "127.0.0.1", "3"});
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = Run({"-t", "4", "-r", "1237", "127.0.0.1"});
  EXPECT_NE(out.find("[1237]: \t3"), std::string::npos) << out;

  // Coils: in-position reads 1; a write to a status coil is refused.
  std::tie(rc, out) = Run({"-t", "0", "-r", "1520", "-c", "4", "127.0.0.1"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[1522]: \t1"), std::string::npos) << out;
  std::tie(rc, out) = Run({"-t", "0", "-r", "1521", "127.0.0.1", "1"});
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
  std::tie(rc, out) = Run({"-t", "4", "-r", "1223", "127.0.0.1", "1"});
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
}

}  // namespace
}  // namespace plc::testing
