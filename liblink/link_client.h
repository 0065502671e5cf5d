// link_client.h: the line-oriented TCP client of the hub.
//
// A Link keeps one connection to the hub at a time: every turn of its
// reconnect loop pauses, looks the host up, dials with a time-out and, once
// connected, runs one reader and one writer task until either ends. The
// writer sends the registration line first, then the queued lines; the
// reader hands every received line to the callback. The 32-line send queue
// belongs to the Link, not to a connection, so lines sent while the hub is
// down go out after the next registration line.
//
// Each process uses one link, reached through the free functions at the
// bottom; tests build their own Link objects with short pauses.
//
// Threads: Start runs the loop on the calling thread and returns after Stop.
// Stop, Send and IsConnected may be called from any thread at any time, also
// before Start. The line callback runs on the reader thread and must return
// quickly. A Link must outlive its Start call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace liblink {

using LineCallback = std::function<void(const std::string& line)>;

struct LinkOptions {
  // Pause before every connection attempt, the first one included.
  std::chrono::milliseconds pause = std::chrono::seconds(3);
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  // A received line longer than this is dropped and logged.
  size_t max_line = 1 << 20;
};

class Link {
 public:
  static constexpr size_t kSendQueueCapacity = 32;

  explicit Link(LinkOptions opts = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs the reconnect loop until a stop request is taken. `addr` is
  // "host:port"; relay_id and mask go into the registration line; on_line
  // gets each received line without its LF (a CR before it stays).
  void Start(const std::string& addr, uint32_t relay_id, uint32_t mask, LineCallback on_line);
  // Posts a stop request, cuts a dial in progress short and resets the live
  // connection. Does not wait for Start to return.
  void Stop();
  // Queues one whole hub line (the caller supplies the LF) without waiting;
  // a full queue drops it with "Server write chan is FULL".
  void Send(std::string_view line);
  // True from a successful dial until that session has ended. Never waits.
  bool IsConnected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's one link, with the built-in pauses and time-outs.
Link& ProcessLink();
void Start(const std::string& addr, uint32_t relay_id, uint32_t mask, LineCallback on_line);
void Stop();
void Send(std::string_view line);
bool IsConnected();

}  // namespace liblink
