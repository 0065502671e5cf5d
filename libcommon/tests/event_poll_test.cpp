#include "libcommon/platform/event_poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libcommon/platform/tcp.h"

namespace common::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair on 127.0.0.1, closed at the end of the test.
struct SocketPair {
  int listener = -1;
  int client = -1;
  int server = -1;
  SocketPair() {
    Result<Listener> l = ListenTcp("127.0.0.1", 0, 4);
    if (!l.ok()) return;
    listener = l->fd;
    DialResult d = ConnectTcp("127.0.0.1", std::to_string(l->port), 5s);
    client = d.fd;
    if (!Accept(listener, &server).done()) server = -1;
  }
  ~SocketPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) (void)Close(fd);
    }
  }
};

// The gate's stop: a wake from another thread must end a wait that has
// a long deadline, and be reset by it, so the next wait runs to its deadline.
TEST(EventPollTest, WakeFromAnotherThreadEndsAWaitAndIsResetByIt) {
  Result<EventPoll> ep = EventPoll::Open();
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  ReadyFd ready[4];
  std::thread waker([&] { ASSERT_FALSE(ep->Wake().has_value()); });
  PollWait w;
  do {
    w = ep->Wait(ready, 60s);
  } while (w.state == IoState::kInterrupted);
  waker.join();
  ASSERT_TRUE(w.done());
  EXPECT_TRUE(w.woken);
  EXPECT_EQ(w.ready, 0u);

  // A wake rung before the wait ends it at once, however often it was rung.
  ASSERT_FALSE(ep->Wake().has_value());
  ASSERT_FALSE(ep->Wake().has_value());
  w = ep->Wait(ready, 10s);
  EXPECT_TRUE(w.woken);

  const auto start = Clock::now();
  w = ep->Wait(ready, 30ms);
  EXPECT_TRUE(w.done());
  EXPECT_FALSE(w.woken) << "the wake-up was reset by the wait that reported it";
  EXPECT_EQ(w.ready, 0u);
  EXPECT_GE(Clock::now() - start, 30ms) << "the deadline ended the wait";
}

// Readiness follows the set: data and the peer's close are reported for a
// descriptor in it, nothing once it is removed.
TEST(EventPollTest, ReportsTheDescriptorsOfTheSetOnly) {
  SocketPair p;
  ASSERT_GE(p.server, 0);
  Result<EventPoll> ep = EventPoll::Open();
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  ASSERT_FALSE(ep->Add(p.server, Interest::kRead).has_value());
  EXPECT_TRUE(ep->Add(p.server, Interest::kRead).has_value()) << "already in the set";

  ReadyFd ready[4];
  PollWait w = ep->Wait(ready, 0ms);
  EXPECT_EQ(w.ready, 0u) << "nothing sent yet";

  ASSERT_TRUE(SendAll(p.client, "x").done());
  w = ep->Wait(ready, 10s);
  ASSERT_EQ(w.ready, 1u);
  EXPECT_EQ(ready[0].fd, p.server);
  EXPECT_TRUE(ready[0].readable);
  EXPECT_FALSE(ready[0].hangup);

  ASSERT_FALSE(Shutdown(p.client, ShutdownHow::kWrite).has_value());
  // Level-triggered: the unread byte stays reported, now with the close.
  w = ep->Wait(ready, 10s);
  ASSERT_EQ(w.ready, 1u);
  EXPECT_TRUE(ready[0].hangup);

  ASSERT_FALSE(ep->Modify(p.server, Interest::kWrite).has_value());
  w = ep->Wait(ready, 10s);
  ASSERT_EQ(w.ready, 1u);
  EXPECT_TRUE(ready[0].writable);

  ASSERT_FALSE(ep->Remove(p.server).has_value());
  w = ep->Wait(ready, 0ms);
  EXPECT_EQ(w.ready, 0u);
  EXPECT_TRUE(ep->Remove(p.server).has_value()) << "not in the set";
}

}  // namespace
}  // namespace common::platform
