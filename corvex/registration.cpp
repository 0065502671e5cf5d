/*
 * Reads the fixed-width hexadecimal fields of hub lines. ScanForRegistration cuts a chunk into
 * lines and feeds them to ApplyRegistrationLine until the relay id is non-zero; MessageClass reads
 * only the chunk's first 8 bytes, whatever lines follow.
 */
#include "corvex/registration.h"

namespace corvex {

std::optional<uint32_t> ParseHex8(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Each digit adds four bits, so eight fill v exactly without overflow; "0000001f" gives 1 * 16
    // + 15 = 31.
    v = (v << 4) | d;
  }
  return v;
}

std::optional<uint32_t> MessageClass(std::string_view chunk) {
  if (chunk.size() < 8) return std::nullopt;
  return ParseHex8(chunk.substr(0, 8));
}

void ApplyRegistrationLine(std::string_view line, Registration& reg) {
  if (line.size() != 26 && line.size() != 17) return;
  auto zero = ParseHex8(line.substr(0, 8));
  if (!zero || *zero != 0) return;
  // Id and mask are stored independently: an unreadable id doesn't stop a readable mask from
  // taking effect.
  if (auto id = ParseHex8(line.substr(9, 8))) reg.relay_id = *id;
  if (line.size() == 26) {
    if (auto mask = ParseHex8(line.substr(18, 8))) reg.mask = *mask;
  }
}

size_t ScanForRegistration(std::string_view chunk, Registration& reg,
                           const std::function<void(std::string_view line)>& on_line) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t lf = chunk.find('\n', pos);
    size_t end = lf == std::string_view::npos ? chunk.size() : lf;
    std::string_view line = chunk.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == std::string_view::npos ? chunk.size() : lf + 1;
    on_line(line);
    ApplyRegistrationLine(line, reg);
    if (reg.relay_id != 0) break;
  }
  // For a 17-byte line with id 0000002a, then LF and more data, this is 18, where the relay
  // traffic starts.
  return pos;
}

}  // namespace corvex
