// chunk.h: a run of whole received lines, exactly as they came in, ending in
// LF. It points into a read buffer that no one writes after the reader hands
// it on, so one chunk can sit in many clients' queues at once; the buffer is
// freed when the last queue's writer has sent it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace corvex {

struct Chunk {
  std::shared_ptr<const char[]> buf;
  size_t offset = 0;
  size_t size = 0;

  std::string_view view() const { return std::string_view(buf.get() + offset, size); }
  // The bytes from `skip` on, sharing the same buffer.
  Chunk Tail(size_t skip) const { return Chunk{buf, offset + skip, size - skip}; }
};

}  // namespace corvex
