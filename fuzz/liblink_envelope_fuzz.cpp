// Feeds arbitrary bytes to the hub line parsing of the link client: chat
// acceptance, raw-or-chat framing, trimming and the received-line splitter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "liblink/hub_envelope.h"
#include "liblink/line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto text = liblink::AcceptChat(in)) {
    // What is accepted is trimmed and, unless empty (whose chat line is too
    // short to accept), survives a round trip through a chat line.
    if (liblink::TrimSpace(*text) != *text) __builtin_trap();
    if (!text->empty()) {
      std::string line = liblink::ChatLine(*text);
      line.pop_back();
      if (liblink::AcceptChat(line) != text) __builtin_trap();
    }
  }
  if (auto line = liblink::RawOrChatLine(in)) {
    if (line->empty() || line->back() != '\n') __builtin_trap();
  }

  // Split the same bytes in two reads at a point the input chooses.
  liblink::LineSplitter splitter(64);
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  size_t total = 0;
  auto on_line = [&](const std::string& l) {
    if (l.size() > 64 || l.find('\n') != std::string::npos) __builtin_trap();
    total += l.size();
  };
  splitter.Feed(in.substr(0, cut), on_line, nullptr);
  splitter.Feed(in.substr(cut), on_line, nullptr);
  if (splitter.Pending() > 64 || total > size) __builtin_trap();
  return 0;
}
