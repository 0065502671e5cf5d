/*
 * Hands console texts from the calling threads to one detached writer thread through a bounded
 * queue. A counter of unfinished texts links the two sides: put raises it, the writer lowers it
 * after the write, and flush polls it until it reaches zero or time runs out.
 */
#include "plc/console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "libcommon/bounded_queue.h"

namespace plc {
namespace {

// Room for minutes of event lines; a stalled reader costs at most this many
// texts of memory.
constexpr size_t kQueueCapacity = 1024;

struct Text {
  FILE* stream;
  std::string text;
};

class Console {
 public:
  Console() : queue_(kQueueCapacity) {
    std::thread([this] { run(); }).detach();
  }

  void put(FILE* stream, std::string text) {
    // Counted before the push, because the writer could otherwise finish the text first and flush
    // could see zero too early. A refused text is taken off again.
    pending_.fetch_add(1);
    if (!queue_.TryPush(Text{stream, std::move(text)})) pending_.fetch_sub(1);
  }

  void flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void run() {
    for (;;) {
      std::optional<Text> t = queue_.Pop(std::chrono::seconds(1));
      if (!t) continue;
      std::fwrite(t->text.data(), 1, t->text.size(), t->stream);
      std::fflush(t->stream);
      // Lowered only after fflush, so a zero count means the texts have left the stdio buffer too.
      pending_.fetch_sub(1);
    }
  }

  common::BoundedQueue<Text> queue_;
  std::atomic<long> pending_{0};
};

// Never destroyed: the writer thread runs until the process ends.
Console& console() {
  // The first call from any thread creates the object and starts the writer.
  static Console* c = new Console();
  return *c;
}

}  // namespace

void printOut(const std::string& text) {
  console().put(stdout, text + "\n");
}
void printErr(const std::string& text) {
  console().put(stderr, text + "\n");
}
void writeOut(const std::string& text) {
  console().put(stdout, text);
}
void flushConsole(std::chrono::milliseconds timeout) {
  console().flush(timeout);
}

}  // namespace plc
