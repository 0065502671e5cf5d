// reference.json as crane reads it: any text decodes or fails cleanly, and
// what decodes writes out and reads back to the same file text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crane/workflows/reference_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto first = crane::DecodePersistedReference(text);
  if (!first.ok()) return 0;
  const std::string once = crane::EncodePersistedReference(*first);
  auto second = crane::DecodePersistedReference(once);
  if (!second.ok()) std::abort();
  if (crane::EncodePersistedReference(*second) != once) std::abort();
  return 0;
}
