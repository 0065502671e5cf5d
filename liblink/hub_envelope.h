// hub_envelope.h: the line formats every hub client shares, and crane's
// framing of the texts it sends and picking of the chat texts it receives.
//
//   registration line  "%08x %08x %08x\n"  0, relay id, receive mask
//   hub line           8 hex digits of the message class, a blank, payload, LF
//   chat line          class f00002c8, a blank, Base64 of a UTF-8 text, LF
//
// Only bits 0x0FFFFF00 of a class take part in the relay's routing; receivers
// check the low byte (0xC8 for chat, 0x64 for scan data).
// Pure functions: no sockets, no state, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace liblink {

inline constexpr uint32_t kChatClass = 0xF00002C8;
inline constexpr uint32_t kChatBit = 0x200;
inline constexpr uint32_t kChatLowByte = 0xC8;
inline constexpr uint32_t kScanDataBit = 0x400;
inline constexpr uint32_t kScanDataLowByte = 0x64;
inline constexpr uint32_t kClassWindow = 0x0FFFFF00;
// What crane and vantor ask for: chat and scan data.
inline constexpr uint32_t kDefaultReceiveMask = kChatBit | kScanDataBit;
inline constexpr uint32_t kDefaultRelayId = 123456;

// The first line written on every new connection, LF included (27 bytes).
std::string RegistrationLine(uint32_t relay_id, uint32_t mask);

// Exactly eight hexadecimal digits (either case, no sign, no prefix) as a
// 32-bit number; nullopt for anything else.
std::optional<uint32_t> ParseClass(std::string_view eight);

// The lenient readers of a receiver that takes what sloppy senders write:
// the class from up to eight leading hexadecimal digits, stopping at the
// first other character (0 when there is none); and standard padded Base64
// (CR and LF skipped), failing that whole groups of four decoded by hand, a
// foreign character counting as 0 and the first padding ending the text.
uint32_t ClassPrefix(std::string_view text);
std::string Base64DecodeLenient(std::string_view text);

// The chat line for `text`, LF included (what SendChat hands to the link).
std::string ChatLine(std::string_view text);

// What SendRawOrChat hands to the link: the trimmed text plus LF when it
// already is a hub line (at least 10 characters, a blank at index 8, eight hex
// digits before it), else its chat line; nullopt when the trimmed text is
// empty and nothing is to be sent.
std::optional<std::string> RawOrChatLine(std::string_view text);

// Whether a received line (without its LF) carries the chat class: at least
// 10 characters, eight hex digits with the chat bit and low byte. A cheap test
// of the class only; AcceptChat still decodes the text.
bool IsChatLine(std::string_view line);

// The acceptance of a received line (without its LF) as chat: the decoded
// text trimmed of white space, or nullopt when the line is to be dropped
// silently (too short, bad class, not chat, bad Base64). The caller logs
// "[Hub] Received command: %s" and dispatches the text, empty ones included.
std::optional<std::string> AcceptChat(std::string_view line);

// White space trimmed from both ends, white space as Unicode defines it
// (blank, tab, CR, LF, VT, FF, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace liblink
