// hub_channel.cpp: the hub manager's link, chat framing and processing loop.
#include "crane/hub/hub_channel.h"

#include <exception>
#include <utility>

#include "libcommon/logger.h"
#include "libcommon/text.h"
#include "liblink/hub_envelope.h"
#include "liblink/link_client.h"

namespace crane {

HubChannel::HubChannel(const HubWiring& wiring, const HubTiming& timing, Handlers handlers)
    : wiring_(wiring),
      timing_(timing),
      handlers_(std::move(handlers)),
      link_(timing.link != nullptr ? timing.link : &liblink::ProcessLink()) {}

HubChannel::~HubChannel() {
  Stop();
  if (linkThread_.joinable()) linkThread_.join();
}

// ---- lifecycle ----

void HubChannel::Start() {
  {
    std::lock_guard lk(stopMu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  common::Logf("[Hub] Connecting to corvex at %s (Line: %u)...", wiring_.addrPort.c_str(),
               wiring_.lineNo);
  linkThread_ = std::thread([this] {
    link_->Start(wiring_.addrPort, wiring_.lineNo, kReceiveMask,
                 [this](const std::string& line) { onLinkLine(line); });
  });
  loopThread_ = std::thread([this] { processLoop(); });
}

void HubChannel::Stop() {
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

bool HubChannel::IsConnected() const {
  if (wiring_.isConnFn) return wiring_.isConnFn();
  return link_->IsConnected();
}

void HubChannel::onLinkLine(const std::string& line) {
  // Scan data is vantor's business; dropping it here keeps a scan's stream of
  // frames from filling the queue in front of a stop or status command.
  if (!liblink::IsChatLine(line)) return;
  if (rxChan_.TryPush(line)) return;
  if (rxChan_.Closed()) return;  // stopping: nobody takes lines any more
  common::Logf("[Hub] RX queue full, dropped message");
}

// ---- sending ----

void HubChannel::sendLine(const std::string& line) {
  if (wiring_.sendFn) {
    wiring_.sendFn(line);
    return;
  }
  link_->Send(line);
}

void HubChannel::SendChat(const std::string& text) {
  sendLine(liblink::ChatLine(text));
}

void HubChannel::SendRawOrChat(const std::string& text) {
  if (auto line = liblink::RawOrChatLine(text)) sendLine(*line);
}

// ---- receiving ----

std::optional<std::string> HubChannel::AcceptCommand(const std::string& line) {
  auto text = liblink::AcceptChat(line);
  if (!text) return std::nullopt;
  common::Logf("[Hub] Received command: %s", common::VisibleText(*text).c_str());
  return text;
}

void HubChannel::processLoop() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + timing_.tick;
  for (;;) {
    {
      std::lock_guard lk(stopMu_);
      if (stopped_) break;
    }
    auto now = Clock::now();
    if (now >= next) {
      handlers_.tick();
      next += timing_.tick;
      if (next <= now) next = now + timing_.tick;  // a slow command: no burst of ticks
      continue;
    }
    auto line = rxChan_.Pop(next - now);
    if (!line) continue;
    try {
      handlers_.line(*line);
    } catch (const std::exception& e) {
      common::Logf("[Hub] Error handling received message: %s", e.what());
    } catch (...) {
      common::Logf("[Hub] Error handling received message");
    }
  }
}

}  // namespace crane
