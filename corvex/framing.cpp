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

}  // namespace corvex
