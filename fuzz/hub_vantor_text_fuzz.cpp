// Feeds arbitrary texts to the reading of vantor's result and marker texts
// and to the remote command word helpers, with origins the input chooses.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "crane/hub/hub_vantor_text.h"
#include "crane/hub/hub_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crane::OriginRaw origin;
  if (size >= 12) {
    std::memcpy(&origin.x, data, 4);
    std::memcpy(&origin.y, data + 4, 4);
    std::memcpy(&origin.z, data + 8, 4);
    data += 12;
    size -= 12;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const std::string& w : crane::hubwords::Split(text)) {
    if (w.empty()) __builtin_trap();
    if (auto v = crane::hubwords::ParseDecimal(w); v && !std::isfinite(*v)) __builtin_trap();
    (void)crane::hubwords::ParseInteger(w);
  }
  (void)crane::parsePoints3D(text);
  (void)crane::ParseVantorMarker("vantor marker " + text, origin);
  if (auto t = crane::ParseVantorTruck("vantor result " + text, origin)) {
    // Read numbers are finite, so every derived value is too.
    if (!std::isfinite(t->CraneX) || !std::isfinite(t->CornersBottomCrane[0].X)) __builtin_trap();
  }
  return 0;
}
