/*
 * Runs real links against a local test hub or an address that never completes a connect, and
 * checks registration, queueing, delivery, reconnecting and stopping. Link::Start blocks, so
 * RunningLink gives it a thread, gathers the received lines under a lock, and stops and joins on
 * destruction. The tests synchronise mainly on log texts and on lines seen by the hub. Each
 * declares its LogCapture before the link, so that the capture outlives the loop's last messages.
 */
#include "liblink/link_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/testing/test_support.h"
#include "libcommon/testing/wait_until.h"
#include "liblink/hub_envelope.h"
#include "liblink/tests/test_hub.h"

namespace liblink {
namespace {

using namespace std::chrono_literals;
using testing::Blackhole;
using testing::LogCapture;
using testing::TestHub;

using common::testing::WaitUntil;

// The short pause replaces the default of three seconds, which would otherwise precede every
// connection attempt.
LinkOptions fastOptions() {
  LinkOptions o;
  o.pause = 20ms;
  o.dial_timeout = 2s;
  return o;
}

// A Link running its loop on a thread of its own; stopped and joined on
// destruction, so no test leaves it running.
class RunningLink {
 public:
  RunningLink(const std::string& addr, LinkOptions opts = fastOptions(),
              uint32_t relay_id = kDefaultRelayId, uint32_t mask = kDefaultReceiveMask)
      : link_(opts) {
    // Starting in the constructor body matters: by then mu_ and lines_ exist, and the new thread
    // uses them.
    Start(addr, relay_id, mask);
  }
  // Leaves the loop unstarted, so a test can call Send or Stop on the link first.
  explicit RunningLink(LinkOptions opts) : link_(opts) {}
  ~RunningLink() {
    // Stop has to come before the join, as the loop returns only once it takes a stop request.
    link_.Stop();
    if (loop_.joinable()) loop_.join();
  }

  void Start(const std::string& addr, uint32_t relay_id = kDefaultRelayId,
             uint32_t mask = kDefaultReceiveMask) {
    // The address is captured by value because the thread can outlive the caller's string.
    loop_ = std::thread([=, this] {
      link_.Start(addr, relay_id, mask, [this](const std::string& line) {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(line);
      });
      // Set only after Link::Start has come back, so tests can wait for the return without
      // joining.
      returned_ = true;
    });
  }
  Link& link() { return link_; }
  bool returned() const { return returned_; }
  // Returns a copy made under the lock, since the reader thread may be appending meanwhile.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  Link link_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LinkClientTest, RegistersThenSendsLinesQueuedWhileDownInOrder) {
  LogCapture log;
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  LinkOptions opts = fastOptions();
  opts.pause = 300ms;
  RunningLink rl(opts);
  for (int i = 0; i < 33; i++) rl.link().Send("line " + std::to_string(i) + "\n");
  EXPECT_EQ(log.Count("Server write chan is FULL"), 1u);

  rl.Start(hub.addr());
  EXPECT_FALSE(rl.link().IsConnected());  // the first attempt waits for the pause
  // 33 lines are the registration line and the 32 queued ones, hence the i + 1 below.
  auto lines = hub.WaitForLines(0, 33, 5s);
  ASSERT_TRUE(lines);
  EXPECT_EQ(hub.Received(0).substr(0, 27), "00000000 0001e240 00000600\n");
  for (int i = 0; i < 32; i++) EXPECT_EQ((*lines)[i + 1], "line " + std::to_string(i));
  EXPECT_TRUE(rl.link().IsConnected());

