/*
 * Passes requests from other threads to the manager, with every queue and flag guarded by mu_. A
 * put stores its item under the lock and then signals ready_cv_; Take removes one event per call
 * and passes freed room on, through room_cv_ to a waiting PutRegister or through unpark to a
 * parked leaving notice. Close sets closed_, after which puts are refused.
 */
#include "corvex/manager_inbox.h"

namespace corvex {

bool ManagerInbox::PutRegister(std::shared_ptr<Client> c) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Close also ends this wait, so closed_ is tested again before the item is stored.
    room_cv_.wait(lk, [&] { return closed_ || register_.size() < kRegisterSlots; });
    if (closed_) return false;
    register_.push_back(std::move(c));
  }
  ready_cv_.notify_one();
  return true;
}

template <typename T>
ManagerInbox::Put ManagerInbox::putParking(std::deque<T>& q,
                                           std::deque<std::pair<T, Resume>>& parked, size_t cap,
                                           T item, Resume resume) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Put::kRefused;
    // Items are parked only while q is full, so Take's wait condition needs to look at q alone.
    if (q.size() >= cap) {
      parked.emplace_back(std::move(item), std::move(resume));
      return Put::kParked;
    }
    q.push_back(std::move(item));
  }
  ready_cv_.notify_one();
  return Put::kTaken;
}

template <typename T>
void ManagerInbox::unpark(std::deque<T>& q, std::deque<std::pair<T, Resume>>& parked,
                          std::vector<Resume>& resumes) {
  // The oldest parked item takes the slot just freed, so later puts can't overtake it: with 32
  // queued and 2 parked, one Take leaves 32 queued and 1 parked.
  if (parked.empty()) return;
  q.push_back(std::move(parked.front().first));
  resumes.push_back(std::move(parked.front().second));
  parked.pop_front();
}

ManagerInbox::Put ManagerInbox::PutUnregister(std::shared_ptr<Client> c, Resume resume) {
  return putParking(unregister_, unregister_parked_, kUnregisterSlots, std::move(c),
                    std::move(resume));
}

bool ManagerInbox::PutDropped(std::shared_ptr<Client> c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    dropped_.push_back(std::move(c));
  }
  ready_cv_.notify_one();
  return true;
}

bool ManagerInbox::TryPutInfo() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Requests merge: while one is pending, another is turned down, and the manager sees a single
    // event.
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
  std::vector<Resume> resumes;
  bool register_room = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    ready_cv_.wait_for(lk, timeout, [&] {
      return quit_ || info_ || !register_.empty() || !dropped_.empty() || !unregister_.empty();
    });
    if (quit_) {
      quit_ = false;
      ev = Event{Kind::kQuit, nullptr};
    } else if (!register_.empty()) {
      // Registrations go before drops and leaving notices, so a client with both queued is taken
      // in before it is removed.
      ev = Event{Kind::kRegister, std::move(register_.front())};
      register_.pop_front();
      register_room = true;
    } else if (!dropped_.empty()) {
      ev = Event{Kind::kDropped, std::move(dropped_.front())};
      dropped_.pop_front();
    } else if (!unregister_.empty()) {
      ev = Event{Kind::kUnregister, std::move(unregister_.front())};
      unregister_.pop_front();
      unpark(unregister_, unregister_parked_, resumes);
    } else if (info_) {
      info_ = false;
      ev = Event{Kind::kInfo, nullptr};
    }
  }
  if (register_room) room_cv_.notify_one();
  // Called after the lock is released: a resume that puts again would otherwise deadlock on mu_,
  // which isn't recursive.
  for (auto& r : resumes) r();
  return ev;
}

std::vector<std::shared_ptr<Client>> ManagerInbox::Close() {
  std::vector<std::shared_ptr<Client>> waiting;
  std::vector<Resume> resumes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& c : register_) waiting.push_back(std::move(c));
    register_.clear();
    unregister_.clear();
    dropped_.clear();
    // The parked items are discarded but their resumes are kept, since each parked reader is still
    // waiting for its call.
    for (auto& p : unregister_parked_) resumes.push_back(std::move(p.second));
    unregister_parked_.clear();
  }
  room_cv_.notify_all();
  for (auto& r : resumes) r();
  return waiting;
}

}  // namespace corvex
