// MotionPicture: the poll's picture of the crane.
#include "crane/plc_link/motion_picture.h"

#include <mutex>

#include "crane/machine/units.h"

namespace crane {
namespace {

// Any key other than "x" or "y" selects Z, so callers must check the key first. The reference
// points into the caller's data and may be used only while the lock is held.
AxisMotion& motionOf(MotionData& m, const std::string& key) {
  if (key == "x") return m.X;
  if (key == "y") return m.Y;
  return m.Z;
}

}  // namespace

// All three values are copied under one lock, so a StoreMain can't land between them.
MotionSnapshot MotionPicture::Motion() const {
  std::shared_lock lk(mu_);
  return {motion_, lastPoll_, rtt_};
}

LimitsSnapshot MotionPicture::Limits() const {
  std::shared_lock lk(mu_);
  return {limits_, lastLimitsPoll_};
}

AxisMotion MotionPicture::Axis(const std::string& key) const {
  std::shared_lock lk(mu_);
  if (key == "x") return motion_.X;
  if (key == "y") return motion_.Y;
  if (key == "z") return motion_.Z;
  return {};
}

void MotionPicture::SetDest(const std::string& key, int32_t raw) {
  std::unique_lock lk(mu_);
  motionOf(motion_, key).Dest = raw;
}

YMidPos MotionPicture::YMid() const {
  std::shared_lock lk(mu_);
  // A middle given by the PLC wins over one computed from the Y limits; zero counts as not given.
  if (limits_.YMid != 0) return {limits_.YMid, RawToMm(limits_.YMid)};
  if (limits_.Y.Min != 0 || limits_.Y.Max != 0) {
    // The sum is taken in 64 bits because two int32 limits can overflow 32: twice 2,000,000,000 is
    // 4,000,000,000. Limits of -1000 and 5000 give 2000.
    const auto mid = static_cast<int32_t>(
        (static_cast<int64_t>(limits_.Y.Min) + static_cast<int64_t>(limits_.Y.Max)) / 2);
    return {mid, RawToMm(mid)};
  }
  return {};
}

MotionPicture::Update MotionPicture::StoreMain(const modbus::MainReading& r,
                                               std::chrono::nanoseconds rtt, SysTime at) {
  std::unique_lock lk(mu_);
  if (r.axes) {
    // crane keeps the destinations it commanded, not the PLC's copy.
    const int32_t dx = motion_.X.Dest, dy = motion_.Y.Dest, dz = motion_.Z.Dest;
    motion_.X = (*r.axes)[0];
    motion_.Y = (*r.axes)[1];
    motion_.Z = (*r.axes)[2];
    motion_.X.Dest = dx;
    motion_.Y.Dest = dy;
    motion_.Z.Dest = dz;
  }
  if (r.hooks) {
    for (int i = 0; i < plc::kHookCountRecords; ++i) motion_.Hooks[i] = (*r.hooks)[i];
    motion_.HasHooks = true;
  }
  lastPoll_ = at;
  rtt_ = rtt;
  // Both parts are copied under the lock that made the change, so the callback can work on them
  // after it is released.
  return {motion_, limits_};
}

std::optional<MotionPicture::Update> MotionPicture::StoreHooks(
    const std::array<AxisMotion, plc::kHookCountRecords>& hooks) {
  std::unique_lock lk(mu_);
  // The first hook read counts as a change even if it equals the initial records. Each comparison
  // must come before its record is overwritten.
  bool changed = !motion_.HasHooks;
  for (int i = 0; i < plc::kHookCountRecords; ++i) {
    if (!(hooks[i] == motion_.Hooks[i])) changed = true;
    motion_.Hooks[i] = hooks[i];
  }
  motion_.HasHooks = true;
  if (!changed) return std::nullopt;
  return Update{motion_, limits_};
}

void MotionPicture::StoreLimits(const std::vector<uint16_t>& regs, uint16_t lstart,
                                std::optional<uint64_t> generation) {
  std::unique_lock lk(mu_);
  // If the generation was 3 when the read began and AddressChanged has made it 4, the time isn't
  // renewed and the new address's limits stay due. The values are decoded into limits_ either way.
  if (!generation || *generation == addrGeneration_) {
    lastLimitsPoll_ = std::chrono::steady_clock::now();
  }
  modbus::DecodeLimits(regs, lstart, limits_);
}

void MotionPicture::AddressChanged() {
  std::unique_lock lk(mu_);
  lastLimitsPoll_.reset();
  addrGeneration_++;
}

// Take this before starting a limits read and hand its generation to StoreLimits. Both fields come
// from one lock, so they belong together.
MotionPicture::LimitsRead MotionPicture::LastLimitsRead() const {
  std::shared_lock lk(mu_);
  return {lastLimitsPoll_, addrGeneration_};
}

}  // namespace crane
