#include "corvex/manager_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace corvex {
namespace {

using namespace std::chrono_literals;

TEST(ManagerInbox, AWaitingPutReturnsOnceTheManagerHasQuit) {
  ManagerInbox inbox;
  for (size_t i = 0; i < ManagerInbox::kBroadcastSlots; ++i) ASSERT_TRUE(inbox.PutBroadcast({}));
  auto late = std::async(std::launch::async, [&] { return inbox.PutBroadcast({}); });
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);  // full: the reader waits
  inbox.Close();
  ASSERT_EQ(late.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(inbox.PutUnregister(nullptr));
  EXPECT_FALSE(inbox.TryPutInfo());
}

TEST(ManagerInbox, ShutdownGoesFirstAndConnectionsStillWaitingAreHandedBack) {
  ManagerInbox inbox;
  ASSERT_TRUE(inbox.PutBroadcast({}));
  ASSERT_TRUE(inbox.PutRegister(nullptr));
  ASSERT_TRUE(inbox.TryPutInfo());
  EXPECT_FALSE(inbox.TryPutInfo());  // one slot
  ASSERT_TRUE(inbox.TryPutQuit());
  auto ev = inbox.Take(0ms);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->kind, ManagerInbox::Kind::kQuit);
  EXPECT_EQ(inbox.Close().size(), 1u);
}

}  // namespace
}  // namespace corvex
