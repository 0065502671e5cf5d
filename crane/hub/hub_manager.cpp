// hub_manager.cpp: construction, start and stop, sending, the motion and hook
// reports and the processing loop of HubManager.
#include "crane/hub/hub_manager.h"

#include <cctype>
#include <exception>
#include <limits>
#include <utility>

#include "crane/plc_link/modbus_client.h"
#include "crane/machine/units.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/text.h"
#include "liblink/hub_envelope.h"
#include "liblink/link_client.h"

namespace crane {

namespace {

// A position relative to an origin, both from the PLC: in 64 bits, so that
// extreme register values saturate instead of overflowing.
int32_t Relative(int32_t pos, int32_t origin) {
  const int64_t d = int64_t{pos} - origin;
  if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (d < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

const AxisLimits* LimitsOf(const LimitsData& l, const std::string& axis) {
  if (axis == "x") return &l.X;
  if (axis == "y") return &l.Y;
  if (axis == "z") return &l.Z;
  return nullptr;
}

}  // namespace

HubManager::HubManager(std::string addrPort_, uint32_t lineNo_, std::shared_ptr<StateMachine> sm_,
                       std::shared_ptr<ModbusClient> mb_, HubTiming timing)
    : addrPort(std::move(addrPort_)),
      lineNo(lineNo_),
      sm(std::move(sm_)),
      mb(std::move(mb_)),
      timing_(timing),
      link_(timing.link != nullptr ? timing.link : &liblink::ProcessLink()) {}

HubManager::~HubManager() {
  Stop();
  if (linkThread_.joinable()) linkThread_.join();
}

std::shared_ptr<HubManager> NewHubManager(const std::string& addrPort, uint32_t lineNo,
                                          std::shared_ptr<StateMachine> sm,
                                          std::shared_ptr<ModbusClient> mb, HubTiming timing) {
  return std::make_shared<HubManager>(addrPort, lineNo, std::move(sm), std::move(mb), timing);
}

// ---- lifecycle ----

void HubManager::Start() {
  {
    std::lock_guard lk(stopMu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  common::Logf("[Hub] Connecting to corvex at %s (Line: %u)...", addrPort.c_str(), lineNo);
  linkThread_ = std::thread([this] {
    link_->Start(addrPort, lineNo, kReceiveMask,
                 [this](const std::string& line) { onLinkLine(line); });
  });
  loopThread_ = std::thread([this] { processLoop(); });
}

void HubManager::Stop() {
  {
    std::lock_guard lk(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  rxChan_.Close();  // wakes processLoop
  bool started = false;
  {
    std::lock_guard lk(stopMu_);
    started = started_;
  }
  // A link this manager never started is left alone: a stop request posted
  // into it would end a later Start at once.
  if (started) link_->Stop();
  // The link's task ends once its Stop is seen; the link callback only queues,
  // so this never waits on the loop below.
  if (linkThread_.joinable() && linkThread_.get_id() != std::this_thread::get_id())
    linkThread_.join();
  if (loopThread_.joinable()) {
    if (loopThread_.get_id() == std::this_thread::get_id()) {
      loopThread_.detach();  // Stop from a command on the loop itself: it ends on return
    } else {
      loopThread_.join();
    }
  }
  common::Logf("[Hub] Hub manager stopped.");
}

bool HubManager::IsConnected() const {
  if (isConnFn) return isConnFn();
  return link_->IsConnected();
}

void HubManager::onLinkLine(const std::string& line) {
  // Scan data is vantor's business; dropping it here keeps a scan's stream of
  // frames from filling the queue in front of a stop or status command.
  if (!liblink::IsChatLine(line)) return;
  if (rxChan_.TryPush(line)) return;
  if (rxChan_.Closed()) return;  // stopping: nobody takes lines any more
  common::Logf("[Hub] RX queue full, dropped message");
}

// ---- sending ----

void HubManager::sendLine(const std::string& line) {
  if (sendFn) {
    sendFn(line);
    return;
  }
  link_->Send(line);
}

void HubManager::SendChat(const std::string& text) {
  sendLine(liblink::ChatLine(text));
}

void HubManager::SendRawOrChat(const std::string& text) {
  if (auto line = liblink::RawOrChatLine(text)) sendLine(*line);
}

void HubManager::SendPosChat(int32_t x, int32_t y, int32_t z) {
  {
    std::lock_guard lk(posMu_);
    lastPosSentAt_ = std::chrono::steady_clock::now();
  }
  SendChat(common::Sprintf("pos %d %d %d", x, y, z));
}

// ---- hooks and shape ----

void HubManager::SetHookGrabThresholdMm(double mm) {
  if (!(mm > 0)) return;
  int32_t raw = MmToRaw(mm);
  std::lock_guard lk(posMu_);
  hookThresholdRaw_ = raw;
}

int32_t HubManager::GetHookGrabThresholdRaw() const {
  std::lock_guard lk(posMu_);
  return hookThresholdRaw_ > 0 ? hookThresholdRaw_ : kDefaultHookThresholdRaw;
}

void HubManager::SetHookShape(const std::string& word) {
  std::string w = common::ToLowerAscii(liblink::TrimSpace(word));
  std::string shape = (w == "r" || w == "rect" || w == "square" || w == "口字" || w == "口字形")
                          ? "square"
                          : "line";
  {
    std::lock_guard lk(posMu_);
    hookShape_ = shape;
  }
  if (IsConnected()) SendChat("vantor hooks shape " + shape);
}

std::string HubManager::GetHookShape() const {
  std::lock_guard lk(posMu_);
  return hookShape_.empty() ? "line" : hookShape_;
}

std::string HubManager::FormatHooksChatMsg(int32_t thresholdRaw, const MotionData& m) {
  if (thresholdRaw <= 0) thresholdRaw = kDefaultHookThresholdRaw;
  int h[4];
  for (int i = 0; i < 4; i++) h[i] = m.Hooks[i].Position < thresholdRaw ? 1 : 0;
  return common::Sprintf("vantor hooks %d,%d,%d,%d pos=%.1f,%.1f,%.1f,%.1f", h[0], h[1], h[2], h[3],
                         RawToMm(m.Hooks[0].Position), RawToMm(m.Hooks[1].Position),
                         RawToMm(m.Hooks[2].Position), RawToMm(m.Hooks[3].Position));
}

// ---- motion ----

int32_t HubManager::GetOriginRaw(const std::string& axisName, const LimitsData* limits) const {
  const std::string axis = common::ToLowerAscii(axisName);
  if (mb) {
    auto [ref, has] = mb->GetRefPoint();
    if (has && ref.Valid) {
      if (axis == "x") return MmToRaw(ref.X);
      if (axis == "y") return MmToRaw(ref.Y);
      if (axis == "z") return MmToRaw(ref.Z);
    }
  }
  LimitsData l;
  if (limits != nullptr) {
    l = *limits;
  } else if (mb) {
    l = mb->GetLimitsData().limits;
  }
  const AxisLimits* a = LimitsOf(l, axis);
  if (a == nullptr) return 0;
  if (a->Max == 0 && a->Min == 0) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(a->Max) + a->Min) / 2);
}

void HubManager::OnMotionUpdate(const MotionData& motion, const LimitsData& limits) {
  bool moving = false;
  bool hooksChanged = false;
  int holding = 0;
  int32_t threshold = 0;
  std::array<bool, 4> flags{};
  {
    std::lock_guard lk(posMu_);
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
      hooksChanged = !hasLastHooks_ || flags != lastHookStates_;
      if (hooksChanged) {
        lastHookStates_ = flags;
        hasLastHooks_ = true;
      }
    }
  }
  if (!IsConnected()) return;
  if (moving) {
    SendPosChat(Relative(motion.X.Position, GetOriginRaw("x", &limits)),
                Relative(motion.Y.Position, GetOriginRaw("y", &limits)),
                Relative(motion.Z.Position, GetOriginRaw("z", &limits)));
  }
  if (hooksChanged) {
    SendChat(FormatHooksChatMsg(threshold, motion));
    common::Logf(
        "[Hub] Grab hook states changed (threshold < %.1f mm): H1=%s(%.1fmm) H2=%s(%.1fmm) "
        "H3=%s(%.1fmm) H4=%s(%.1fmm) -> holding=%d/4",
        RawToMm(threshold), common::FormatBool(flags[0]), RawToMm(motion.Hooks[0].Position),
        common::FormatBool(flags[1]), RawToMm(motion.Hooks[1].Position),
        common::FormatBool(flags[2]), RawToMm(motion.Hooks[2].Position),
        common::FormatBool(flags[3]), RawToMm(motion.Hooks[3].Position), holding);
  }
}

// ---- processing loop ----

void HubManager::processLoop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + timing_.tick;
  for (;;) {
    {
      std::lock_guard lk(stopMu_);
      if (stopped_) break;
    }
    auto now = Clock::now();
    if (now >= next) {
      periodicReports();
      next += timing_.tick;
      if (next <= now) next = now + timing_.tick;  // a slow command: no burst of ticks
      continue;
    }
    auto line = rxChan_.Pop(next - now);
    if (!line) continue;
    try {
      handleMessage(*line);
    } catch (const std::exception& e) {
      common::Logf("[Hub] Error handling received message: %s", e.what());
    } catch (...) {
      common::Logf("[Hub] Error handling received message");
    }
  }
}

void HubManager::periodicReports() {
  if (!IsConnected()) return;
  const bool mbConn = mb && mb->IsConnected();
  const char* state = sm ? String(sm->GetState()) : "UNKNOWN";
  SendChat(
      common::Sprintf("crane status state=%s mb_connected=%s", state, common::FormatBool(mbConn)));
  if (!mbConn) return;
  const MotionData motion = mb->GetMotionData().motion;
  bool recent = false;
  {
    std::lock_guard lk(posMu_);
    recent =
        lastPosSentAt_ && std::chrono::steady_clock::now() - *lastPosSentAt_ < timing_.posRecent;
  }
  const bool fast = mb->IsFastPollActive();
  if (!recent && !fast) {
    const LimitsData limits = mb->GetLimitsData().limits;
    SendPosChat(Relative(motion.X.Position, GetOriginRaw("x", &limits)),
                Relative(motion.Y.Position, GetOriginRaw("y", &limits)),
                Relative(motion.Z.Position, GetOriginRaw("z", &limits)));
  }
  if (motion.HasHooks && !fast) {
    SendChat(FormatHooksChatMsg(GetHookGrabThresholdRaw(), motion));
    SendChat("vantor hooks shape " + GetHookShape());
  }
}

void HubManager::handleMessage(const std::string& line) {
  auto text = liblink::AcceptChat(line);
  if (!text) return;
  common::Logf("[Hub] Received command: %s", common::VisibleText(*text).c_str());
  dispatchCommand(*text);
}

bool HubManager::mbConnected() const {
  return mb && mb->IsConnected();
}

void HubManager::syncRefIfConnected() {
  if (mbConnected()) (void)mb->SyncRefPointFromPLC();
}

}  // namespace crane
