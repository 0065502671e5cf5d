/*
 * Turns a connection's reads into chunks that end in LF and carries the unfinished tail over to
 * the next read. Push finds the read's last LF, has complete join the pending bytes to everything
 * up to it, and has keep store what follows. Pending bytes sit in either held_ or pending_;
 * pending_size_ counts them in both cases.
 */
#include "corvex/framing.h"

#include <cstring>

namespace corvex {

std::shared_ptr<char[]> LineFramer::NewReadBuffer() {
  return std::shared_ptr<char[]>(new char[kReadSize]);
}

void LineFramer::append(const char* data, size_t n) {
  if (!pending_) pending_ = std::shared_ptr<char[]>(new char[kMaxLine]);
  // A held start goes to the front of pending_ first, so that the new bytes land right behind it;
  // pending_size_ already counts it.
  if (held_) {
    memcpy(pending_.get(), held_.get() + held_offset_, pending_size_);
    held_.reset();
  }
  memcpy(pending_.get() + pending_size_, data, n);
  pending_size_ += n;
}

void LineFramer::clear() {
  pending_size_ = 0;
  held_.reset();
}

Chunk LineFramer::complete(const std::shared_ptr<char[]>& read, size_t upto) {
  const size_t p = pending_size_;
  if (p == 0) return Chunk{read, 0, upto, nullptr, 0};  // the common case: no copy
  Chunk c;
  if (held_) {
    c = Chunk{std::move(held_), held_offset_, p + upto, read, upto};
  } else {
    append(read.get(), upto);
    // Moving pending_ out leaves it null, so the next append allocates a new buffer instead of
    // writing into bytes already handed out.
    c = Chunk{std::move(pending_), 0, p + upto, nullptr, 0};
  }
  clear();
  return c;
}

void LineFramer::keep(const std::shared_ptr<char[]>& read, size_t from, size_t n) {
  if (from == n) return;
  if (n - from >= kMinSplitHead) {
    held_ = read;
    held_offset_ = from;
    pending_size_ = n - from;
  } else {
    append(read.get() + from, n - from);
  }
}

bool LineFramer::splitAtFirstLf(const std::shared_ptr<char[]>& read, size_t upto, Output& out) {
  const char* r = read.get();
  const size_t p = pending_size_;
  const auto* lf = static_cast<const char*>(memchr(r, '\n', upto));
  const size_t f = static_cast<size_t>(lf - r);  // there is an LF at upto - 1 at the latest
  if (p + f + 1 > kMaxLine) return false;       // the pending line itself is too long
  // With 60000 bytes pending and a 32768-byte read whose first LF is at 100, chunk gets 60101
  // bytes and rest the other 32667.
  out.chunk = complete(read, f + 1);
  if (f + 1 < upto) out.rest = Chunk{read, f + 1, upto - f - 1, nullptr, 0};
  return true;
}

LineFramer::Output LineFramer::Push(std::shared_ptr<char[]> read, size_t n) {
  Output out;
  if (n == 0) return out;
  const char* r = read.get();
  const size_t p = pending_size_;

  if (r[n - 1] == '\n') {
    if (p != 0 && p + n > kMaxLine) {
      if (!splitAtFirstLf(read, n, out)) out.error = kTooLongAfterPending;
    } else {
      out.chunk = complete(read, n);
    }
    clear();
    return out;
  }

  const void* lf = memrchr(r, '\n', n);
  if (lf == nullptr) {
    // Strictly less, which leaves room for the LF: 65535 pending bytes can still end as a line of
    // 65536.
    if (p + n < kMaxLine) {
      append(r, n);
    } else {
      clear();
      out.error = kTooLongWithoutLf;
    }
    return out;
  }

  const size_t k = static_cast<size_t>(static_cast<const char*>(lf) - r);
  if (p + k + 1 > kMaxLine) {
    if (!splitAtFirstLf(read, k + 1, out)) {
      clear();
      out.error = kTooLongBeforeLf;
      return out;
    }
    keep(read, k + 1, n);
    return out;
  }
  out.chunk = complete(read, k + 1);
  keep(read, k + 1, n);
  return out;
}

}  // namespace corvex
