// hub.h: the scene program's side of the hub link. Starts the link, takes
// every received line into a bounded queue without ever making the link's
// reader wait, and hands the lines in arrival order to the document on one
// consumer task. Sends the document's chat texts while the link is up.
//
// Threads: the link's reader is the only producer of the queue, the consumer
// task the only consumer; the counters are atomics read by the web server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "libcommon/bounded_queue.h"
#include "liblink/link_client.h"
#include "vantor/document/doc.h"
#include "vantor/document/snapshot.h"

namespace vantor {

inline constexpr size_t kHubRxQueueLines = 8192;
// The lines the queue holds together never exceed this many bytes: a line can
// be up to 1 MiB, and 8192 of those would be 8 GiB. Scan lines are ~20 KB,
// so a full queue of them stays well inside it.
inline constexpr int64_t kHubRxQueueBytes = int64_t{256} << 20;
// Chat and scan data.
inline constexpr uint32_t kHubReceiveMask = 0x600;

class Hub {
 public:
  // `link` is the process's link unless a test brings its own.
  Hub(std::string addr, uint32_t line_no, Doc& doc, liblink::Link& link = liblink::ProcessLink(),
      size_t rx_capacity = kHubRxQueueLines, int64_t rx_byte_capacity = kHubRxQueueBytes);
  // Ends the consumer and the link, and waits for both.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Logs the connect line and starts the link task and the consumer task.
  void Start();
  // Ends the consumer task; lines still queued are not handled. The link
  // itself is stopped by its own Stop.
  void Stop();
  // Encodes and queues one chat text while the link is up; dropped otherwise.
  void SendChat(const std::string& text);
  int64_t Dropped() const { return rxDropped_.load(); }
  HubInfo Info() const;

  // The link's line callback: counts the bytes and queues the line.
  void onLine(const std::string& line);

 private:
  void consume(std::stop_token st);

  const std::string addr_;
  const uint32_t lineNo_;
  Doc& doc_;
  liblink::Link& link_;
  common::BoundedQueue<std::string> rx_;
  common::BoundedQueue<int> quit_{1};
  std::atomic<int64_t> rxBytes_{0};
  std::atomic<int64_t> rxDropped_{0};
  const int64_t rxByteCapacity_;
  std::atomic<int64_t> rxQueuedBytes_{0};
  std::jthread linkTask_;
  std::jthread consumer_;
};

}  // namespace vantor
