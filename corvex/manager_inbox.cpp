#include "corvex/manager_inbox.h"

namespace corvex {

template <typename Q, typename T>
bool ManagerInbox::putWaiting(Q& q, size_t cap, T item) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    while (!closed_ && q.size() >= cap) room_cv_.wait_for(lk, std::chrono::seconds(1));
    if (closed_) return false;
    q.push_back(std::move(item));
  }
  ready_cv_.notify_one();
  return true;
}

bool ManagerInbox::PutRegister(std::shared_ptr<Client> c) {
  return putWaiting(register_, kRegisterSlots, std::move(c));
}

bool ManagerInbox::PutUnregister(std::shared_ptr<Client> c) {
  return putWaiting(unregister_, kUnregisterSlots, std::move(c));
}

bool ManagerInbox::PutBroadcast(RelayItem item) {
  return putWaiting(broadcast_, kBroadcastSlots, std::move(item));
}

bool ManagerInbox::TryPutInfo() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || info_) return false;
    info_ = true;
  }
  ready_cv_.notify_one();
  return true;
}

bool ManagerInbox::TryPutQuit() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || quit_) return false;
    quit_ = true;
  }
  ready_cv_.notify_one();
  return true;
}

std::optional<ManagerInbox::Event> ManagerInbox::Take(std::chrono::milliseconds timeout) {
  std::optional<Event> ev;
  {
    std::unique_lock<std::mutex> lk(mu_);
    ready_cv_.wait_for(lk, timeout, [&] {
      return quit_ || info_ || !register_.empty() || !unregister_.empty() || !broadcast_.empty();
    });
    if (quit_) {
      quit_ = false;
      ev = Event{Kind::kQuit, nullptr, {}};
    } else if (!register_.empty()) {
      ev = Event{Kind::kRegister, std::move(register_.front()), {}};
      register_.pop_front();
    } else if (!unregister_.empty()) {
      ev = Event{Kind::kUnregister, std::move(unregister_.front()), {}};
      unregister_.pop_front();
    } else if (info_) {
      info_ = false;
      ev = Event{Kind::kInfo, nullptr, {}};
    } else if (!broadcast_.empty()) {
      ev = Event{Kind::kBroadcast, nullptr, std::move(broadcast_.front())};
      broadcast_.pop_front();
    }
  }
  if (ev && (ev->kind == Kind::kRegister || ev->kind == Kind::kUnregister ||
             ev->kind == Kind::kBroadcast)) {
    room_cv_.notify_all();
  }
  return ev;
}

std::vector<std::shared_ptr<Client>> ManagerInbox::Close() {
  std::vector<std::shared_ptr<Client>> waiting;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& c : register_) waiting.push_back(std::move(c));
    register_.clear();
    unregister_.clear();
    broadcast_.clear();
  }
  room_cv_.notify_all();
  return waiting;
}

}  // namespace corvex
