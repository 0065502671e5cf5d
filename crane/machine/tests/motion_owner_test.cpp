// MotionOwner: which sequence holds the crane, the edits of the layout and
// plan, and the texts that name what refused a claim.
#include "crane/machine/motion_owner.h"

#include <gtest/gtest.h>

namespace crane {
namespace {

TEST(MotionOwnerTest, ClaimsAndEditsRefuseEachOtherWithTheHoldersName) {
  MotionOwner m;
  ASSERT_TRUE(m.Claim(MotionSequence::kLoad).ok());
  EXPECT_FALSE(m.Idle());
  auto scan = m.Claim(MotionSequence::kScan);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().Message(), "loading workflow is running");
  EXPECT_TRUE(MotionOwner::IsRefusal(scan));
  auto edit = m.BeginEdit();
  ASSERT_FALSE(edit.ok());
  EXPECT_EQ(edit.error().Message(), "loading workflow is running");
  m.Release(MotionSequence::kScan);  // not the holder: nothing
  EXPECT_EQ(m.Holder(), MotionSequence::kLoad);
  m.Release(MotionSequence::kLoad);
  EXPECT_TRUE(m.Idle());

  ASSERT_TRUE(m.Claim(MotionSequence::kScan).ok());
  EXPECT_EQ(m.Claim(MotionSequence::kLoad).error().Message(), "scan workflow is running");
  {
    auto during = m.BeginEdit();  // a plan may be made while a scan runs
    ASSERT_TRUE(during.ok());
  }
  m.Release(MotionSequence::kScan);
  {
    auto open = m.BeginEdit();
    ASSERT_TRUE(open.ok());
    EXPECT_FALSE(m.Idle());
    auto load = m.Claim(MotionSequence::kLoad);
    EXPECT_EQ(load.error().Message(), "cylinder placement or loading plan is being changed");
    EXPECT_TRUE(MotionOwner::IsRefusal(load));
  }
  EXPECT_TRUE(m.Idle());
  {
    MotionClaim failedStart(&m, MotionSequence::kLoad);
    ASSERT_TRUE(failedStart.status().ok());
  }
  EXPECT_TRUE(m.Idle());
  // A claim that found its own sequence holding the crane gives back nothing.
  ASSERT_TRUE(m.Claim(MotionSequence::kLoad).ok());
  {
    MotionClaim again(&m, MotionSequence::kLoad);
    ASSERT_TRUE(again.status().ok());
  }
  EXPECT_EQ(m.Holder(), MotionSequence::kLoad);
  m.Release(MotionSequence::kLoad);
  EXPECT_FALSE(MotionOwner::IsRefusal(common::Error("loading workflow already running")));
}

}  // namespace
}  // namespace crane
