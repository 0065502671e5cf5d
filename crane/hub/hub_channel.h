// hub_channel.h: HubChannel, the hub manager's link and chat side: runs the
// process's hub link on a task of its own, frames outgoing texts as chat
// lines, queues the received chat lines (bounded; scan data is dropped) and
// hands them, and a tick every period, to the manager's handlers on its own
// processing task, one at a time, in order. stopMu_ guards the start and stop
// flags only; no handler runs under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crane/hub/hub_wiring.h"
#include "libcommon/bounded_queue.h"

namespace liblink {
class Link;
}

namespace crane {

// Periods of the processing loop and the link it drives; tests shorten them.
struct HubTiming {
  std::chrono::milliseconds tick{2000};       // periodic reports
  std::chrono::milliseconds posRecent{1500};  // a pos chat younger than this skips the tick's
  liblink::Link* link = nullptr;              // null: the process's one link
};

class HubChannel {
 public:
  static constexpr size_t kRxQueueCapacity = 64;
  static constexpr uint32_t kReceiveMask = 0x600;

  // What the processing task runs: the periodic reports, and one received line.
  struct Handlers {
    std::function<void()> tick;
    std::function<void(const std::string& line)> line;
  };
  HubChannel(const HubWiring& wiring, const HubTiming& timing, Handlers handlers);
  // Stops and waits for the link's loop to return.
  ~HubChannel();
  HubChannel(const HubChannel&) = delete;
  HubChannel& operator=(const HubChannel&) = delete;

  // Logs "[Hub] Connecting to corvex at %s (Line: %d)...", runs the link on a
  // task of its own and starts the processing task. Returns at once. Called once.
  void Start();
  // Idempotent: gives the stop signal, stops the link, waits for the
  // processing task and logs "[Hub] Hub manager stopped.". Does not wait for the link.
  void Stop();
  bool IsConnected() const;

  // Frames the text as a chat line and hands it to the link; never fails.
  void SendChat(const std::string& text);
  // A trimmed text that already is a hub line goes out as it is (plus LF),
  // any other non-empty text as a chat line; an empty one sends nothing.
  void SendRawOrChat(const std::string& text);

  // The chat text of a received line, logged as "[Hub] Received command: %s";
  // none when the line is not an accepted chat line.
  static std::optional<std::string> AcceptCommand(const std::string& line);

 private:
  void processLoop();
  void onLinkLine(const std::string& line);
  void sendLine(const std::string& line);

  const HubWiring& wiring_;
  const HubTiming timing_;
  const Handlers handlers_;
  liblink::Link* link_;

  // stopChan
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  bool started_ = false;

  common::BoundedQueue<std::string> rxChan_{kRxQueueCapacity};
  std::thread loopThread_;  // processLoop (the wait count)
  std::thread linkThread_;  // the link's reconnect loop
};

}  // namespace crane