  rl.link().Send("later\n");
  lines = hub.WaitForLines(0, 34, 5s);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->back(), "later");
  EXPECT_TRUE(log.WaitFor("resolved 127.0.0.1=127.0.0.1", 0ms));
  EXPECT_TRUE(log.WaitFor("Connecting " + hub.addr(), 0ms));
  EXPECT_TRUE(log.WaitFor("server connected", 0ms));
}

TEST(LinkClientTest, DeliversEachLineWithoutLfAndDropsOverlongOnes) {
  LogCapture log;
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  LinkOptions opts = fastOptions();
  // The cap lies between the two long lines: 5000 bytes pass although they need more than one
  // 4096-byte read, and 10000 bytes are dropped.
  opts.max_line = 6000;
  RunningLink rl(hub.addr(), opts);
  ASSERT_TRUE(hub.WaitForLines(0, 1, 5s));
  const std::string longer_than_buffer(5000, 'y');
  // The "d" without an LF is held and joined with the "ef" of the next send to make "def".
  ASSERT_TRUE(hub.SendTo(0, "abc\r\nd"));
  ASSERT_TRUE(hub.SendTo(
      0, "ef\n" + std::string(10000, 'x') + "\n\n" + longer_than_buffer + "\nghi\npartial"));
  ASSERT_TRUE(WaitUntil([&] { return rl.Lines().size() >= 5; }));
  hub.Close();  // the unfinished "partial" goes with the connection
  ASSERT_TRUE(log.WaitFor("server disconnected", 5s));
  EXPECT_EQ(rl.Lines(), (std::vector<std::string>{"abc\r", "def", "", longer_than_buffer, "ghi"}));
  EXPECT_EQ(log.Count("ERROR received line is longer than 6000 bytes, dropped."), 1u);
}

TEST(LinkClientTest, ReconnectsAfterTheHubRestarts) {
  LogCapture log;
  auto hub = std::make_unique<TestHub>();
  ASSERT_TRUE(hub->ok());
  const int port = hub->port();
  const std::string addr = hub->addr();
  RunningLink rl(addr);
  ASSERT_TRUE(hub->WaitForLines(0, 1, 5s));
  ASSERT_TRUE(WaitUntil([&] { return rl.link().IsConnected(); }));

  hub.reset();  // the hub goes away
  ASSERT_TRUE(WaitUntil([&] { return !rl.link().IsConnected(); }));
  EXPECT_TRUE(log.WaitFor("server read stopped.", 5s));
  EXPECT_TRUE(log.WaitFor("server write stopped.", 5s));
  EXPECT_TRUE(log.WaitFor("server disconnected", 5s));
  // With no listener on the port the dial fails, which shows that the loop has gone on to another
  // attempt.
  EXPECT_TRUE(log.WaitFor("---------------ERR connect to " + addr, 5s));
  rl.link().Send("while down\n");

  // The new hub must take the same port, because the link keeps dialing the address it was started
  // with.
  hub = std::make_unique<TestHub>(port);
  ASSERT_TRUE(hub->ok());
  auto lines = hub->WaitForLines(0, 2, 5s);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0], "00000000 0001e240 00000600");
  EXPECT_EQ((*lines)[1], "while down");
  EXPECT_TRUE(rl.link().IsConnected());
}

TEST(LinkClientTest, LineSentAsTheSessionEndsGoesOutOnTheNextConnection) {
  LogCapture log;
  auto hub = std::make_unique<TestHub>();
  ASSERT_TRUE(hub->ok());
  const int port = hub->port();
  LinkOptions opts = fastOptions();
  opts.pause = 200ms;
  RunningLink rl(hub->addr(), opts);
  ASSERT_TRUE(hub->WaitForLines(0, 1, 5s));

  hub.reset();
  ASSERT_TRUE(log.WaitFor("server read stopped.", 5s));
  // The session is over but its writer may not have noticed yet: the line
  // must wait in the queue, not go down with the old connection.
  rl.link().Send("after the end\n");
  ASSERT_TRUE(log.WaitFor("server disconnected", 5s));

  hub = std::make_unique<TestHub>(port);
  ASSERT_TRUE(hub->ok());
  auto lines = hub->WaitForLines(0, 2, 5s);
  ASSERT_TRUE(lines);
  // The line comes right after the registration, whether the old writer took it and carried it
  // over or it was still in the queue.
  EXPECT_EQ((*lines)[1], "after the end");
}

TEST(LinkClientTest, StopWhileConnectedResetsTheConnectionAndReturns) {
  LogCapture log;
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  // An id and a mask other than the defaults show that both reach the registration line, as
  // 00000007 and 00000400.
  RunningLink rl(hub.addr(), fastOptions(), 7, 0x400);
  auto lines = hub.WaitForLines(0, 1, 5s);
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[0], "00000000 00000007 00000400");

  rl.link().Stop();
  EXPECT_TRUE(WaitUntil([&] { return rl.returned(); }));
  EXPECT_TRUE(hub.WaitForClientClosed(0, 5s));
  EXPECT_FALSE(rl.link().IsConnected());
  for (const char* text : {"force stopping server connect.", "server write stopped.",
                           "server read stopped.", "server disconnected"}) {
    EXPECT_EQ(log.Count(text), 1u) << text;
  }
  // 200 ms is ten times the pause between attempts, so a loop still running would have connected
  // again by then.
  EXPECT_FALSE(hub.WaitForClients(2, 200ms));  // no reconnect after Stop
}

