/*
 * Simulates three axes with limited speed and acceleration, and two command sequences that run on
 * timers and axis arrivals. Each tick moves the axes first and then steps the sequences, so a
 * sequence sees an arrival in the tick it happens. Sequences drive an axis by setting Dest and
 * calling setLocate, then wait on the flags that updateMotion sets. updateMotion also refreshes
 * the rounded position and velocity copies kept for the registers.
 */
#include "plc/process_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libcommon/gofmt.h"

namespace plc {
namespace {

constexpr int32_t kMinSpeed = 1000;
constexpr int32_t kMaxSpeed = 32767;
constexpr int32_t kUnitsPerHz = 40;
constexpr int16_t kSequenceReqFreq = 500;
constexpr int32_t kPickupHeightZ = 10000;
constexpr double kJawReleaseSeconds = 0.3;
constexpr double kJawGripSeconds = 0.5;
constexpr double kTransformSeconds = 1.2;
constexpr double kStandstillVelocity = 0.1;

double toMm(int64_t units) {
  return static_cast<double>(units) * 0.1;
}

// The sequences move an axis at 500 Hz (2 m/s).
void moveAxis(SimAxis& axis, int32_t position) {
  // Frequency and destination must be set before setLocate, which latches both: 500 * 40 gives
  // 20000 units/s.
  axis.ReqFreq = kSequenceReqFreq;
  axis.Dest = position;
  axis.setLocate(true);
}

// Both flags are needed: a move stopped by switching locate off leaves Moving false, but
// InPosition false as well.
bool arrived(const SimAxis& axis) {
  return !axis.Moving && axis.InPosition;
}

}  // namespace

int32_t speedFromReqFreq(int16_t req_freq) {
  if (req_freq == 0) return kMinSpeed;
  // Widened first, because the magnitude of -32768 does not fit in 16 bits.
  int32_t magnitude = std::abs(static_cast<int32_t>(req_freq));
  return std::clamp(magnitude * kUnitsPerHz, kMinSpeed, kMaxSpeed);
}

int32_t roundToInt32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // Saturates before the cast, since converting an out-of-range double to an integer is undefined.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// Position, Dest, Target and PositionReg start equal, so the new axis is at rest in position. Z
// gets a tighter arrival tolerance, 8 mm against 10 mm.
SimAxis newSimAxis(const std::string& name, int32_t initial, int32_t min, int32_t max) {
  SimAxis a;
  a.Name = name;
  a.Tolerance = (name == "Z" || name == "z") ? 80 : 100;
  a.Position = initial;
  a.Dest = initial;
  a.Min = min;
  a.Max = max;
  a.PositionReg = initial;
  a.Target = initial;
  return a;
}

PlcState newPlcState() {
  PlcState s;
  s.X = newSimAxis("X", 0, -100000, 100000);
  s.Y = newSimAxis("Y", 0, -100000, 100000);
  s.Z = newSimAxis("Z", 0, -50000, 50000);
  return s;
}

void SimAxis::setLocate(bool on) {
  // Velocity is left alone, so the axis doesn't stop dead; updateMotion brakes it over the next
  // ticks.
  if (!on) {
    Locate = false;
    Moving = false;
    return;
  }
  Locate = true;
  Target = Dest;
  SpeedLimit = speedFromReqFreq(ReqFreq);
  const int64_t hi = windowHi();
  const int64_t lo = windowLo();
  // A new target back inside the window clears an overtravel fault.
  if (Fault && ((FaultReason == kLowerOvertravel && Target >= lo) ||
                (FaultReason == kUpperOvertravel && Target <= hi))) {
    Fault = false;
    AtMax = false;
    AtMin = false;
    FaultReason = kNoFault;
  }
  // With Max at 50000 the window ends at 60000: a target of 60000 is accepted and 60001 faults.
  if (Target > hi || Target < lo) {
    Fault = true;
    FaultReason = kTargetOutsideWindow;
    Moving = false;
    Locate = false;
    return;
  }
  // A fault with code 3 can still stand here; updateMotion then does not drive the axis until the
  // fault is cleared.
  Moving = true;
  InPosition = false;
}

void SimAxis::updateMotion(double dt) {
  AtMax = Position >= Max;
  AtMin = Position <= Min;
  const double accel = Accel;
  if (Moving && !Fault) {
    const double d = static_cast<double>(Target) - Position;
    // Within tolerance the axis snaps onto the target and drops any remaining speed, so it ends
    // exactly at Target.
    if (std::abs(d) <= Tolerance) {
      Position = Target;
      Velocity = 0;
      Moving = false;
      InPosition = true;
      Locate = false;
    } else {
      // Distance needed to stop from the current speed, v² / 2a: at 20000 units/s and an
      // acceleration of 10000 it is 20000 units, or 2 m.
      const double braking = Velocity * Velocity / (2 * accel);
      double speed = SpeedLimit;
      // Inside that distance the speed is held to what can still be braked: with 5000 units left,
      // sqrt(2 * 10000 * 5000) = 10000 units/s.
      if (std::abs(d) <= braking) speed = std::min(std::sqrt(2 * accel * std::abs(d)), speed);
      const double wanted = d < 0 ? -speed : speed;
      if (wanted > Velocity) {
        // Changes speed by at most accel * dt and never past the wanted speed. A target behind the
        // axis gives a wanted speed of the other sign, so it slows before it turns round.
        Velocity = std::min(Velocity + accel * dt, wanted);
      } else if (wanted < Velocity) {
        Velocity = std::max(Velocity - accel * dt, wanted);
      }
    }
  } else {
    // Not driven or faulted: brakes towards zero, with the clamp keeping the speed from changing
    // sign.
    if (Velocity > 0) {
      Velocity = std::max(Velocity - accel * dt, 0.0);
    } else if (Velocity < 0) {
      Velocity = std::min(Velocity + accel * dt, 0.0);
    }
    if (std::abs(Velocity) < kStandstillVelocity) Velocity = 0;
  }

  Position += Velocity * dt;
  // Refreshed after the move so that the flags match the new position.
  AtMax = Position >= Max;
  AtMin = Position <= Min;

  const int64_t hi = windowHi();
  const int64_t lo = windowLo();
  if (Position >= static_cast<double>(hi)) {
    Position = static_cast<double>(hi);
    Velocity = 0;
    Moving = false;
    Locate = false;
    // The target can lie outside the window although setLocate checks it, because register writes
    // can change Target or the limits during a move.
    if (Target > hi) {
      Fault = true;
      FaultReason = kUpperOvertravel;
    } else {
      InPosition = true;
    }
  }
  if (Position <= static_cast<double>(lo)) {
    Position = static_cast<double>(lo);
    Velocity = 0;
    Moving = false;
    Locate = false;
    if (Target < lo) {
      Fault = true;
      FaultReason = kLowerOvertravel;
    } else {
      InPosition = true;
    }
  }

  PositionReg = roundToInt32(Position);
  // NaN is replaced first, since clamp would let it through to the integer cast. Speeds beyond 16
  // bits saturate.
  double v = std::isnan(Velocity) ? 0.0 : std::round(Velocity);
  VelocityReg = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

void PlcState::stepSequences(double dt, std::vector<std::string>& messages) {
  stepGrab(dt, messages);
  stepTransform(dt, messages);
}

// The grab sequence: release, lift, travel to the pickup, lower, grip, lift
// (or, for a grab of no bags, release and lift).
void PlcState::stepGrab(double dt, std::vector<std::string>& messages) {
  // At most one step runs per tick, so a move started here is first checked after the axes have
  // moved again. Any value other than 1 counts as no command.
  if (GrabReg == 1) {
    switch (GrabStep) {
      case 0:
        GrabTimer = kJawReleaseSeconds;
        JawsClosed = false;
        // The count is tested here alone; a later change to it alters the messages, not the chosen
        // path.
        if (GrabCountReg <= 0) {
          GrabStep = 7;
          messages.push_back(
              "[PLC Simulator] Final Grab(0) started. Step 1/2: Releasing jaws (释放爪子)...");
        } else {
          GrabStep = 1;
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Grab command started: BagCount = %d. Step 1/6: Releasing jaws "
              "(释放爪子)...",
              GrabCountReg));
        }
        break;
      case 1:
        // The timer set in the step before starts counting one tick later.
        GrabTimer -= dt;
        if (GrabTimer <= 0) {
          GrabStep = 2;
          // Z goes to its soft limit, and the next step waits for it before X and Y travel.
          moveAxis(Z, Z.Max);
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Step 2/6: Lifting Z axis to maximum height (%.1f mm)...",
              toMm(Z.Max)));
        }
        break;
      case 2:
        if (arrived(Z)) {
          GrabStep = 3;
          moveAxis(X, PickupX);
          moveAxis(Y, PickupY);
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Step 3/6: Moving to pickup position (X: %.1f, Y: %.1f mm)...",
              toMm(PickupX), toMm(PickupY)));
        }
        break;
      case 3:
        // X and Y move at the same time, so the slower one decides when Z may go down.
        if (arrived(X) && arrived(Y)) {
          GrabStep = 4;
          moveAxis(Z, kPickupHeightZ);
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Step 4/6: Lowering Z axis to pickup height (%.1f mm)...",
              toMm(kPickupHeightZ)));
        }
        break;
      case 4:
        if (arrived(Z)) {
          GrabStep = 5;
          GrabTimer = kJawGripSeconds;
          JawsClosed = true;
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Step 5/6: Gripping %d bags with jaws (合拢爪子)...", GrabCountReg));
        }
        break;
      case 5:
        GrabTimer -= dt;
        if (GrabTimer <= 0) {
          GrabStep = 6;
          moveAxis(Z, Z.Max);
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Step 6/6: Lifting Z axis with grabbed bags to top (%.1f mm)...",
              toMm(Z.Max)));
        }
        break;
      case 6:
        if (arrived(Z)) {
          GrabStep = 0;
          // Clearing the register shows the client that the grab is done. Left at 1, it would
          // start the sequence again on the next tick.
          GrabReg = 0;
          messages.push_back(common::Sprintf(
              "[PLC Simulator] Grab action completed! BagCount = %d, Reg 1225 reset to 0.",
              GrabCountReg));
        }
        break;
      case 7:
        GrabTimer -= dt;
        if (GrabTimer <= 0) {
          GrabStep = 8;
          moveAxis(Z, Z.Max);
          messages.push_back(common::Sprintf(
              "[PLC Simulator] [Final Grab(0)] Step 2/2: Lifting Z axis to maximum height (%.1f "
              "mm)...",
              toMm(Z.Max)));
        }
        break;
      case 8:
        if (arrived(Z)) {
          GrabStep = 0;
          GrabReg = 0;
          messages.push_back(common::Sprintf(
              "[PLC Simulator] [Final Grab(0)] Completed! Jaws released, Z at top (%.1f "
              "mm), Reg 1225 reset to 0.",
              toMm(Z.Max)));
        }
        break;
      default:
        GrabStep = 0;
        break;
    }
  } else if (GrabStep != 0) {
    // The command was withdrawn midway. The next grab starts from step 0, but axis moves already
    // under way and the jaws stay as they are.
    GrabStep = 0;
    GrabTimer = 0;
  }
}

// The spreader transform: square after its time, then the register clears.
void PlcState::stepTransform(double dt, std::vector<std::string>& messages) {
  if (TransformReg == 1) {
    if (!Transforming) {
      // This tick only arms the timer. With dt = 0.5 it then runs 0.7, 0.2, -0.3, and the
      // transform ends on the fourth tick.
      Transforming = true;
      TransformTimer = kTransformSeconds;
      messages.push_back(
          "[PLC Simulator] Transform action started: spreading to square (口字形)...");
    } else {
      TransformTimer -= dt;
      if (TransformTimer <= 0) {
        Transforming = false;
        TransformReg = 0;
        messages.push_back("[PLC Simulator] Spreader transform finished! Reg 1227 cleared to 0.");
      }
    }
  } else {
    // Withdrawing the command drops the elapsed time, so the next one runs its full length.
    Transforming = false;
    TransformTimer = 0;
  }
}

void PlcState::tick(double dt, std::vector<std::string>& messages) {
  X.updateMotion(dt);
  Y.updateMotion(dt);
  Z.updateMotion(dt);
  stepSequences(dt, messages);
}

}  // namespace plc
