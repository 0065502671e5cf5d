/*
 * Cuts a byte stream into lines across reads, keeping the unfinished tail in pending_ or
 * discarding input up to the LF of an overlong line.
 */
#include "liblink/line_splitter.h"

namespace liblink {

void LineSplitter::Feed(std::string_view data, const LineFn& on_line, const DropFn& on_drop) {
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view piece = data.substr(0, lf);  // all of data when no LF
    if (skipping_) {
      if (lf == std::string_view::npos) return;
      skipping_ = false;
    } else if (pending_.size() + piece.size() > max_line_) {
      size_t bytes = pending_.size() + piece.size();
      pending_.clear();
      pending_.shrink_to_fit();
      // If the LF is already in this piece, the dropped line ends here.
      skipping_ = lf == std::string_view::npos;
      if (on_drop) on_drop(bytes);
      if (skipping_) return;
    } else if (lf == std::string_view::npos) {
      pending_.append(piece);
      return;
    } else {
      pending_.append(piece);
      std::string line;
      line.swap(pending_);
      on_line(line);
    }
    // Every path to this point has found an LF, so lf is not npos.
    data.remove_prefix(lf + 1);
  }
}

}  // namespace liblink
