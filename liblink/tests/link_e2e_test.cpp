// Link clients talking to each other through the real corvex relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "liblink/hub_envelope.h"
#include "liblink/link_client.h"
#include "liblink/tests/test_hub.h"
#include "libcommon/testing/program_fixtures.h"

namespace liblink {
namespace {

using namespace std::chrono_literals;
using common::testing::ChildProcess;
using common::testing::TempDir;

using common::testing::WaitUntil;

using Corvex = common::testing::CorvexProcess;

// A link on its own thread that records what it receives.
class Peer {
 public:
  Peer(const std::string& addr, uint32_t relay_id) : link_(options()) {
    loop_ = std::thread([=, this] {
      link_.Start(addr, relay_id, kDefaultReceiveMask, [this](const std::string& line) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(line);
      });
    });
  }
  ~Peer() {
    link_.Stop();
    loop_.join();
  }
  Link& link() { return link_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  static LinkOptions options() {
    LinkOptions o;
    o.pause = 20ms;
    o.dial_timeout = 2s;
    return o;
  }
  Link link_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LinkE2eTest, ChatReachesTheOtherClientOfTheLineOnly) {
  if (::access(common::testing::BinaryPath("corvex").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "corvex is not built";
  }
  testing::LogCapture log;  // keeps the links' lines off the test output
  TempDir dir;
  Corvex corvex(dir);
  ASSERT_TRUE(WaitUntil([&] { return corvex.LogCount("listen on port") > 0; })) << corvex.Log();

  Peer a(corvex.addr(), kDefaultRelayId);
  Peer b(corvex.addr(), kDefaultRelayId);
  Peer other(corvex.addr(), 654321);
  // Each registration line shows in corvex's log before it relays anything.
  ASSERT_TRUE(WaitUntil([&] {
    return corvex.LogCount("00000000 0001e240 00000600") >= 2 &&
           corvex.LogCount("00000000 0009fbf1 00000600") >= 1;
  })) << corvex.Log();

  auto withoutLf = [](std::string line) {
    line.pop_back();
    return line;
  };
  a.link().Send(ChatLine("pellor start offset=1.0,2.0,3.0"));
  ASSERT_TRUE(WaitUntil([&] { return !b.Lines().empty(); })) << corvex.Log();
  EXPECT_EQ(b.Lines()[0], withoutLf(ChatLine("pellor start offset=1.0,2.0,3.0")));
  EXPECT_EQ(AcceptChat(b.Lines()[0]), "pellor start offset=1.0,2.0,3.0");

  // Raw hub lines pass unchanged, a CR before the LF included. One line at a
  // time: corvex routes what one read brings by its first line.
  b.link().Send("00000464 c2Nhbg==\n");
  ASSERT_TRUE(WaitUntil([&] { return a.Lines().size() == 1; })) << corvex.Log();
  std::string ack = ChatLine("crane ack ok");
  ack.insert(ack.size() - 1, "\r");
  b.link().Send(ack);
  ASSERT_TRUE(WaitUntil([&] { return a.Lines().size() == 2; })) << corvex.Log();
  // A class with bits only in its low byte reaches nobody.
  b.link().Send("000000c8 nobody\n");
  ASSERT_TRUE(WaitUntil([&] { return corvex.LogCount("000000c8 nobody") > 0; }));
  b.link().Send(ChatLine("marker"));
  ASSERT_TRUE(WaitUntil([&] { return a.Lines().size() >= 3; })) << corvex.Log();

  std::vector<std::string> at_a = a.Lines();
  ASSERT_EQ(at_a.size(), 3u);
  EXPECT_EQ(at_a[0], "00000464 c2Nhbg==");
  EXPECT_EQ(AcceptChat(at_a[0]), std::nullopt);  // scan data is no chat
  EXPECT_EQ(at_a[1], withoutLf(ack));
  EXPECT_EQ(AcceptChat(at_a[1]), "crane ack ok");
  EXPECT_EQ(AcceptChat(at_a[2]), "marker");

  EXPECT_EQ(b.Lines().size(), 1u);  // nothing of its own came back
  EXPECT_TRUE(other.Lines().empty());
}

}  // namespace
}  // namespace liblink
