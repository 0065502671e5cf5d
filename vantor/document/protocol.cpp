#include "vantor/document/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "libcommon/base64.h"
#include "libcommon/gofmt.h"

namespace vantor {

namespace {

std::atomic<uint64_t> g_oversize{0};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned sixBits(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

uint32_t hex2int(std::string_view text) {
  uint32_t v = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::string base64DecodeLenient(std::string_view text) {
  std::string clean;
  std::string_view strict = text;
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    strict = clean;
  }
  if (auto r = common::Base64Decode(strict); r.ok()) return std::move(r).value();
  std::string out;
  if (text.size() < 4) return out;
  const size_t whole = text.size() / 4 * 4;
  out.reserve(whole / 4 * 3);
  for (size_t i = 0; i < whole; i += 4) {
    const unsigned a = sixBits(text[i]), b = sixBits(text[i + 1]), c = sixBits(text[i + 2]),
                   d = sixBits(text[i + 3]);
    out.push_back(static_cast<char>((a * 4 + b / 16) & 0xFF));
    if (text[i + 2] == '=') break;
    out.push_back(static_cast<char>((b * 16 + c / 4) & 0xFF));
    if (text[i + 3] == '=') break;
    out.push_back(static_cast<char>((c * 64 + d) & 0xFF));
  }
  return out;
}

common::Result<std::string> zlibUncompress(std::string_view data, size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return common::Error("zlib: init failed", common::ErrorKind::kParse);
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};
  if (data.size() > UINT32_MAX)
    return common::Error("zlib: input too large", common::ErrorKind::kParse);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  // Inflate straight into the result, growing it up to one byte past the cap.
  std::string out;
  out.resize(std::min(cap + 1, std::max<size_t>(data.size() * 4, 16384)));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(std::min(cap + 1, out.size() * 2));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - have, UINT32_MAX));
    const uInt before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = before - zs.avail_out;
    have += got;
    if (have > cap) {
      return common::Error(common::Sprintf("zlib: inflated data exceed %zu bytes", cap),
                           common::ErrorKind::kInvalid);
    }
    if (rc == Z_STREAM_END) {
      out.resize(have);
      return out;
    }
    if (rc == Z_NEED_DICT) {
      return common::Error("zlib: preset dictionary not supported", common::ErrorKind::kParse);
    }
    if (rc == Z_DATA_ERROR) {
      return common::Error(std::string("zlib: invalid data: ") + (zs.msg ? zs.msg : "?"),
                           common::ErrorKind::kParse);
    }
    if (rc == Z_MEM_ERROR) return common::Error("zlib: out of memory", common::ErrorKind::kParse);
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && got == 0)) {
      return common::Error("zlib: unexpected end of stream", common::ErrorKind::kParse);
    }
  }
}

std::string EncodeChat(std::string_view text) {
  std::string line = "f00002c8 ";
  line += common::Base64Encode(text);
  line += '\n';
  return line;
}

DecodedLine DecodeLine(std::string_view line) {
  DecodedLine d;
  if (line.size() <= 8 || line[8] != ' ') return d;
  const uint32_t cls = hex2int(line);
  if ((cls & 0x600) == 0) return d;
  std::string payload = base64DecodeLenient(line.substr(9));
  if (payload.empty()) return d;
  const uint32_t low = cls & 0xFF;
  if (cls & 0x200) {
    if (low == 0xC8) {
      d.kind = kLineChat;
      d.payload = std::move(payload);
    }
    return d;
  }
  if (low != 0x64) return d;
  auto inflated = zlibUncompress(payload);
  if (inflated.ok()) {
    d.kind = kLineScan;
    d.payload = std::move(inflated).value();
  } else if (inflated.error().Kind() == common::ErrorKind::kInvalid) {
    // A bomb is neither placed nor taken as a raw frame.
    g_oversize.fetch_add(1, std::memory_order_relaxed);
  } else {
    d.kind = kLineScan;  // not zlib: the frame itself
    d.payload = std::move(payload);
  }
  return d;
}

uint64_t OversizeScanDrops() {
  return g_oversize.load(std::memory_order_relaxed);
}

}  // namespace vantor
