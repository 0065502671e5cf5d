// scan_axis_wait.cpp: the scan's wait for one axis to reach its destination.
// Arrival is two consecutive in-position polls; the wait fails on its time-out,
// the axis fault coil, a link loss beyond the tolerated span and the run's
// stop, and it recognises an axis the PLC halted short of its target while
// cancelling the scan.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/workflows/scan_workflow.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

namespace {

constexpr char kPlcStandstillText[] =
    "axis stopped before target while PLC scan trigger register 1224 == 0";
// Positions closer than this (0.1 mm) to the standstill reference count as not moving.
constexpr int32_t kStandstillBandRaw = 2;

std::string upperText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

common::Error PlcStandstillError() {
  return common::Error(kPlcStandstillText);
}

bool IsPlcStandstill(const common::Status& st) {
  return !st.ok() && st.error().Cause() == nullptr && st.error().Text() == kPlcStandstillText &&
         st.error().Kind() == common::ErrorKind::kGeneric;
}

common::Status ScanWorkflow::waitForAxis(const ScanStopSignal& stop, const std::string& axis,
                                         int32_t target, std::chrono::nanoseconds timeout) {
  using clock = std::chrono::steady_clock;
  const std::string key = common::ToLowerAscii(axis);
  const auto cfg = plc::LookupAxis(key);
  if (!cfg) return common::Error("invalid axis: " + axis);
  const std::string name = upperText(key);

  std::chrono::nanoseconds poll;
  int32_t posTol;
  int16_t velTol;
  ScanTiming timing;
  {
    std::lock_guard lk(mu_);
    poll = pollInterval_.count() > 0 ? pollInterval_ : std::chrono::milliseconds(100);
    posTol = getAxisToleranceRawLocked(key);
    velTol = velToleranceRaw_ > 0 ? velToleranceRaw_ : 10;
    timing = timing_;
  }
  const double tolMm = RawToMm(posTol);
  const double targetMm = RawToMm(target);

  auto sample = [&] {
    if (mb_ == nullptr) return ModbusClient::InPosition{};
    return mb_->IsAxisInPosition(key, target, posTol, velTol);
  };
  auto diffMm = [&](int32_t pos) {
    return RawToMm(static_cast<int32_t>(
        std::min<int64_t>(std::llabs(static_cast<int64_t>(pos) - target), INT32_MAX)));
  };

  const auto start = clock::now();
  const auto deadline = start + timeout;
  auto nextPoll = start + poll;
  auto nextProgress = start + timing.progress_every;

  int inPosition = 0;
  bool hasRef = false;
  clock::time_point refTime{};
  int32_t refPos = 0;
  bool zeroSeen = false;
  // When the link went down; a plain pair, which g++ -O2 can follow.
  bool linkLost = false;
  clock::time_point lossSince{};

  for (;;) {
    const auto next = std::min({deadline, nextPoll, nextProgress});
    if (stop.WaitUntil(next)) return ScanStopSignal::Cancelled();
    const auto now = clock::now();

    if (now >= deadline) {
      const auto s = sample();
      return common::Error(common::Sprintf(
          "axis %s positioning timeout after %s (cur: %.1f mm, target: %.1f mm, diff: %.1f mm > "
          "tol: ±%.1f mm, vel: %.1f mm/s)",
          name.c_str(), common::FormatDuration(timeout).c_str(), RawToMm(s.position), targetMm,
          diffMm(s.position), tolMm, s.velocity / 10.0));
    }

    if (now >= nextProgress) {
      nextProgress += timing.progress_every;
      if (nextProgress <= now) nextProgress = now + timing.progress_every;
      const auto s = sample();
      log("[Scan] Axis %s in motion: pos=%.1f mm, target=%.1f mm (diff: %.1f mm, tol: ±%.1f mm), "
          "vel=%.1f mm/s",
          name.c_str(), RawToMm(s.position), targetMm, diffMm(s.position), tolMm,
          s.velocity / 10.0);
      continue;
    }

    if (now < nextPoll) continue;
    nextPoll += poll;
    if (nextPoll <= now) nextPoll = now + poll;

    if (mb_ == nullptr || !mb_->IsConnected()) {
      if (!linkLost) {
        linkLost = true;
        lossSince = now;
        log("[Scan] Warning: Modbus connection temporarily lost during axis %s motion, waiting up "
            "to 3s for self-healing recovery...",
            name.c_str());
      } else if (now - lossSince > timing.link_loss_limit) {
        return common::Error(
            common::Sprintf("modbus disconnected during axis %s motion (>3s)", name.c_str()));
      }
      continue;
    }
    linkLost = false;

    const uint16_t faultCoil = cfg->CoilLocate + plc::kFaultCoilOffset;
    auto coil = mb_->ReadSingleCoil(faultCoil);
    if (coil.ok() && *coil) {
      return common::Error(
          common::Sprintf("axis %s entered FAULT state (Coil %d = 1)", name.c_str(), faultCoil));
    }

    const auto s = mb_->IsAxisInPosition(key, target, posTol, velTol);
    if (s.in_position) {
      if (++inPosition >= 2) {
        (void)mb_->WriteSingleCoil(cfg->CoilLocate, false);
        log("[Scan] Axis %s arrived within tolerance: pos=%.1f mm, target=%.1f mm (diff: %.1f mm "
            "<= tol: ±%.1f mm, vel: %.1f mm/s <= tol: ±%.1f mm/s)",
            name.c_str(), RawToMm(s.position), targetMm, diffMm(s.position), tolMm,
            s.velocity / 10.0, velTol / 10.0);
        return common::OkStatus();
      }
      continue;
    }
    inPosition = 0;

    const int16_t trig = mb_->GetScanTriggerVal();
    if (trig == 0) zeroSeen = true;
    const bool still =
        hasRef && std::llabs(static_cast<int64_t>(s.position) - refPos) <= kStandstillBandRaw &&
        std::abs(static_cast<int>(s.velocity)) <= velTol;
    if (!still) {
      hasRef = true;
      refTime = now;
      refPos = s.position;
      continue;
    }
    if ((zeroSeen || trig == 1) && now - refTime >= timing.standstill) {
      auto direct = mb_->ReadScanTrigger();
      if (direct.ok() && (*direct == 0 || *direct == 1)) {
        (void)mb_->WriteSingleCoil(cfg->CoilLocate, false);
        log("[Scan] Axis %s has stopped moving (pos=%.1f mm, target=%.1f mm, vel=%.1f mm/s for "
            ">=3s) while PLC reg %d == %d; exiting wait.",
            name.c_str(), RawToMm(s.position), targetMm, s.velocity / 10.0,
            mb_->GetScanTriggerReg(), *direct);
        return PlcStandstillError();
      }
    }
  }
}

}  // namespace crane
