// Received hub lines (the input split at line feeds) through the decoder,
// with the decoded frames and positions placed in a scene of their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantor/document/protocol.h"
#include "vantor/scene/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  vantor::Scene scene = vantor::NewScene();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const vantor::DecodedLine d = vantor::DecodeLine(line);
    if (d.kind == vantor::kLineScan) {
      scene.RxScanData(d.payload);
    } else if (d.kind == vantor::kLineChat) {
      if (auto p = vantor::ParseCoordinates(d.payload)) scene.SetRealtimeTarget(p->X, p->Y, p->Z);
    } else {
      // Bytes the decoder refused, as a bare frame and as a position text.
      scene.RxScanData(line);
      if (auto p = vantor::ParseCoordinates(line)) scene.SetRealtimeTarget(p->X, p->Y, p->Z);
    }
  }
  (void)scene.Diag.FormatReport(scene.Dots, 0);
  return 0;
}
