// Process model: axis positioning tick by tick, the overtravel window and its
// faults, and the grab, final-grab and transform sequences with fixed dt.
#include "plc/process_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace plc {
namespace {

constexpr double kDt = 0.01;
constexpr double kFastDt = 0.1;

class ModelTest : public ::testing::Test {
 protected:
  // Frequency and destination must be set before the coil: setLocate derives the speed limit and
  // checks the target right away. The default of 500 gives 20000 units/s.
  void Move(SimAxis& axis, int32_t dest, int16_t req_freq = 500) {
    axis.ReqFreq = req_freq;
    axis.Dest = dest;
    axis.setLocate(true);
  }
  // Messages pile up across ticks, so a test can compare the complete list at the end.
  void Tick(double dt = kDt) { state.tick(dt, messages); }
  // Ticks until `done` holds; the number of ticks, or -1 after `limit`.
  template <typename Pred>
  int TickUntil(Pred done, double dt = kDt, int limit = 100000) {
    // The condition is tested after each tick, so one that already holds returns 1, not 0. Callers
    // assert a result above 0 to catch the -1 of a run that never gets there.
    for (int k = 1; k <= limit; ++k) {
      Tick(dt);
      if (done()) return k;
    }
    return -1;
  }

  PlcState state = newPlcState();
  std::vector<std::string> messages;
};

// The speed is 40 times the magnitude, held between 1000 and 32767: 26 gives 1040, -100 gives
// 4000, and 820 would give 32800 and is cut. -32768 has no positive int16 counterpart, so the
// magnitude needs a wider type.
TEST(SpeedFromReqFreqTest, ClampsToTheAxisSpeedRange) {
  const struct {
    int16_t freq;
    int32_t speed;
  } cases[] = {{0, 1000},    {1, 1000},    {25, 1000},   {26, 1040},     {500, 20000},
               {-100, 4000}, {819, 32760}, {820, 32767}, {32767, 32767}, {-32768, 32767}};
  for (const auto& c : cases) EXPECT_EQ(speedFromReqFreq(c.freq), c.speed) << c.freq;
}

TEST_F(ModelTest, StartValuesMatchTheMachine) {
  EXPECT_EQ(state.X.Min, -100000);
  EXPECT_EQ(state.Y.Max, 100000);
  EXPECT_EQ(state.Z.Max, 50000);
  EXPECT_EQ(state.Z.Tolerance, 80);
  EXPECT_EQ(state.X.Tolerance, 100);
  EXPECT_EQ(state.X.ReqFreq, 25);
  EXPECT_TRUE(state.X.InPosition);
  // Positions are in tenths of a millimetre: 80000 is the 8000.0 mm shown in the grab messages.
  EXPECT_EQ(state.PickupX, 80000);
}

TEST_F(ModelTest, XMoveFollowsTheTrapezoidAndLandsExactlyOnTarget) {
  Move(state.X, 80000);
  EXPECT_EQ(state.X.SpeedLimit, 20000);
  EXPECT_TRUE(state.X.Moving);
  EXPECT_FALSE(state.X.InPosition);

  // Accelerating at 10000 units/s²: +100 units/s per 10 ms tick.
  for (int k = 1; k <= 200; ++k) {
    // Velocity is raised before the position moves. Tick k therefore adds 100 * k * 0.01 = k
    // units, and the sum is k(k + 1) / 2, or 20100 after 200 ticks.
    Tick();
    ASSERT_NEAR(state.X.Velocity, 100.0 * k, 1e-6) << k;
    ASSERT_NEAR(state.X.Position, k * (k + 1) / 2.0, 1e-6) << k;
  }
  EXPECT_EQ(state.X.VelocityReg, 20000);
  // Cruise until the braking distance (20000 units) is reached.
  for (int k = 201; k <= 400; ++k) {
    Tick();
    ASSERT_DOUBLE_EQ(state.X.Velocity, 20000) << k;
  }
  // Cruising adds 200 units per tick: 20100 + 200 * 200 = 60100. That leaves 19900, less than the
  // braking distance of 20000² / (2 * 10000) = 20000, so the next tick brakes.
  EXPECT_NEAR(state.X.Position, 60100, 1e-6);
  // Braking on the square-root curve.
  Tick();
  EXPECT_NEAR(state.X.Velocity, std::sqrt(2.0 * 10000 * 19900), 1e-6);
  double last = state.X.Velocity;
  int k = 401;
  // The axis drops Locate itself on arrival, which ends the loop. Until then the speed must not
  // rise again and the target must not be passed.
  while (state.X.Locate) {
    Tick();
    ++k;
    ASSERT_LE(state.X.Velocity, last);
    ASSERT_LE(state.X.Position, 80000);
    last = state.X.Velocity;
  }
  // Arrival within 100 units snaps onto the target and drops the coil.
  EXPECT_EQ(k, 582);
  EXPECT_EQ(state.X.Position, 80000);
  EXPECT_EQ(state.X.PositionReg, 80000);
  EXPECT_EQ(state.X.VelocityReg, 0);
  EXPECT_FALSE(state.X.Moving);
  EXPECT_TRUE(state.X.InPosition);
}

TEST_F(ModelTest, ArrivalWindowIsTenMillimetresAndEightForZ) {
  const struct {
    SimAxis* axis;
    double gap;
    bool arrives;
  } cases[] = {
      {&state.X, 100, true}, {&state.X, 101, false}, {&state.Z, 80, true}, {&state.Z, 81, false}};
  for (const auto& c : cases) {
    SimAxis& a = *c.axis;
    // Name is the only argument that differs between X and Z, so the arrival window of 100 or 80
    // follows from it.
    a = newSimAxis(a.Name, 0, -50000, 50000);
    a.Position = 1000 - c.gap;
    Move(a, 1000, 0);
    // Only one tick runs, so the result depends on the starting gap and not on a longer approach.
    a.updateMotion(kDt);
    EXPECT_EQ(a.InPosition, c.arrives) << a.Name << " gap " << c.gap;
  }
}

TEST_F(ModelTest, LocateTargetOutsideTheWindowFaultsAtOnce) {
  Move(state.X, 100000 + 10000);  // the window edge itself is accepted
  EXPECT_TRUE(state.X.Moving);
  EXPECT_FALSE(state.X.Fault);

  state = newPlcState();
  // The window reaches 10000 units beyond each limit, and one unit more is refused as soon as the
  // coil is set.
  Move(state.X, 100000 + 10001);
  EXPECT_TRUE(state.X.Fault);
  EXPECT_EQ(state.X.FaultReason, kTargetOutsideWindow);
  EXPECT_FALSE(state.X.Locate);
  EXPECT_FALSE(state.X.Moving);
  EXPECT_TRUE(state.X.InPosition);  // keeps its value
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_EQ(state.X.Position, 0);

  Move(state.Y, -100000 - 10001);
  EXPECT_EQ(state.Y.FaultReason, kTargetOutsideWindow);
  // Code 3 is not cleared by a new locate: the axis stays braked.
  Move(state.Y, 1000);
  EXPECT_TRUE(state.Y.Fault);
  // The locate to 1000 is valid, yet the axis must not move while the fault stands.
  Tick();
  EXPECT_EQ(state.Y.Position, 0);
  state.Y.Fault = false;  // what the fault coil does
  state.Y.FaultReason = kNoFault;
  Tick();
  // No new locate was given: the one made during the fault took effect once the fault was cleared.
  EXPECT_GT(state.Y.Position, 0);
}

TEST_F(ModelTest, WindowNearTheInt32RangeDoesNotWrap) {
  state.X.Max = INT32_MAX;
  state.X.Min = INT32_MIN;
  // Adding the 10000 margin to INT32_MAX in 32 bits would wrap to -2147473649 and make this target
  // look far outside, so the window needs wider arithmetic.
  Move(state.X, INT32_MAX);
  EXPECT_FALSE(state.X.Fault);
  EXPECT_TRUE(state.X.Moving);
  Move(state.X, INT32_MIN);
  EXPECT_FALSE(state.X.Fault);
}

TEST_F(ModelTest, OvertravelStopsAtTheWindowEdgeAndFaults) {
  for (int sign : {1, -1}) {
    state = newPlcState();
    SimAxis& x = state.X;
    Move(x, sign * 100000);
    // Limits pulled in while the axis drives: the window edge is now 1 m out.
    x.Max = 0;
    x.Min = 0;
    // With both limits at 0 the window edge is the margin alone, 10000 units on either side.
    const double edge = sign * 10000.0;
    ASSERT_GT(TickUntil([&] { return x.Fault; }), 0) << sign;
    // The position is compared exactly because the axis is set onto the edge, not left wherever
    // the tick carried it.
    EXPECT_EQ(x.Position, edge);
    EXPECT_EQ(x.FaultReason, sign > 0 ? kUpperOvertravel : kLowerOvertravel);
    EXPECT_FALSE(x.Locate);
    EXPECT_EQ(x.Velocity, 0);

    // The fault coil alone does not free it: the target still lies beyond.
    x.Fault = false;
    x.FaultReason = kNoFault;
    // Dest still holds the far target, so the next tick raises the fault again.
    Tick();
    EXPECT_TRUE(x.Fault);

    // Widening the limits does not clear it either; a locate inside does.
    x.Max = 100000;
    x.Min = -100000;
    Tick();
    EXPECT_TRUE(x.Fault);
    // Overtravel is cleared by a locate to a target inside the window, unlike the fault for a
    // refused target, which outlasts a new locate.
    Move(x, sign * 5000);
    EXPECT_FALSE(x.Fault);
    EXPECT_EQ(x.FaultReason, kNoFault);
    ASSERT_GT(TickUntil([&] { return !x.Locate; }), 0);
    EXPECT_EQ(x.Position, sign * 5000.0);
    EXPECT_TRUE(x.InPosition);
  }
}

TEST_F(ModelTest, StandingAtTheSoftLimitIsNoFault) {
  state.X.Max = 1000;
  // The target equals Max, so AtMax is reported, but the window ends only at 11000.
  Move(state.X, 1000, 0);
  ASSERT_GT(TickUntil([&] { return !state.X.Locate; }), 0);
  EXPECT_TRUE(state.X.AtMax);
  EXPECT_FALSE(state.X.AtMin);
  EXPECT_FALSE(state.X.Fault);
}

TEST_F(ModelTest, LocateOffAtCruiseBrakesToAStandstill) {
  Move(state.X, 80000);
  // 200 ticks of acceleration and 50 of cruising, so the axis is at full speed and far from its
  // target.
  for (int k = 0; k < 250; ++k) Tick();
  ASSERT_EQ(state.X.Velocity, 20000);
  // Moving drops at once, although the axis still needs its braking ramp to stop.
  state.X.setLocate(false);
  EXPECT_FALSE(state.X.Moving);
  Tick();
  EXPECT_NEAR(state.X.Velocity, 19900, 1e-6);
  // Braking takes 100 units/s per tick: the tick above left 19900, so 199 more reach zero.
  EXPECT_EQ(TickUntil([&] { return state.X.Velocity == 0; }), 199);
  const double stop = state.X.Position;
  Tick();
  EXPECT_EQ(state.X.Position, stop);
  EXPECT_FALSE(state.X.InPosition);
  EXPECT_LT(stop, 80000);
}

TEST_F(ModelTest, DwellTimersEndOnTheTickThatLeavesZeroOrLess) {
  const struct {
    double dt;
    int release, grip, transform;
  } cases[] = {{kDt, 30, 50, 120}, {kFastDt, 3, 6, 13}};
  for (const auto& c : cases) {
    state = newPlcState();
    state.GrabReg = 1;
    state.GrabCountReg = 0;
    // The starting call only loads the timer; the countdown begins with the next call, so this one
    // is not counted. Calling stepSequences directly leaves out axis motion.
    state.stepSequences(c.dt, messages);  // starts the final grab
    ASSERT_EQ(state.GrabStep, 7);
    int k = 0;
    while (state.GrabStep == 7) state.stepSequences(c.dt, messages), ++k;
    EXPECT_EQ(k, c.release) << c.dt;

    state = newPlcState();
    state.GrabReg = 1;
    // Step and timer are set by hand to reach the gripping dwell without driving the axes there.
    state.GrabStep = 5;
    state.GrabTimer = 0.5;
    k = 0;
    while (state.GrabStep == 5) state.stepSequences(c.dt, messages), ++k;
    EXPECT_EQ(k, c.grip) << c.dt;

    state.TransformReg = 1;
    state.stepSequences(c.dt, messages);
    ASSERT_TRUE(state.Transforming);
    k = 0;
    while (state.TransformReg == 1) state.stepSequences(c.dt, messages), ++k;
    EXPECT_EQ(k, c.transform) << c.dt;
    EXPECT_FALSE(state.Transforming);
  }
}

TEST_F(ModelTest, GrabRunsSixStepsAndClearsItsRegister) {
  // The count is read when the grab starts, so it has to be in place before the register is set to
  // 1.
  state.GrabCountReg = 2;
  state.GrabReg = 1;
  ASSERT_GT(TickUntil([&] { return state.GrabReg == 0; }, kFastDt), 0);
  const std::vector<std::string> want = {
      "[PLC Simulator] Grab command started: BagCount = 2. Step 1/6: Releasing jaws (释放爪子)...",
      "[PLC Simulator] Step 2/6: Lifting Z axis to maximum height (5000.0 mm)...",
      "[PLC Simulator] Step 3/6: Moving to pickup position (X: 8000.0, Y: 0.0 mm)...",
      "[PLC Simulator] Step 4/6: Lowering Z axis to pickup height (1000.0 mm)...",
      "[PLC Simulator] Step 5/6: Gripping 2 bags with jaws (合拢爪子)...",
      "[PLC Simulator] Step 6/6: Lifting Z axis with grabbed bags to top (5000.0 mm)...",
      "[PLC Simulator] Grab action completed! BagCount = 2, Reg 1225 reset to 0.",
  };
  // Comparing the whole list checks the order and also that no line is printed twice while a step
  // waits.
  EXPECT_EQ(messages, want);
  EXPECT_EQ(state.X.PositionReg, 80000);
  EXPECT_EQ(state.Y.PositionReg, 0);
  EXPECT_EQ(state.Z.PositionReg, 50000);
  // The sequence sets its own frequency, as the start value is 25.
  EXPECT_EQ(state.X.ReqFreq, 500);
  EXPECT_TRUE(state.JawsClosed);
  EXPECT_EQ(state.GrabStep, 0);
}

TEST_F(ModelTest, FinalGrabOnlyReleasesAndLifts) {
  // Zero and negative counts both select the short sequence, and both are printed as Grab(0).
  for (int16_t count : {0, -1}) {
    state = newPlcState();
    messages.clear();
    // Closed jaws at the start make the release visible in the check below.
    state.JawsClosed = true;
    state.GrabCountReg = count;
    state.GrabReg = 1;
    ASSERT_GT(TickUntil([&] { return state.GrabReg == 0; }, kFastDt), 0);
    const std::vector<std::string> want = {
        "[PLC Simulator] Final Grab(0) started. Step 1/2: Releasing jaws (释放爪子)...",
        "[PLC Simulator] [Final Grab(0)] Step 2/2: Lifting Z axis to maximum height (5000.0 "
        "mm)...",
        "[PLC Simulator] [Final Grab(0)] Completed! Jaws released, Z at top (5000.0 mm), Reg "
        "1225 reset to 0.",
    };
    EXPECT_EQ(messages, want) << count;
    EXPECT_FALSE(state.JawsClosed);
    // X has not left its start position, so no trip to the pickup point took place.
    EXPECT_EQ(state.X.PositionReg, 0);
  }
}

TEST_F(ModelTest, GrabRegisterOtherThanOneCancelsSilently) {
  // Only the value 1 starts a grab; 2 leaves the step at 0 and prints nothing.
  state.GrabReg = 2;
  for (int k = 0; k < 20; ++k) Tick(kFastDt);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(state.GrabStep, 0);

  state.GrabCountReg = 1;
  state.GrabReg = 1;
  ASSERT_GT(TickUntil([&] { return state.GrabStep == 3; }, kFastDt), 0);
  const size_t lines = messages.size();
  // Clearing the register cancels on the next tick. Step and timer are reset, but the axis
  // commands already given stay in force.
  state.GrabReg = 0;
  Tick(kFastDt);
  EXPECT_EQ(state.GrabStep, 0);
  EXPECT_EQ(state.GrabTimer, 0);
  EXPECT_EQ(messages.size(), lines);
  EXPECT_TRUE(state.X.Moving);  // keeps driving to its target
}

TEST_F(ModelTest, TransformCancelAndRestart) {
  state.TransformReg = 1;
  for (int k = 0; k < 5; ++k) Tick();
  state.TransformReg = 0;
  Tick();
  EXPECT_FALSE(state.Transforming);
  EXPECT_EQ(state.TransformTimer, 0);
  // Only the start line exists, so cancelling prints nothing.
  ASSERT_EQ(messages.size(), 1u);

  state.TransformReg = 1;
  Tick();
  // A restart loads the full 1.2 s and does not resume the cancelled rest. The starting tick takes
  // nothing off, so 120 more ticks of 0.01 s follow.
  EXPECT_DOUBLE_EQ(state.TransformTimer, 1.2);
  EXPECT_EQ(TickUntil([&] { return state.TransformReg == 0; }), 120);
  EXPECT_EQ(messages.back(), "[PLC Simulator] Spreader transform finished! Reg 1227 cleared to 0.");
}

TEST_F(ModelTest, GrabLineComesBeforeTransformLineInTheSameTick) {
  state.GrabReg = 1;
  state.GrabStep = 8;  // Z already stands in position
  state.TransformReg = 1;
  state.Transforming = true;
  // The rest of 0.005 s is shorter than one step of 0.01 s, so the transform ends in the same call
  // as the grab.
  state.TransformTimer = 0.005;
  state.stepSequences(kDt, messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("[Final Grab(0)] Completed!"), std::string::npos);
  EXPECT_NE(messages[1].find("Spreader transform finished!"), std::string::npos);
}

TEST(RoundToInt32Test, RoundsHalfAwayAndSaturates) {
  EXPECT_EQ(roundToInt32(2.5), 3);
  EXPECT_EQ(roundToInt32(-2.5), -3);
  // Converting an out-of-range double or a NaN to an integer is undefined in C++, so these cases
  // need results of their own: the nearest limit, and 0 for NaN.
  EXPECT_EQ(roundToInt32(3e9), INT32_MAX);
  EXPECT_EQ(roundToInt32(-3e9), INT32_MIN);
  EXPECT_EQ(roundToInt32(std::nan("")), 0);
}

}  // namespace
}  // namespace plc