TEST(LinkClientTest, StopFreesAWriterBlockedByAHubThatStoppedReading) {
  LogCapture log;
  TestHub hub;
  ASSERT_TRUE(hub.ok());
  RunningLink rl(hub.addr());
  ASSERT_TRUE(hub.WaitForLines(0, 1, 5s));
  hub.PauseReading(true);
  const std::string big(1 << 20, 'x');
  // The queue holds 32 lines and the writer one more, so 40 leave some margin for what the socket
  // buffers swallow before the writer blocks.
  for (int i = 0; i < 40; i++) rl.link().Send("00000464 " + big + "\n");  // never blocks
  EXPECT_GE(log.Count("Server write chan is FULL"), 1u);
  // The writer sits in its send (sendto: 44) on the full socket.
  ASSERT_TRUE(WaitUntil([] {
    // Linux shows the number of the system call a thread is blocked in as the first field of its
    // syscall file. If the directory cannot be opened, ec takes the error, the loop has no entries
    // and the wait simply tries again.
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream f(t.path() / "syscall");
      std::string nr;
      if (f >> nr && nr == "44") return true;
    }
    return false;
  }));

  rl.link().Stop();
  EXPECT_TRUE(WaitUntil([&] { return rl.returned(); }, 5s));
  // Stop shuts the socket down, which makes the blocked send fail, and the writer logs that error
  // once before it ends.
  EXPECT_EQ(log.Count("ERROR: write: "), 1u);  // the blocked send failed
  EXPECT_EQ(log.Count("server write stopped."), 1u);
  EXPECT_EQ(log.Count("server disconnected"), 1u);
}

TEST(LinkClientTest, StopDuringADialReturnsAtOnce) {
  LogCapture log;
  Blackhole hole;
  if (!hole.ok()) GTEST_SKIP() << "could not fill a loopback accept queue";
  LinkOptions opts = fastOptions();
  // With a time-out this long, a quick return can only come from Stop.
  opts.dial_timeout = 60s;
  RunningLink rl(hole.addr(), opts);
  ASSERT_TRUE(log.WaitFor("Connecting " + hole.addr(), 5s));
  // "Connecting" is logged just before the dial begins, so this gives the connect time to get
  // under way.
  std::this_thread::sleep_for(50ms);

  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rl.link().IsConnected());  // answers while the dial hangs
  rl.link().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_TRUE(WaitUntil([&] { return rl.returned(); }, 2s));
  EXPECT_EQ(log.Count("server connected"), 0u);
}

TEST(LinkClientTest, DialTimesOutAndRetries) {
  LogCapture log;
  Blackhole hole;
  if (!hole.ok()) GTEST_SKIP() << "could not fill a loopback accept queue";
  LinkOptions opts = fastOptions();
  // A round takes about 120 ms, 20 of pause and 100 of dialing, so two failures fit easily into
  // the five seconds.
  opts.dial_timeout = 100ms;
  RunningLink rl(hole.addr(), opts);
  EXPECT_TRUE(log.WaitFor("---------------ERR connect to " + hole.addr(), 5s, 2));
  EXPECT_GE(log.Count("Connecting " + hole.addr()), 2u);
  EXPECT_FALSE(rl.link().IsConnected());
}

TEST(LinkClientTest, StopBeforeStartEndsTheLoopAtItsFirstTurn) {
  LogCapture log;
  RunningLink rl(fastOptions());
  // The request stays in the stop queue until Start looks there, which it does before its first
  // pause or lookup.
  rl.link().Stop();
  rl.Start("127.0.0.1:" + std::to_string(common::testing::FreeTcpPort()));
  EXPECT_TRUE(WaitUntil([&] { return rl.returned(); }, 2s));
  EXPECT_EQ(log.Count("Connecting"), 0u);
}

// The host part resolves in both cases and the dial then fails on the port: one address has no
// colon, the other a number above 65535. Neither ends the loop, so each failure is logged again.
TEST(LinkClientTest, BadAddressesAreLoggedAndRetried) {
  LogCapture log;
  RunningLink no_port("127.0.0.1");
  RunningLink bad_port("127.0.0.1:99999");
  EXPECT_TRUE(log.WaitFor("---------------ERR connect to 127.0.0.1:99999", 5s, 2));
  // An exact count is needed because this message is also the beginning of the one logged for the
  // address with the port.
  EXPECT_TRUE(
      WaitUntil([&] { return log.CountExact("---------------ERR connect to 127.0.0.1") >= 2; }));
}

}  // namespace
}  // namespace liblink
