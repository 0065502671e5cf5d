#include "corvex/manager_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Put = ManagerInbox::Put;

TEST(ManagerInbox, AReaderPutIntoAFullQueueIsParkedUntilThereIsRoomOrTheManagerHasQuit) {
  ManagerInbox inbox;
  int resumed = 0;
  auto resume = [&] { ++resumed; };
  for (size_t i = 0; i < ManagerInbox::kUnregisterSlots; ++i) {
    ASSERT_EQ(inbox.PutUnregister(nullptr, resume), Put::kTaken);
  }
  // Full: the reader waits (reads nothing more) until it is resumed.
  ASSERT_EQ(inbox.PutUnregister(nullptr, resume), Put::kParked);
  ASSERT_EQ(inbox.PutUnregister(nullptr, resume), Put::kParked);
  EXPECT_EQ(resumed, 0);
  ASSERT_TRUE(inbox.Take(0ms).has_value());  // one slot free: the first parked put goes in
  EXPECT_EQ(resumed, 1);
  // A drop notice never waits, however full the other queues are.
  EXPECT_TRUE(inbox.PutDropped(nullptr));

  inbox.Close();  // every parked reader goes on; the items are dropped
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(inbox.PutUnregister(nullptr, resume), Put::kRefused);
  EXPECT_FALSE(inbox.PutDropped(nullptr));
  EXPECT_FALSE(inbox.TryPutInfo());
  EXPECT_EQ(resumed, 2);
}

TEST(ManagerInbox, TheListenerWaitsForRoomAndReturnsOnceTheManagerHasQuit) {
  ManagerInbox inbox;
  for (size_t i = 0; i < ManagerInbox::kRegisterSlots; ++i) ASSERT_TRUE(inbox.PutRegister(nullptr));
  auto late = std::async(std::launch::async, [&] { return inbox.PutRegister(nullptr); });
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);  // full: the listener waits
  inbox.Close();
  ASSERT_EQ(late.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(late.get());
}

TEST(ManagerInbox, ShutdownGoesFirstAndConnectionsStillWaitingAreHandedBack) {
  ManagerInbox inbox;
  ASSERT_EQ(inbox.PutUnregister(nullptr, {}), Put::kTaken);
  ASSERT_TRUE(inbox.PutDropped(nullptr));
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
