// chunk_queue.h: a client's `data` queue, a fixed ring of chunks. Several
// senders' readers put into it, a reader's run of chunks under one lock, and
// the client's writer takes out of it, a whole gathered write's worth under
// one lock. Put never waits: a full queue is the caller's to report. Close()
// ends it; the writer still takes what is left. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "corvex/chunk.h"

namespace corvex {

class ChunkQueue {
 public:
  explicit ChunkQueue(size_t slots) : ring_(slots) {}

  enum class Put { kQueued, kFull, kClosed };
  // Puts the chunks in order, as far as there is room: kFull when one of
  // them found the queue full (those before it are in), kQueued when all
  // are in. `*queued` tells how many went in.
  Put TryPutAll(std::span<const Chunk* const> cs, size_t* queued) {
    *queued = 0;
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Put::kClosed;
    for (const Chunk* c : cs) {
      if (size_ == ring_.size()) return Put::kFull;
      ring_[(head_ + size_) % ring_.size()] = *c;
      ++size_;
      ++*queued;
    }
    return Put::kQueued;
  }

  // Appends up to `max` chunks, oldest first, to `out`; true when the queue
  // is closed and nothing is left in it.
  bool TakeSome(size_t max, std::vector<Chunk>& out) {
    std::lock_guard<std::mutex> lk(mu_);
    for (; max > 0 && size_ > 0; --max, --size_) {
      out.push_back(std::move(ring_[head_]));  // the slot lets go of its buffer
      head_ = (head_ + 1) % ring_.size();
    }
    return closed_ && size_ == 0;
  }

  // Nothing to take, and more may come.
  bool Idle() const {
    std::lock_guard<std::mutex> lk(mu_);
    return size_ == 0 && !closed_;
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Chunk> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace corvex
