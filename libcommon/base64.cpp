/*
 * Turns bytes into Base64 text and back, both ways resting on one alphabet string. Encoding packs
 * three bytes into a 24-bit number and cuts it into four 6-bit indexes; decoding looks characters
 * up in a reverse table built at compile time and returns a parse error at the first bad group.
 */
#include "libcommon/base64.h"

#include <array>
#include <cstdint>

#include "libcommon/gofmt.h"

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries hold 0 to 63, or -1 for bytes outside the alphabet. '=' is -1 too, which is how
// misplaced padding gets refused.
constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = makeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left fills two characters: "M" is 0x4D0000, giving indexes 19 and 16, so "TQ==".
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Error("illegal base64 data: length is not a multiple of 4", ErrorKind::kParse);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the final group; an '=' elsewhere reaches the table lookup and fails.
    if (last) {
      if (text[i + 3] == '=') pad = 1;
      if (pad == 1 && text[i + 2] == '=') pad = 2;
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int8_t d = 0;
      if (k < 4 - pad) {
        d = kTable[static_cast<unsigned char>(text[i + k])];
        if (d < 0) {
          return Error(Sprintf("illegal base64 data at input byte %zu", i + k), ErrorKind::kParse);
        }
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Strict: the bits that padding drops must be zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      // The index is that of the last character before the padding: in "TR==" the R, at 1, leaves
      // 0x1000 in the dropped bits.
      return Error(Sprintf("illegal base64 data at input byte %zu", i + 3 - pad),
                   ErrorKind::kParse);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

}  // namespace common
