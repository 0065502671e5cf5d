// Terminal bytes through the console's key decoder and its text helpers:
// no crash, bounded state, and the text helpers keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crane/console/console_text.h"
#include "crane/console/console_tty.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crane;
  consoletty::KeyDecoder d;
  for (size_t i = 0; i < size; ++i) {
    auto k = d.Feed(data[i]);
    if (k && k->kind == consoletty::KeyKind::kChar) {
      // Only printable code points reach the edited line.
      if (k->ch < 0x20 || k->ch == 0x7f || (k->ch >= 0x80 && k->ch < 0xa0) || k->ch > 0x10ffff ||
          (k->ch >= 0xd800 && k->ch <= 0xdfff)) {
        std::abort();
      }
    }
  }
  std::string s(reinterpret_cast<const char*>(data), size);
  std::u32string cps = consoletext::Decode(s);
  std::string back = consoletext::Encode(cps);
  if (consoletext::Decode(back) != cps) std::abort();
  std::string t = consoletext::TrimSpace(s);
  if (consoletext::TrimSpace(t) != t) std::abort();
  for (const auto& w : consoletext::Fields(s)) {
    if (w.empty() || consoletext::TrimSpace(w) != w) std::abort();
  }
  return 0;
}
