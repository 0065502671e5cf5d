// bounded_queue.h: the one queue type between tasks. Fixed capacity; TryPush
// never blocks (the caller logs the drop), Pop waits with a deadline. Close()
// wakes every waiter; after it, pushes fail and pops drain what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to `timeout` for an item; nullopt on time-out or when closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> Pop(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return takeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    return takeLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked() {
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace common
