// chunk.h: a run of whole received lines, exactly as they came in, ending in
// LF. It points into read buffers that no one writes after the reader hands
// them on, so one chunk can sit in many clients' queues at once; a buffer is
// freed when the last chunk holding it has been sent from every queue.
//
// A chunk is one run of bytes, or two when a line straddled two reads: the
// end of the earlier read's buffer, then the start of the later one's. The
// bytes are sent from the read buffers themselves, not copied together; the
// first run is then at least kMinSplitHead bytes, so the chunk's head (its
// class, the start the log shows) is read from the first run alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace corvex {

inline constexpr size_t kMinSplitHead = 64;

struct Chunk {
  std::shared_ptr<const char[]> buf;  // the first run
  size_t offset = 0;
  size_t size = 0;  // all the chunk's bytes, both runs
  // The second run, when there is one: the start of `next`.
  std::shared_ptr<const char[]> next;
  size_t next_size = 0;

  // The first run (the whole chunk when it is one run).
  std::string_view head() const { return std::string_view(buf.get() + offset, size - next_size); }
  // The second run; empty when the chunk is one run.
  std::string_view second() const { return std::string_view(next.get(), next_size); }
  bool split() const { return next_size != 0; }

  // Copies up to `max` of the first bytes to `out`; how many.
  size_t CopyHead(char* out, size_t max) const {
    const std::string_view a = head(), b = second();
    const size_t na = std::min(max, a.size()), nb = std::min(max - na, b.size());
    memcpy(out, a.data(), na);
    if (nb > 0) memcpy(out + na, b.data(), nb);
    return na + nb;
  }
  // All the bytes in one piece (for the rare reader that needs them so).
  std::string Text() const {
    std::string t(head());
    if (split()) t.append(second());
    return t;
  }
  // The same bytes as one run in a buffer of its own.
  Chunk Joined() const {
    if (!split()) return *this;
    std::shared_ptr<char[]> b(new char[size]);
    CopyHead(b.get(), size);
    return Chunk{std::move(b), 0, size, nullptr, 0};
  }
  // The bytes from `skip` on, sharing the buffer of a one-run chunk (a
  // split one is joined first: its first run could end up too short).
  Chunk Tail(size_t skip) const {
    if (split()) return Joined().Tail(skip);
    return Chunk{buf, offset + skip, size - skip, nullptr, 0};
  }
};

}  // namespace corvex
