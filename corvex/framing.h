// framing.h: cuts one connection's received bytes into chunks of whole lines.
// A chunk is what one read completes: the bytes still pending from earlier
// reads, then this read's bytes up to and including its last LF. At most
// kMaxLine bytes make up a chunk or wait for their LF; a longer line is
// dropped with what was pending, one of the three error texts is reported,
// and the next bytes start a new line. Where the pending bytes and a read's
// lines, none of them too long, would make more than kMaxLine together, the
// read completes two chunks: the line the pending bytes end, then the read's
// further lines (the whole would otherwise be dropped as too long).
//
// A line's start left over at the end of a read stays in that read's buffer
// while it waits, and the chunk that completes it is two runs (that start,
// then the completing read's bytes), so a line that straddles two reads is
// never copied. Starts shorter than kMinSplitHead, and lines that take more
// reads than two, are gathered by copying.
//
// One framer per connection, used by its reader task only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "corvex/chunk.h"

namespace corvex {

inline constexpr size_t kReadSize = 32768;
inline constexpr size_t kMaxLine = 65536;

inline constexpr const char* kTooLongAfterPending = "---aaa-------------ERROR line is too long.";
inline constexpr const char* kTooLongWithoutLf = "----bbb------------ERROR line is too long.";
inline constexpr const char* kTooLongBeforeLf = "-----ccc-----------ERROR line is too long.";

class LineFramer {
 public:
  struct Output {
    std::optional<Chunk> chunk;   // a completed chunk, if any
    std::optional<Chunk> rest;    // the read's further lines, when split
    const char* error = nullptr;  // one of the "line is too long" texts, if any
  };

  // A fresh buffer for one read of up to kReadSize bytes.
  static std::shared_ptr<char[]> NewReadBuffer();

  // Takes a read of `n` bytes held in `read` (which the framer may keep and
  // hand out; the caller must not touch it again).
  Output Push(std::shared_ptr<char[]> read, size_t n);

  // Bytes waiting for their LF.
  size_t pending() const { return pending_size_; }

 private:
  // Copies bytes onto the pending ones (a held start is copied first).
  void append(const char* data, size_t n);
  // The pending bytes, then the read's first `upto`, as one chunk (the
  // read's own bytes when nothing is pending); nothing is pending afterwards.
  Chunk complete(const std::shared_ptr<char[]>& read, size_t upto);
  // The read's bytes from `from` on wait for their LF (nothing is pending).
  void keep(const std::shared_ptr<char[]>& read, size_t from, size_t n);
  void clear();
  // Hands out the pending line ended by the first LF among the read's first
  // `upto` bytes (which end in LF), then the rest of them; false, changing
  // nothing, when that line is too long.
  bool splitAtFirstLf(const std::shared_ptr<char[]>& read, size_t upto, Output& out);

  std::shared_ptr<char[]> pending_;  // copied pending bytes; allocated when first needed
  // Or the pending bytes are where a read left them: held_ from held_offset_.
  std::shared_ptr<char[]> held_;
  size_t held_offset_ = 0;
  size_t pending_size_ = 0;
};

}  // namespace corvex
