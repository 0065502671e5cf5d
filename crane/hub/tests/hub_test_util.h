// hub_test_util.h: records what a HubManager sends, as the chat texts a hub
// client would decode, and plays the link state. Test code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "crane/hub/hub_manager.h"
#include "liblink/hub_envelope.h"

namespace crane::testing {

class SentTexts {
 public:
  // Binds the manager's send and link test to this recorder.
  void Attach(HubManager& h) {
    h.sendFn = [this](const std::string& line) {
      std::string l = line;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      auto text = liblink::AcceptChat(l);
      {
        std::lock_guard lk(mu_);
        texts_.push_back(text ? *text : "RAW:" + l);
      }
      cv_.notify_all();
    };
    h.isConnFn = [this] { return connected.load(); };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  // Texts that begin with `prefix`.
  std::vector<std::string> With(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& t : texts_)
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    return out;
  }
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(std::count_if(texts_.begin(), texts_.end(), [&](auto& t) {
               return t.rfind(prefix, 0) == 0;
             })) >= count;
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    texts_.clear();
  }
  std::atomic<bool> connected{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

}  // namespace crane::testing
