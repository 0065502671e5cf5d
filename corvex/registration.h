// registration.h: the fields the relay reads from hub lines.
//
// Registration line, the first line a client sends:
//   "00000000 RRRRRRRR MMMMMMMM" (26 bytes) or "00000000 RRRRRRRR" (17 bytes),
//   then LF, optionally CR LF. Field 1 must read as hexadecimal 0; R is the
//   relay id, M the receive mask (0xFFFFFFFF when absent). The separators
//   may be any byte; a field that does not read keeps the old value.
// Hub line: 8 hexadecimal digits of the message class, a blank, the payload.
// Only the class bits inside kClassWindow take part in routing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace corvex {

inline constexpr uint32_t kClassWindow = 0x0FFFFF00;
inline constexpr uint32_t kAllClasses = 0xFFFFFFFF;

// Exactly 8 hexadecimal digits of either case; nothing else.
std::optional<uint32_t> ParseHex8(std::string_view s);

// The class in the first 8 bytes of a chunk; nullopt when they don't read.
std::optional<uint32_t> MessageClass(std::string_view chunk);

// Whether a receiver with `mask` takes a chunk of class `cls`.
inline bool MaskTakes(uint32_t mask, uint32_t cls) {
  return (mask & cls & kClassWindow) != 0;
}

struct Registration {
  uint32_t relay_id = 0;  // 0: not registered
  uint32_t mask = kAllClasses;
};

// Applies one line (without LF and without one CR before it) to `reg`.
void ApplyRegistrationLine(std::string_view line, Registration& reg);

// Reads an unregistered client's chunk line by line (each passed to
// `on_line` without its LF and one CR) until a line sets a non-zero relay id.
// Returns the bytes used: up to and including that line's LF, or the whole
// chunk when no line registers. What follows is ordinary relay traffic.
size_t ScanForRegistration(std::string_view chunk, Registration& reg,
                           const std::function<void(std::string_view line)>& on_line);

}  // namespace corvex
