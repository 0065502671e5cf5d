#include "libcommon/platform/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace common::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) (void)Close(fd);
  }
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// A connected pair on 127.0.0.1: the dialled end (blocking) and the accepted end.
void Pair(Fds& fds, int* client, int* server) {
  Result<Listener> l = ListenTcp("127.0.0.1", 0, 4);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  fds.Add(l->fd);
  DialResult d = ConnectTcp("127.0.0.1", std::to_string(l->port), 5s);
  ASSERT_TRUE(d.ok());
  *client = fds.Add(d.fd);
  ASSERT_FALSE(SetNonBlocking(*client, false).has_value());
  ASSERT_TRUE(Accept(l->fd, server).done());
  fds.Add(*server);
}

// A listener whose accept queue is full drops further connection requests:
// the dial must give up at its time-out, not hang on the kernel's retries.
TEST(TcpTest, DialGivesUpAtItsTimeOutOnAPortThatDoesNotAccept) {
  Fds fds;
  Result<Listener> l = ListenTcp("127.0.0.1", 0, 0);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  fds.Add(l->fd);
  const auto timeout = 200ms;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    const auto start = Clock::now();
    DialResult d = ConnectTcp("127.0.0.1", std::to_string(l->port), timeout);
    if (d.ok()) {
      fds.Add(d.fd);  // still room in the queue: keep it filled
      continue;
    }
    ASSERT_EQ(d.failure.step, DialFailure::Step::kTimeout) << NetErrorText(d.failure.error);
    EXPECT_GE(Clock::now() - start, timeout);
    timedOut = true;
  }
  EXPECT_TRUE(timedOut) << "every dial was accepted";
}

TEST(TcpTest, DialFailuresSayWhere) {
  Result<Listener> l = ListenTcp("127.0.0.1", 0, 1);
  ASSERT_TRUE(l.ok());
  const std::string port = std::to_string(l->port);
  (void)Close(l->fd);  // nobody listens there now
  DialResult refused = ConnectTcp("127.0.0.1", port, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure.step, DialFailure::Step::kConnect);
  EXPECT_EQ(NetErrorText(refused.failure.error), "connection refused");

  DialResult lookup = ConnectTcp("127.0.0.1", "not-a-port", 5s);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.failure.step, DialFailure::Step::kLookup);
  EXPECT_FALSE(lookup.failure.lookupText.empty());

  EXPECT_FALSE(ListenTcp("localhost", 0, 1).ok()) << "numeric addresses only";
}

// A send that does not wait reports how much the kernel took; what it
// reported is exactly what arrives.
TEST(TcpTest, SendsThatDoNotWaitCountWhatWentOut) {
  Fds fds;
  int client = -1, server = -1;
  ASSERT_NO_FATAL_FAILURE(Pair(fds, &client, &server));
  const std::string chunk(256 * 1024, 'x');
  size_t sent = 0;
  IoResult r;
  for (int i = 0; i < 1000; ++i) {
    r = Send(client, chunk, SendMode::kDontWait);
    if (!r.done()) break;
    ASSERT_LE(r.count, chunk.size());
    sent += r.count;
  }
  ASSERT_EQ(r.state, IoState::kWouldBlock) << "the peer reads nothing: the buffers must fill";
  ASSERT_GT(sent, 0u);
  ASSERT_FALSE(Shutdown(client, ShutdownHow::kWrite).has_value());
  size_t got = 0;
  char buf[65536];
  for (;;) {
    IoResult n = Receive(server, buf, sizeof buf);
    ASSERT_TRUE(n.done());
    if (n.count == 0) break;
    got += n.count;
  }
  EXPECT_EQ(got, sent);
}

// A receive time-out is a would-block (the caller's deadline decides), and
// a send to a reset peer is an error, never the signal that ends the process.
TEST(TcpTest, ReceiveTimeOutAndResetPeer) {
  Fds fds;
  int client = -1, server = -1;
  ASSERT_NO_FATAL_FAILURE(Pair(fds, &client, &server));
  ASSERT_FALSE(SetReceiveTimeout(client, 20ms).has_value());
  char buf[16];
  EXPECT_EQ(Receive(client, buf, sizeof buf).state, IoState::kWouldBlock);

  ASSERT_FALSE(SetResetOnClose(server).has_value());
  (void)Close(server);
  fds.fds.pop_back();
  // The reset reaches the client's socket a moment later: send until it has.
  IoResult r;
  const auto deadline = Clock::now() + 10s;
  while (r.done() && Clock::now() < deadline) r = SendAll(client, "ping");
  ASSERT_EQ(r.state, IoState::kFailed);
  const std::string text = NetErrorText(r.error);
  EXPECT_TRUE(text == "connection reset by peer" || text == "broken pipe") << text;
}

// The relay's listener: every interface, and the peer named as its log
// lines show it (an IPv4 peer of a dual-stack socket as plain IPv4).
TEST(TcpTest, ListenAllAcceptsOnLoopbackAndNamesThePeer) {
  Fds fds;
  ListenAllResult l = ListenTcpAll(0);
  ASSERT_TRUE(l.ok()) << NetErrorText(l.error);
  fds.Add(l.fd);
  ASSERT_GT(l.port, 0);
  struct Case {
    std::string host, peerPrefix;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1:"}};
  if (l.ipv6) cases.push_back({"::1", "[::1]:"});
  for (const Case& c : cases) {
    DialResult d = ConnectTcp(c.host, std::to_string(l.port), 5s);
    if (!d.ok() && c.host == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(d.ok()) << c.host;
    fds.Add(d.fd);
    int server = -1;
    std::string peer;
    ASSERT_TRUE(AcceptFrom(l.fd, &server, &peer).done()) << c.host;
    fds.Add(server);
    EXPECT_EQ(peer.rfind(c.peerPrefix, 0), 0u) << peer;
    EXPECT_GT(std::stoi(peer.substr(c.peerPrefix.size())), 0) << peer;
    EXPECT_EQ(IsIpv6Socket(server), l.ipv6);
  }
  EXPECT_FALSE(IsIpv6Socket(-1));
}

}  // namespace
}  // namespace common::platform
