// line_splitter.h: bytes in, whole LF-ended lines out, for the link's reader.
// A line is handed on without its LF (a CR before the LF stays). A line that
// grows past the cap without its LF is dropped whole, so a peer that never
// sends an LF cannot make the reader hold unbounded memory. Not thread-safe:
// one splitter per connection, used by its reader alone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace liblink {

class LineSplitter {
 public:
  using LineFn = std::function<void(const std::string& line)>;
  // Called once per dropped line, with the number of bytes it had when it
  // crossed the cap.
  using DropFn = std::function<void(size_t bytes)>;

  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // Consumes `data`, calling on_line for every line it completes.
  void Feed(std::string_view data, const LineFn& on_line, const DropFn& on_drop);

  // Bytes of the unfinished line held (0 while a dropped line is skipped).
  size_t Pending() const { return pending_.size(); }

 private:
  const size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // inside a dropped line, until its LF
};

}  // namespace liblink
