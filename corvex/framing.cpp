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

bool LineFramer::splitAtFirstLf(const std::shared_ptr<char[]>& read, size_t upto, Output& out) {
  const char* r = read.get();
  const size_t p = pending_size_;
  const auto* lf = static_cast<const char*>(memchr(r, '\n', upto));
  const size_t f = static_cast<size_t>(lf - r);  // there is an LF at upto - 1 at the latest
  if (p + f + 1 > kMaxLine) return false;       // the pending line itself is too long
  append(r, f + 1);
  out.chunk = Chunk{std::move(pending_), 0, p + f + 1};
  pending_size_ = 0;
  if (f + 1 < upto) out.rest = Chunk{read, f + 1, upto - f - 1};
  return true;
}

LineFramer::Output LineFramer::Push(std::shared_ptr<char[]> read, size_t n) {
  Output out;
  if (n == 0) return out;
  const char* r = read.get();
  const size_t p = pending_size_;

  if (r[n - 1] == '\n') {
    if (p == 0) {
      out.chunk = Chunk{std::move(read), 0, n};  // the common case: no copy
    } else if (p + n > kMaxLine) {
      if (!splitAtFirstLf(read, n, out)) out.error = kTooLongAfterPending;
    } else {
      append(r, n);
      out.chunk = Chunk{std::move(pending_), 0, p + n};
    }
    pending_size_ = 0;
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
    if (!splitAtFirstLf(read, k + 1, out)) {
      pending_size_ = 0;
      out.error = kTooLongBeforeLf;
      return out;
    }
    append(r + k + 1, n - k - 1);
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
