// hub_reports.cpp: the hub manager's motion, hook and periodic reports.
#include "crane/hub/hub_reports.h"

#include <limits>

#include "crane/hub/hub_vantor_text.h"
#include "crane/machine/units.h"
#include "crane/plc_link/modbus_client.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/text.h"
#include "liblink/hub_envelope.h"

namespace crane {

namespace {

// A position relative to an origin, both from the PLC: in 64 bits, so that
// extreme register values saturate instead of overflowing.
int32_t Relative(int32_t pos, int32_t origin) {
  // Widening one operand makes the whole subtraction 64-bit. For example, position 2147483647 with
  // origin -1 gives 2147483648, which is then clamped to 2147483647.
  const int64_t d = int64_t{pos} - origin;
  if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (d < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// Expects a lower-case axis name; any other text gives null, which GetOriginRaw turns into origin
// 0. The pointer refers into l and is valid only as long as l is.
const AxisLimits* LimitsOf(const LimitsData& l, const std::string& axis) {
  if (axis == "x") return &l.X;
  if (axis == "y") return &l.Y;
  if (axis == "z") return &l.Z;
  return nullptr;
}

}  // namespace

void HubReporter::SendPosChat(int32_t x, int32_t y, int32_t z) {
  {
    // The lock covers only the time stamp and is released before sending. PeriodicReports reads
    // this stamp to skip its own position report when one went out within posRecent_.
    std::lock_guard lk(posMu_);
    lastPosSentAt_ = std::chrono::steady_clock::now();
  }
  channel_.SendChat(common::Sprintf("pos %d %d %d", x, y, z));
}

// ---- hooks and shape ----

void HubReporter::SetHookGrabThresholdMm(double mm) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative values;
  // the previous threshold then stays.
  if (!(mm > 0)) return;
  int32_t raw = MmToRaw(mm);
  std::lock_guard lk(posMu_);
  hookThresholdRaw_ = raw;
}

int32_t HubReporter::GetHookGrabThresholdRaw() const {
  std::lock_guard lk(posMu_);
  // A tiny positive setting such as 0.04 mm rounds to raw 0, and the default of 20 is used in its
  // place.
  return hookThresholdRaw_ > 0 ? hookThresholdRaw_ : kDefaultHookThresholdRaw;
}

void HubReporter::SetHookShape(const std::string& word) {
  std::string w = common::ToLowerAscii(liblink::TrimSpace(word));
  std::string shape = (w == "r" || w == "rect" || w == "square" || w == "口字" || w == "口字形")
                          ? "square"
                          : "line";
  {
    std::lock_guard lk(posMu_);
    hookShape_ = shape;
  }
  // Sent after the lock is released. While disconnected the shape is only stored, and a later tick
  // that reports the hooks sends it.
  if (channel_.IsConnected()) channel_.SendChat("vantor hooks shape " + shape);
}

std::string HubReporter::GetHookShape() const {
  std::lock_guard lk(posMu_);
  return hookShape_.empty() ? "line" : hookShape_;
}

std::string HubReporter::FormatHooksChatMsg(int32_t thresholdRaw, const MotionData& m) {
  if (thresholdRaw <= 0) thresholdRaw = kDefaultHookThresholdRaw;
  int h[4];
  // A hook counts as holding strictly below the threshold. With threshold 20, positions 5, 20, 30
  // and 0 give flags 1,0,0,1 and pos=0.5,2.0,3.0,0.0.
  for (int i = 0; i < 4; i++) h[i] = m.Hooks[i].Position < thresholdRaw ? 1 : 0;
  return common::Sprintf("vantor hooks %d,%d,%d,%d pos=%.1f,%.1f,%.1f,%.1f", h[0], h[1], h[2], h[3],
                         RawToMm(m.Hooks[0].Position), RawToMm(m.Hooks[1].Position),
                         RawToMm(m.Hooks[2].Position), RawToMm(m.Hooks[3].Position));
}

// ---- motion ----

int32_t HubReporter::GetOriginRaw(const std::string& axisName, const LimitsData* limits) const {
  const std::string axis = common::ToLowerAscii(axisName);
  if (wiring_.mb) {
    auto [ref, has] = wiring_.mb->GetRefPoint();
    // A valid reference point takes precedence over the limits; an unknown axis name falls through
    // and ends as 0.
    if (has && ref.Valid) {
      if (axis == "x") return MmToRaw(ref.X);
      if (axis == "y") return MmToRaw(ref.Y);
      if (axis == "z") return MmToRaw(ref.Z);
    }
  }
  LimitsData l;
  if (limits != nullptr) {
    l = *limits;
  } else if (wiring_.mb) {
    l = wiring_.mb->GetLimitsData().limits;
  }
  const AxisLimits* a = LimitsOf(l, axis);
  if (a == nullptr) return 0;
  // Both limits at zero give origin 0, so positions are then reported as they are.
  if (a->Max == 0 && a->Min == 0) return 0;
  // The sum is formed in 64 bits because two large limits could overflow 32. Max 1000 and Min -200
  // give 400; an odd sum is truncated toward zero.
  return static_cast<int32_t>((static_cast<int64_t>(a->Max) + a->Min) / 2);
}

// Works in two phases: under the lock it compares the reading with the remembered one and updates
// the memory, then it sends from local copies. The lock has to be gone by then, because
// SendPosChat takes posMu_ itself and the mutex is not recursive.
void HubReporter::OnMotionUpdate(const MotionData& motion, const LimitsData& limits) {
  bool moving = false;
  bool hooksChanged = false;
  int holding = 0;
  int32_t threshold = 0;
  std::array<bool, 4> flags{};
  {
    std::lock_guard lk(posMu_);
    // Either a non-zero velocity or a changed position counts as moving, so a short move that
    // ended between two polls is still reported. hasLastPos_ keeps the first reading from being
    // compared with the initial zeros.
    moving = motion.X.Velocity != 0 || motion.Y.Velocity != 0 || motion.Z.Velocity != 0 ||
             (hasLastPos_ && (motion.X.Position != lastXPos_ || motion.Y.Position != lastYPos_ ||
                              motion.Z.Position != lastZPos_));
    lastXPos_ = motion.X.Position;
    lastYPos_ = motion.Y.Position;
    lastZPos_ = motion.Z.Position;
    hasLastPos_ = true;
    threshold = hookThresholdRaw_ > 0 ? hookThresholdRaw_ : kDefaultHookThresholdRaw;
    if (motion.HasHooks) {
      for (int i = 0; i < 4; i++) {
        flags[i] = motion.Hooks[i].Position < threshold;
        if (flags[i]) holding++;
      }
      // The first reading with hooks counts as a change even if all flags are false, so the
      // starting state is announced once.
      hooksChanged = !hasLastHooks_ || flags != lastHookStates_;
      if (hooksChanged) {
        lastHookStates_ = flags;
        hasLastHooks_ = true;
      }
    }
  }
  // Checked only after the memory is updated, so movement during an outage is not reported as new
  // on reconnection.
  if (!channel_.IsConnected()) return;
  if (moving) {
    // The limits delivered with this motion are passed on, so the origin does not need a separate
    // query to the client for them.
    SendPosChat(Relative(motion.X.Position, GetOriginRaw("x", &limits)),
                Relative(motion.Y.Position, GetOriginRaw("y", &limits)),
                Relative(motion.Z.Position, GetOriginRaw("z", &limits)));
  }
  if (hooksChanged) {
    channel_.SendChat(FormatHooksChatMsg(threshold, motion));
    common::Logf(
        "[Hub] Grab hook states changed (threshold < %.1f mm): H1=%s(%.1fmm) H2=%s(%.1fmm) "
        "H3=%s(%.1fmm) H4=%s(%.1fmm) -> holding=%d/4",
        RawToMm(threshold), common::FormatBool(flags[0]), RawToMm(motion.Hooks[0].Position),
        common::FormatBool(flags[1]), RawToMm(motion.Hooks[1].Position),
        common::FormatBool(flags[2]), RawToMm(motion.Hooks[2].Position),
        common::FormatBool(flags[3]), RawToMm(motion.Hooks[3].Position), holding);
  }
}

OriginRaw HubReporter::CurrentOrigin() const {
  return OriginRaw{GetOriginRaw("x"), GetOriginRaw("y"), GetOriginRaw("z")};
}

// ---- the tick ----

void HubReporter::PeriodicReports() {
  if (!channel_.IsConnected()) return;
  // True only when the client exists, which is what allows wiring_.mb to be used unchecked after
  // the early return below.
  const bool mbConn = wiring_.mb && wiring_.mb->IsConnected();
  const char* state = wiring_.sm ? String(wiring_.sm->GetState()) : "UNKNOWN";
  channel_.SendChat(
      common::Sprintf("crane status state=%s mb_connected=%s", state, common::FormatBool(mbConn)));
  if (!mbConn) return;
  const MotionData motion = wiring_.mb->GetMotionData().motion;
  bool recent = false;
  {
    std::lock_guard lk(posMu_);
    recent =
        lastPosSentAt_ && std::chrono::steady_clock::now() - *lastPosSentAt_ < posRecent_;
  }
  const bool fast = wiring_.mb->IsFastPollActive();
  // The tick fills in for a crane at rest: it stays quiet while fast polling is active or when a
  // position has just been sent.
  if (!recent && !fast) {
    const LimitsData limits = wiring_.mb->GetLimitsData().limits;
    SendPosChat(Relative(motion.X.Position, GetOriginRaw("x", &limits)),
                Relative(motion.Y.Position, GetOriginRaw("y", &limits)),
                Relative(motion.Z.Position, GetOriginRaw("z", &limits)));
  }
  if (motion.HasHooks && !fast) {
    // Repeats flags and shape even when unchanged, so a listener that missed the change message
    // catches up on a later tick.
    channel_.SendChat(FormatHooksChatMsg(GetHookGrabThresholdRaw(), motion));
    channel_.SendChat("vantor hooks shape " + GetHookShape());
  }
}

}  // namespace crane
