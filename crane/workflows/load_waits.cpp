// The load run's waits: the PLC cancel probe, the single-step prompt, the
// axis arrival wait and the spreader transform wait.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "crane/workflows/grab_manager.h"
#include "crane/workflows/load_workflow.h"
#include "crane/workflows/plc_port.h"
#include "crane/plc_link/plc_registers.h"
#include "crane/machine/statemachine.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

using common::Error;
using common::Status;
using namespace std::chrono_literals;

namespace {

const std::string kRuleDash(76, '-');
constexpr auto kLinkGrace = 3s;
constexpr auto kProgressPeriod = 2s;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string axisList(const std::vector<std::string>& axes) {
  std::string out = "[";
  for (size_t i = 0; i < axes.size(); ++i) out += (i ? " " : "") + axes[i];
  return out + "]";
}

// The next tick of a periodic timer; late ticks are not made up.
void advance(SteadyClock::time_point& next, SteadyClock::duration period,
             SteadyClock::time_point now) {
  next += period;
  if (next <= now) next = now + period;
}

}  // namespace

bool LoadWorkflow::checkAndHandleTriggerCancel(LoadingPlan* plan, const std::string& before,
                                               CommandGate* gate) {
  if (!mbConnected()) return false;
  auto v = mb_->ReadLoadTrigger();
  if (!v.ok() || *v != 0) return false;
  // An abort stopped the run meanwhile: it ends the run and reports it.
  if (gate != nullptr && gate->Stopped()) return true;

  const uint16_t reg = mb_->GetLoadTriggerReg();
  logf(
      "[Load] [Cancel] PLC trigger register %d is %d (cancelled before %s); exiting load and "
      "clearing previous state as completed.",
      reg, 0, before.c_str());
  auto clear = [&] { return mb_->WriteTransformTrigger(0); };
  (void)(gate != nullptr ? gate->Send(clear) : clear());
  if (grabMgr_) grabMgr_->Cancel("cancelled by PLC load trigger register");
  if (plan) {
    clearProgress(plan);
    savePlanProgress(plan);
  }
  {
    std::lock_guard lk(mu_);
    aborted_ = false;
    currentStep_ = 0;
    totalSteps_ = 0;
    currentSub_ = "Idle";
    waitingStep_ = false;
    stepPrompt_.clear();
    lastFaultCode_ = kFaultNone;
    lastFaultReason_.clear();
  }
  mb_->ResetLoadTriggerEdge();
  sendHub(common::Sprintf("crane ack load CANCELLED_BY_PLC reg=%d before=%s", reg,
                          common::Quote(before).c_str()));
  if (sm_) {
    sm_->TransitionTo(State::READY,
                      common::Sprintf("Wagon loading sequence cancelled by PLC reg %d=0 before %s",
                                      reg, before.c_str()));
  }
  return true;
}

LoadWorkflow::Proceed LoadWorkflow::waitStepConfirm(const CancelToken& token,
                                                    const std::string& prompt) {
  int64_t idx, total;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !stepMode_) return Proceed{true, std::nullopt};
    // An answer that slipped in after the previous prompt took its own
    // belongs to that prompt; it must not confirm this command.
    stepConfirmChan_.Drain();
    waitingStep_ = true;
    stepPrompt_ = prompt;
    idx = ++stepCmdIndex_;
    total = totalCmdCount_;
  }
  logf("%s", kRuleDash.c_str());
  logf(">>> [Step Mode] Next Command [%lld/%lld]: %s", static_cast<long long>(idx),
       static_cast<long long>(total), prompt.c_str());
  logf(">>> Press [Enter] or 'y' to continue, 'n' to abort, 'auto' for auto mode:");
  sendHub(common::Sprintf("crane ack load WAIT_STEP idx=%lld total=%lld desc=%s",
                          static_cast<long long>(idx), static_cast<long long>(total),
                          common::Quote(prompt).c_str()));

  auto answer = stepConfirmChan_.Pop(token);
  if (!answer) {
    std::lock_guard lk(mu_);
    waitingStep_ = false;
    return Proceed{false, CancelledError()};
  }
  {
    std::lock_guard lk(mu_);
    waitingStep_ = false;
    if (*answer == StepAction::AUTO) stepMode_ = false;
  }
  if (*answer == StepAction::AUTO) {
    logf("[Step Mode] Switched to AUTO mode: executing remaining commands without prompts.");
  }
  sendHub(common::Sprintf("crane ack load CONFIRM_STEP idx=%lld action=%s",
                          static_cast<long long>(idx), StepActionName(*answer)));
  if (*answer == StepAction::ABORT) {
    failAndAbortWithFault(kFaultLoadStopped, "User aborted at command: " + prompt);
    return Proceed{false, Error("aborted by user")};
  }
  logf("[Step Mode] User confirmed: CONTINUE -> Executing command...");
  return Proceed{true, std::nullopt};
}

