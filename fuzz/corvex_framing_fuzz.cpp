// Feeds one connection's worth of bytes, cut into reads of fuzzer-chosen
// sizes, through the relay's framer, and every chunk through the
// registration scan and the class reading an unregistered and a registered
// client would apply. Checks the framing invariants on the way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvex/framing.h"
#include "corvex/registration.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex;
  if (size < 2) return 0;
  // The first two bytes pick the read size; repeat the input so that the
  // line limits are reached too.
  size_t read_size = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % kReadSize);
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!stream.empty() && (data[0] & 3) == 1 && read_size >= 1024) {
    while (stream.size() < 3 * kMaxLine) stream += stream;
  }

  LineFramer framer;
  Registration reg;
  size_t delivered = 0;
  bool dropped = false;  // until a line is dropped, the chunks are the stream itself
  for (size_t off = 0; off < stream.size(); off += read_size) {
    size_t n = std::min(read_size, stream.size() - off);
    auto buf = LineFramer::NewReadBuffer();
    memcpy(buf.get(), stream.data() + off, n);
    const char* read_at = buf.get();
    auto out = framer.Push(std::move(buf), n);
    Check(framer.pending() < kMaxLine);
    dropped = dropped || out.error != nullptr;
    if (!out.chunk) {
      Check(!out.rest);
      continue;
    }
    Check(out.error == nullptr);
    for (const auto& chunk : {out.chunk, out.rest}) {
      if (!chunk) continue;
      // One run, or two: a first run long enough for the head, then the
      // start of this read.
      Check(chunk->head().size() + chunk->second().size() == chunk->size);
      if (chunk->split()) {
        Check(chunk->head().size() >= kMinSplitHead);
        Check(chunk->next.get() == read_at);  // sent from the read buffer, not a copy
      }
      char head[64];
      const size_t h = chunk->CopyHead(head, sizeof head);
      const std::string text = chunk->Text();
      Check(h == std::min(sizeof head, text.size()) && memcmp(head, text.data(), h) == 0);
      std::string_view c = text;
      Check(!c.empty() && c.size() <= kMaxLine && c.back() == '\n');
      Check(dropped || stream.compare(delivered, c.size(), c) == 0);
      delivered += c.size();
      Check(delivered <= off + n);

      if (reg.relay_id == 0) {
        size_t used = ScanForRegistration(
            c, reg, [](std::string_view line) { Check(line.find('\n') == std::string_view::npos); });
        Check(used <= c.size());
        Check(used == c.size() || (reg.relay_id != 0 && c[used - 1] == '\n'));
        c.remove_prefix(used);
      }
      if (!c.empty()) {
        auto cls = MessageClass(c);
        if (cls) (void)MaskTakes(reg.mask, *cls);
      }
    }
  }
  return 0;
}
