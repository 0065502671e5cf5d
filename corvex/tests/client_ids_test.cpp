#include "corvex/client_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvex {
namespace {

TEST(ClientIds, ADrawnIdHeldByALiveClientIsDrawnAgain) {
  std::vector<uint32_t> draws = {5, 5, 5, 9, 5};
  size_t next = 0;
  ClientIds ids([&] { return draws[next++]; });
  EXPECT_EQ(ids.Acquire(), 5u);
  EXPECT_EQ(ids.Acquire(), 9u);  // the two 5s in between are taken
  ids.Release(5);
  EXPECT_EQ(ids.Acquire(), 5u);
}

}  // namespace
}  // namespace corvex
