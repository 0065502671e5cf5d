// Point-file bytes as an upload or a loaded file would bring them; what
// reads is written again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantor/scene/diag.h"
#include "vantor/scene/pcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = vantor::ParsePointCloud(bytes);
  if (!r.ok()) return 0;
  (void)vantor::AnalyzeDotZSpacing(*r);
  // Binary copies are exact; six-digit text may lose subnormal values.
  auto bin = vantor::ParsePointCloud(vantor::EncodePCD(*r, true));
  if (!bin.ok() || *bin != *r) std::abort();
  auto text = vantor::ParsePointCloud(vantor::EncodePCD(*r, false));
  if (!text.ok() || text->size() > r->size()) std::abort();
  return 0;
}