int32_t LoadWorkflow::getAxisToleranceRaw(const std::string& axis) const {
  double mm;
  {
    std::lock_guard lk(mu_);
    if (common::ToLowerAscii(axis) == "z") {
      mm = posTolZMm_ > 0 ? posTolZMm_ : 16;
    } else {
      mm = posTolXYMm_ > 0 ? posTolXYMm_ : 20;
    }
  }
  return MmToRaw(mm);
}

Status LoadWorkflow::waitForAxes(const CancelToken& token, const std::vector<std::string>& axes,
                                 const std::vector<double>& targetsMm,
                                 std::chrono::nanoseconds timeout) {
  if (axes.size() != targetsMm.size()) return Error("axis and target lists differ in length");
  std::chrono::nanoseconds poll;
  double velTolMmS;
  {
    std::lock_guard lk(mu_);
    poll = pollInterval_.count() > 0 ? pollInterval_ : std::chrono::nanoseconds(100ms);
    velTolMmS = velTolMmS_;
  }
  const int16_t velTolRaw = static_cast<int16_t>(std::clamp<int32_t>(MmToRaw(velTolMmS), 0, 32767));
  const size_t n = axes.size();
  std::vector<int32_t> raw(n);
  std::vector<std::optional<plc::AxisConfig>> cfg(n);
  for (size_t i = 0; i < n; ++i) {
    raw[i] = MmToRaw(targetsMm[i]);
    cfg[i] = plc::LookupAxis(common::ToLowerAscii(axes[i]));
  }
  std::vector<bool> arrived(n, false);
  // A plain flag and time: g++ warns falsely about an optional here at -O2.
  bool linkLost = false;
  SteadyClock::time_point linkLossAt{};

  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;
  auto nextPoll = start + poll;
  auto nextProgress = start + kProgressPeriod;

  // Reads one axis's position and its difference to the target.
  struct Reading {
    bool ok = false;
    int32_t pos = 0;
    int64_t diff = 0;
  };
  auto readPos = [&](size_t i) {
    Reading r;
    if (!mb_) return r;
    auto p = mb_->ReadAxisPosition(axes[i]);
    if (!p.ok()) return r;
    r.ok = true;
    r.pos = *p;
    r.diff = std::llabs(static_cast<int64_t>(*p) - raw[i]);
    return r;
  };
  auto coil = [&](uint16_t addr) -> std::optional<bool> {
    if (!mb_) return std::nullopt;
    auto c = mb_->ReadSingleCoil(addr);
    if (!c.ok()) return std::nullopt;
    return *c;
  };

  for (;;) {
    const auto wake = std::min({nextPoll, nextProgress, deadline});
    if (SleepUntilOrCancelled(token, wake)) return CancelledError();
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      return Error::Format("axes %s positioning timeout after %s", axisList(axes).c_str(),
                           common::FormatDuration(timeout).c_str());
    }
    if (now >= nextProgress) {
      advance(nextProgress, kProgressPeriod, now);
      for (size_t i = 0; i < n && mb_; ++i) {
        const int32_t tol = getAxisToleranceRaw(axes[i]);
        auto ip = mb_->IsAxisInPosition(common::ToLowerAscii(axes[i]), raw[i], tol, velTolRaw);
        logf(
            "[Load] Axis %s in motion: pos=%.1f mm, target=%.1f mm (diff: %.1f mm, tol: "
            "±%.1f mm), vel=%.1f mm/s",
            upper(axes[i]).c_str(), ip.position / 10.0, targetsMm[i],
            std::llabs(static_cast<int64_t>(ip.position) - raw[i]) / 10.0, tol / 10.0,
            ip.velocity / 10.0);
      }
    }
    if (now < nextPoll) continue;
    advance(nextPoll, poll, now);

    if (!mbConnected()) {
      if (!linkLost) {
        linkLost = true;
        linkLossAt = now;
        logf(
            "[Load] Warning: Modbus connection temporarily lost during motion, waiting up to 3s "
            "for recovery...");
      } else if (now - linkLossAt > kLinkGrace) {
        return Error("modbus disconnected during axis motion (>3s)");
      }
      continue;
    }

    bool all = true;
    for (size_t i = 0; i < n; ++i) {
      if (cfg[i]) {
        const uint16_t faultCoil = cfg[i]->CoilLocate + plc::kFaultCoilOffset;
        if (coil(faultCoil).value_or(false)) {
          return Error::Format("axis %s entered FAULT state (Coil %d = 1)", axes[i].c_str(),
                               faultCoil);
        }
      }
      if (arrived[i]) continue;
      if (cfg[i]) {
        auto locate = coil(cfg[i]->CoilLocate);
        if (!locate || *locate) {
          all = false;
          continue;
        }
      }
      auto r = readPos(i);
      if (!r.ok) {
        all = false;
        continue;
      }
      const int32_t tol = getAxisToleranceRaw(axes[i]);
      if (r.diff > tol) {
        return Error::Format(
            "axis %s locate coil %d cleared to 0 but position error out of tolerance (pos=%.1f "
            "mm, target=%.1f mm, diff=%.1f mm > tol=±%.1f mm)",
            axes[i].c_str(), cfg[i] ? cfg[i]->CoilLocate : 0, r.pos / 10.0, targetsMm[i],
            r.diff / 10.0, tol / 10.0);
      }
      arrived[i] = true;
      if (cfg[i]) {
        logf(
            "[Load] Axis %s locate coil %d cleared (0), position within tolerance: pos=%.1f mm, "
            "target=%.1f mm (diff: %.1f mm <= tol: ±%.1f mm)",
            upper(axes[i]).c_str(), cfg[i]->CoilLocate, r.pos / 10.0, targetsMm[i], r.diff / 10.0,
            tol / 10.0);
      }
    }
    if (!all) {
      linkLost = false;
      continue;
    }

    // Every axis reported arrival: re-check them all at once, so that an axis
    // that moved off or faulted meanwhile is caught.
    bool verdict = true;
    for (size_t i = 0; i < n && verdict; ++i) {
      if (cfg[i]) {
        const uint16_t faultCoil = cfg[i]->CoilLocate + plc::kFaultCoilOffset;
        if (coil(faultCoil).value_or(false)) {
          return Error::Format("axis %s entered FAULT state during final re-check (Coil %d = 1)",
                               axes[i].c_str(), faultCoil);
        }
        auto locate = coil(cfg[i]->CoilLocate);
        if (!locate) {
          verdict = false;
          break;
        }
        if (*locate) {
          arrived[i] = false;
          verdict = false;
          break;
        }
      }
      auto r = readPos(i);
      if (!r.ok) {
        verdict = false;
        break;
      }
      const int32_t tol = getAxisToleranceRaw(axes[i]);
      if (r.diff > tol) {
        return Error::Format(
            "axis %s failed final position re-check after all locate coils cleared (coil %d=0, "
            "pos=%.1f mm, target=%.1f mm, diff=%.1f mm > tol=±%.1f mm)",
            axes[i].c_str(), cfg[i] ? cfg[i]->CoilLocate : 0, r.pos / 10.0, targetsMm[i],
            r.diff / 10.0, tol / 10.0);
      }
    }
    if (verdict) return common::OkStatus();
    linkLost = false;
  }
}

Status LoadWorkflow::waitForTransform(const CancelToken& token, std::chrono::nanoseconds timeout) {
  std::chrono::nanoseconds poll;
  {
    std::lock_guard lk(mu_);
    poll = pollInterval_.count() > 0 ? pollInterval_ : std::chrono::nanoseconds(100ms);
  }
  const uint16_t reg = mb_ ? mb_->GetTransformTriggerReg() : plc::kTransformTrigger;
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout;
  auto nextPoll = start + poll;
  for (;;) {
    if (SleepUntilOrCancelled(token, std::min(nextPoll, deadline))) return CancelledError();
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      return Error::Format("transform timeout after %s (register %d did not return to 0)",
                           common::FormatDuration(timeout).c_str(), reg);
    }
    if (now < nextPoll) continue;
    advance(nextPoll, poll, now);
    if (!mb_) continue;
    auto v = mb_->ReadTransformStatus();
    if (v.ok() && *v == 0) return common::OkStatus();
  }
}

}  // namespace crane
