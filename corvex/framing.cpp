#include "corvex/framing.h"

#include <cstring>

namespace corvex {

std::shared_ptr<char[]> LineFramer::NewReadBuffer() {
  return std::shared_ptr<char[]>(new char[kReadSize]);
}

void LineFramer::append(const char* data, size_t n) {
  if (!pending_) pending_ = std::shared_ptr<char[]>(new char[kMaxLine]);
  memcpy(pending_.get() + pending_size_, data, n);
  pending_size_ += n;
}

LineFramer::Output LineFramer::Push(std::shared_ptr<char[]> read, size_t n) {
  Output out;
  if (n == 0) return out;
  const char* r = read.get();
  const size_t p = pending_size_;

  if (r[n - 1] == '\n') {
    pending_size_ = 0;
    if (p == 0) {
      out.chunk = Chunk{std::move(read), 0, n};  // the common case: no copy
    } else if (p + n > kMaxLine) {
      out.error = kTooLongAfterPending;
    } else {
      pending_size_ = p;
      append(r, n);
      out.chunk = Chunk{std::move(pending_), 0, p + n};
      pending_size_ = 0;
    }
    return out;
  }

  const void* lf = memrchr(r, '\n', n);
  if (lf == nullptr) {
    if (p + n < kMaxLine) {
      append(r, n);
    } else {
      pending_size_ = 0;
      out.error = kTooLongWithoutLf;
    }
    return out;
  }

  const size_t k = static_cast<size_t>(static_cast<const char*>(lf) - r);
  if (p + k + 1 > kMaxLine) {
    pending_size_ = 0;
    out.error = kTooLongBeforeLf;
    return out;
  }
  if (p == 0) {
    out.chunk = Chunk{read, 0, k + 1};
  } else {
    append(r, k + 1);
    out.chunk = Chunk{std::move(pending_), 0, p + k + 1};
  }
  pending_size_ = 0;
  append(r + k + 1, n - k - 1);
  return out;
}

char* LineFramer::ReadTarget() {
  if (pending_size_ > 0 && pending_size_ + kReadSize <= kMaxLine) {
    in_place_ = true;
    return pending_.get() + pending_size_;
  }
  in_place_ = false;
  fresh_ = NewReadBuffer();
  return fresh_.get();
}

LineFramer::Output LineFramer::Commit(size_t n) {
  if (!in_place_) return Push(std::move(fresh_), n);
  in_place_ = false;
  Output out;
  if (n == 0) return out;
  // The read sits behind p pending bytes, and p + kReadSize <= kMaxLine, so
  // only the limit without any LF can be reached here.
  const size_t p = pending_size_;
  const char* r = pending_.get() + p;
  if (r[n - 1] == '\n') {
    out.chunk = Chunk{std::move(pending_), 0, p + n};
    pending_size_ = 0;
    return out;
  }
  const void* lf = memrchr(r, '\n', n);
  if (lf == nullptr) {
    if (p + n < kMaxLine) {
      pending_size_ = p + n;
    } else {
      pending_size_ = 0;
      out.error = kTooLongWithoutLf;
    }
    return out;
  }
  const size_t k = static_cast<size_t>(static_cast<const char*>(lf) - r);
  std::shared_ptr<char[]> full = std::move(pending_);
  out.chunk = Chunk{full, 0, p + k + 1};
  pending_size_ = 0;
  append(r + k + 1, n - k - 1);  // into a new pending buffer
  return out;
}

}  // namespace corvex
