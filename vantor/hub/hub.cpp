// hub.cpp: the hub adapter.
#include "vantor/hub/hub.h"

#include <chrono>

#include "libcommon/logger.h"
#include "vantor/document/protocol.h"
#include "liblink/hub_envelope.h"

namespace vantor {

Hub::Hub(std::string addr, uint32_t line_no, Doc& doc, liblink::Link& link, size_t rx_capacity,
         int64_t rx_byte_capacity)
    : addr_(std::move(addr)),
      lineNo_(line_no),
      doc_(doc),
      link_(link),
      rx_(rx_capacity),
      rxByteCapacity_(rx_byte_capacity) {}

// The consumer ends first, so no line reaches the document while the link is shut down. The link
// task runs link_.Start, so link_.Stop has to come before the join that waits for it.
Hub::~Hub() {
  Stop();
  if (linkTask_.joinable()) {
    link_.Stop();
    linkTask_.join();
  }
}

void Hub::Start() {
  common::Logf("[Hub] Connecting to corvex at %s (Line: %u)...", addr_.c_str(), lineNo_);
  linkTask_ = std::jthread([this] {
    link_.Start(addr_, lineNo_, kHubReceiveMask, [this](const std::string& l) { onLine(l); });
  });
  consumer_ = std::jthread([this](std::stop_token st) { consume(st); });
}

void Hub::Stop() {
  quit_.Close();
  rx_.Close();
  if (consumer_.joinable()) {
    consumer_.request_stop();
    // A thread that joins itself gets a std::system_error, so a Stop called from within line
    // handling only requests the end.
    if (consumer_.get_id() != std::this_thread::get_id()) consumer_.join();
  }
}

void Hub::onLine(const std::string& line) {
  const int64_t size = static_cast<int64_t>(line.size());
  // The extra byte stands for the line end; dropped lines are counted too.
  rxBytes_.fetch_add(size + 1);
  // The reader is the only producer, so the budget can only shrink between
  // this test and the push.
  const bool fits = rxQueuedBytes_.load() + size <= rxByteCapacity_;
  // The bytes are reserved before the push, because the consumer may pop the line and subtract its
  // size at once. A failed push gives them back.
  if (fits) rxQueuedBytes_.fetch_add(size);
  if (!fits || !rx_.TryPush(line)) {
    if (fits) rxQueuedBytes_.fetch_sub(size);
    if (rx_.Closed()) return;  // shutting down
    rxDropped_.fetch_add(1);
    common::Logf("[Hub] RX queue full, dropped line");
  }
}

void Hub::consume(std::stop_token st) {
  while (!st.stop_requested() && !quit_.Closed()) {
    // The timeout makes the loop look at the stop conditions at least every 200 ms while no lines
    // arrive.
    std::optional<std::string> line = rx_.Pop(std::chrono::milliseconds(200));
    if (!line) continue;
    rxQueuedBytes_.fetch_sub(static_cast<int64_t>(line->size()));
    if (quit_.Closed()) return;
    // An exception leaving the thread function would end the process through std::terminate; here
    // it costs one line.
    try {
      doc_.HandleLine(*line);
    } catch (const std::exception& e) {
      common::Logf("[Hub] line handling failed: %s", e.what());
    }
  }
}

void Hub::SendChat(const std::string& text) {
  if (!link_.IsConnected()) return;
  link_.Send(liblink::ChatLine(text));
}

HubInfo Hub::Info() const {
  HubInfo h;
  h.Connected = link_.IsConnected();
  h.Addr = addr_;
  h.LineNo = lineNo_;
  h.RxBytes = rxBytes_.load();
  return h;
}

}  // namespace vantor
