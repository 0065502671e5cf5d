/*
 * Turns a received hub line into a chat text or a scan frame: the class bits choose the path, the
 * Base64 after them is decoded, and scan data is then inflated. DecodeLine relies on the error
 * kind from zlibUncompress. kInvalid means the output passed the cap, so the line is dropped and
 * counted; other failures mean the bytes are kept as an uncompressed frame. That counter is the
 * only shared state.
 */
#include "vantor/document/protocol.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "libcommon/gofmt.h"
#include "liblink/hub_envelope.h"

namespace vantor {

namespace {

std::atomic<uint64_t> g_oversize{0};

}  // namespace

common::Result<std::string> zlibUncompress(std::string_view data, size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return common::Error("zlib: init failed", common::ErrorKind::kParse);
  // Declared after inflateInit has succeeded, so inflateEnd runs once on every later return,
  // errors included.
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
  // The spare byte lets a stream of exactly cap bytes finish while one byte more is noticed. A
  // 100-byte input starts with 16384 bytes of room.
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
    // All input was handed over at once, so a call that neither reads nor writes can never finish.
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && got == 0)) {
      return common::Error("zlib: unexpected end of stream", common::ErrorKind::kParse);
    }
  }
}

DecodedLine DecodeLine(std::string_view line) {
  DecodedLine d;
  // A line of exactly nine characters passes, and its empty payload then gives kLineNone.
  if (line.size() <= 8 || line[8] != ' ') return d;
  const uint32_t cls = liblink::ClassPrefix(line);
  if ((cls & (liblink::kChatBit | liblink::kScanDataBit)) == 0) return d;
  std::string payload = liblink::Base64DecodeLenient(line.substr(9));
  if (payload.empty()) return d;
  const uint32_t low = cls & 0xFF;
  // The chat bit wins when both bits are set, and another low byte leaves kLineNone.
  if (cls & liblink::kChatBit) {
    if (low == liblink::kChatLowByte) {
      d.kind = kLineChat;
      d.payload = std::move(payload);
    }
    return d;
  }
  if (low != liblink::kScanDataLowByte) return d;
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
