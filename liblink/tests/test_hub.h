// test_hub.h: test fixtures for the link client: a small line hub on
// 127.0.0.1 that records what each client sends, a listener that never
// answers a dial, and a capture of the process log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace liblink::testing {

using namespace std::chrono_literals;

// Accepts any number of clients; each connection's received bytes are kept.
class TestHub {
 public:
  // Port 0: any free port.
  explicit TestHub(int port = 0);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until `count` connections have been accepted.
  bool WaitForClients(size_t count, std::chrono::milliseconds timeout);
  // Waits until connection `conn` has sent at least `n` whole lines and
  // returns the first n (without LF); nullopt at time-out.
  std::optional<std::vector<std::string>> WaitForLines(size_t conn, size_t n,
                                                       std::chrono::milliseconds timeout);
  // Waits until connection `conn` has been closed by the client.
  bool WaitForClientClosed(size_t conn, std::chrono::milliseconds timeout);
  std::string Received(size_t conn);
  bool SendTo(size_t conn, std::string_view data);
  // While paused the hub reads nothing, so its clients' writes back up.
  void PauseReading(bool paused);
  // Closes the listener and every connection.
  void Close();

 private:
  struct Conn {
    int fd = -1;
    std::string received;
    bool closed = false;
  };
  void acceptLoop();
  void readLoop(std::shared_ptr<Conn> c);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool stopping_ = false;
  bool paused_ = false;
  std::vector<std::thread> threads_;
};

// A listening socket whose accept queue is full, so a dial to it hangs
// until the dialler gives up.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  bool ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

// Collects every line of the process log while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1);
  size_t Count(std::string_view needle);
  // Lines that are exactly `text` (behind the time stamp).
  size_t CountExact(std::string_view text);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace liblink::testing
