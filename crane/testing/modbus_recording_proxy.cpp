// modbus_recording_proxy.cpp: frame relay, local registers and the write log.
#include "crane/testing/modbus_recording_proxy.h"

#include <chrono>

#include "libcommon/platform/io.h"
#include "libcommon/platform/tcp.h"

namespace crane::testing {

namespace {

namespace platform = common::platform;

// The bytes go through uint8_t because char may be signed and would smear its sign over the high
// byte. Bytes 04 C7 give 4 * 256 + 199 = 1223. The caller must make sure that at + 1 is inside the
// string.
uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

void putBe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// TCP may deliver a frame in pieces, so this loops until n bytes are in. A count of 0 is the
// peer's end of stream and fails, even in the middle of a frame.
bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    const platform::IoResult r = platform::Receive(fd, buf, n);
    if (r.state == platform::IoState::kInterrupted) continue;
    if (!r.done() || r.count == 0) return false;
    buf += r.count;
    n -= r.count;
  }
  return true;
}

bool writeFull(int fd, const std::string& s) {
  return platform::SendAll(fd, s).done();
}

// One MBAP frame (header and PDU), or false at the end of the stream.
bool readFrame(int fd, std::string* frame) {
  char head[7];
  if (!readFull(fd, head, sizeof head)) return false;
  const std::string h(head, sizeof head);
  // The length field counts the unit id and the PDU. The unit id is already in the seven header
  // bytes, so len - 1 bytes remain: a plain read request has length 6, a body of 5 and a frame of
  // 12.
  const uint16_t len = be16(h, 4);
  // At least 2 guarantees a function code at index 7, which patchRead reads without checking the
  // request's size.
  if (len < 2 || len > 260) return false;
  std::string body(len - 1, '\0');
  if (!readFull(fd, body.data(), body.size())) return false;
  *frame = h + body;
  return true;
}

// The reply header of `request` for a PDU of `pdu_len` bytes.
std::string replyHeader(const std::string& request, size_t pdu_len) {
  // The transaction and protocol ids are copied so that the client can match the reply to its
  // request; the new length adds one byte for the unit id.
  std::string r = request.substr(0, 4);
  putBe16(r, static_cast<uint16_t>(pdu_len + 1));
  r.push_back(request[6]);
  return r;
}

// The socket is set to blocking because readFull gives up on any result but done or interrupted,
// so a socket that is empty for a moment would look like a closed one.
int connectLoopback(int port) {
  const platform::DialResult d =
      platform::ConnectTcp("127.0.0.1", std::to_string(port), std::chrono::seconds(5));
  if (!d.ok()) return -1;
  (void)platform::SetNonBlocking(d.fd, false);
  (void)platform::SetNoDelay(d.fd);
  return d.fd;
}

}  // namespace

int32_t ProxiedWrite::Value() const {
  if (function == 16 && values.size() == 2) {
    // Each word goes through uint16_t first, or a negative low word would fill the high half with
    // ones. For 100000 the values are {-31072, 1}: 1 * 65536 + 34464.
    const uint32_t lo = static_cast<uint16_t>(values[0]), hi = static_cast<uint16_t>(values[1]);
    return static_cast<int32_t>(hi << 16 | lo);
  }
  return values.empty() ? 0 : values[0];
}

ModbusRecordingProxy::ModbusRecordingProxy(int upstream_port, const std::vector<uint16_t>& local)
    : upstreamPort_(upstream_port) {
  for (uint16_t r : local) local_[r] = 0;
  common::Result<platform::Listener> l = platform::ListenTcp("127.0.0.1", 0, 8);
  // Without a listener there is no accept thread and port_ stays 0; the destructor checks for both
  // cases.
  if (!l.ok()) return;
  listenFd_ = l->fd;
  port_ = l->port;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The accept thread is joined first, so no client is added afterwards; then the
// shutdowns wake serving threads blocked in a read.
ModbusRecordingProxy::~ModbusRecordingProxy() {
  stop_ = true;
  if (listenFd_ >= 0) (void)platform::Shutdown(listenFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) (void)platform::Close(listenFd_);
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) (void)platform::Shutdown(fd);
  }
  // Joined without the lock, since serving threads take mu_ themselves. A write hook that still
  // blocks holds up the destructor here.
  for (auto& t : threads_) t.join();
  // Closed only after the joins, so that a descriptor number cannot be reused while a serving
  // thread still works with it.
  for (int fd : fds_) (void)platform::Close(fd);
}

void ModbusRecordingProxy::SetWriteHook(WriteHook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void ModbusRecordingProxy::acceptLoop() {
  while (!stop_) {
    int c = -1;
    const platform::IoResult r = platform::Accept(listenFd_, &c);
    if (r.state == platform::IoState::kInterrupted) continue;
    if (!r.done()) return;
    (void)platform::SetNoDelay(c);
    std::lock_guard lk(mu_);
    if (stop_) {
      (void)platform::Close(c);
      return;
    }
    fds_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void ModbusRecordingProxy::serve(int client) {
  const int up = connectLoopback(upstreamPort_);
  if (up < 0) return;
  {
    std::lock_guard lk(mu_);
    fds_.push_back(up);
  }
  std::string frame, reply;
  while (!stop_ && readFrame(client, &frame)) {
    // Comes before the frame is handled, so a hook that blocks keeps the write from both the local
    // registers and the PLC.
    record(frame);
    if (!handleLocally(frame, &reply)) {
      if (!writeFull(up, frame) || !readFrame(up, &reply)) break;
      patchRead(frame, &reply);
    }
    if (!writeFull(client, reply)) break;
  }
  // Either side gone: end the other, as the PLC would see its client go.
  (void)platform::Shutdown(client);
  (void)platform::Shutdown(up);
}

bool ModbusRecordingProxy::handleLocally(const std::string& f, std::string* reply) {
  // Seven header bytes, the function code, the address and a count or value make 12; shorter
  // requests are left to the PLC.
  if (f.size() < 12) return false;
  const uint8_t fn = static_cast<uint8_t>(f[7]);
  const uint16_t addr = be16(f, 8);
  std::lock_guard lk(mu_);
  auto allLocal = [&](uint16_t count) {
    // The 32-bit counter lets the loop end when the range reaches past 65535. A count of 0 is not
    // local, so the PLC answers it.
    for (uint32_t r = addr; r < static_cast<uint32_t>(addr) + count; r++)
      if (!local_.count(static_cast<uint16_t>(r))) return false;
    return count > 0;
  };
  if (fn == 3 || fn == 4) {
    const uint16_t count = be16(f, 10);
    if (!allLocal(count)) return false;
    std::string pdu(1, static_cast<char>(fn));
    pdu.push_back(static_cast<char>(count * 2));
    for (uint16_t i = 0; i < count; i++)
      putBe16(pdu, static_cast<uint16_t>(local_[static_cast<uint16_t>(addr + i)]));
    *reply = replyHeader(f, pdu.size()) + pdu;
    return true;
  }
  if (fn == 6) {
    if (!allLocal(1)) return false;
    local_[addr] = static_cast<int16_t>(be16(f, 10));
    *reply = f;
    return true;
  }
  if (fn == 16) {
    const uint16_t count = be16(f, 10);
    // Register data starts at byte 13, after the byte count at 12. Nothing is stored unless all
    // the data is there.
    if (!allLocal(count) || f.size() < 13u + count * 2u) return false;
    for (uint16_t i = 0; i < count; i++)
      local_[static_cast<uint16_t>(addr + i)] = static_cast<int16_t>(be16(f, 13 + 2 * i));
    *reply = replyHeader(f, 5) + f.substr(7, 5);
    return true;
  }
  return false;
}

void ModbusRecordingProxy::patchRead(const std::string& req, std::string* reply) {
  const uint8_t fn = static_cast<uint8_t>(req[7]);
  // An exception reply carries the function code with its top bit set, so it fails this comparison
  // and passes unchanged.
  if ((fn != 3 && fn != 4) || reply->size() < 9 || static_cast<uint8_t>((*reply)[7]) != fn) return;
  const uint16_t addr = be16(req, 8);
  const uint16_t count = be16(req, 10);
  std::lock_guard lk(mu_);
  for (uint16_t i = 0; i < count; i++) {
    auto it = local_.find(static_cast<uint16_t>(addr + i));
    // Values start after seven header bytes, the function code and the byte count, so register i =
    // 2 is at bytes 13 and 14. Registers beyond the reply's end are skipped.
    const size_t at = 9 + 2u * i;
    if (it == local_.end() || at + 1 >= reply->size()) continue;
    (*reply)[at] = static_cast<char>(static_cast<uint16_t>(it->second) >> 8);
    (*reply)[at + 1] = static_cast<char>(static_cast<uint16_t>(it->second) & 0xff);
  }
}

void ModbusRecordingProxy::record(const std::string& f) {
  if (f.size() < 12) return;
  const uint8_t fn = static_cast<uint8_t>(f[7]);
  ProxiedWrite w;
  w.function = fn;
  w.addr = be16(f, 8);
  if (fn == 5) {
    w.values.push_back(be16(f, 10) == 0xFF00 ? 1 : 0);
  } else if (fn == 6) {
    w.values.push_back(static_cast<int16_t>(be16(f, 10)));
  } else if (fn == 16) {
    const uint16_t count = be16(f, 10);
    for (uint16_t i = 0; i < count && 13u + 2u * i + 1 < f.size(); i++)
      w.values.push_back(static_cast<int16_t>(be16(f, 13 + 2 * i)));
  } else if (fn == 15) {
    const uint16_t count = be16(f, 10);
    // Coils are packed eight to a byte, lowest bit first: coil 10 is bit 2 of byte 14.
    for (uint16_t i = 0; i < count && 13u + i / 8 < f.size(); i++)
      w.values.push_back((static_cast<uint8_t>(f[13 + i / 8]) >> (i % 8)) & 1);
  } else if (fn == 3 || fn == 4) {
    // 32 bits wide so that the sum below cannot wrap; counting stops at the last register, 65535.
    const uint32_t count = be16(f, 10);
    std::lock_guard lk(mu_);
    for (uint32_t r = w.addr; r < w.addr + count && r <= 0xFFFF; r++)
      reads_[static_cast<uint16_t>(r)]++;
    return;
  } else {
    return;
  }
  WriteHook hook;
  {
    std::lock_guard lk(mu_);
    // Copied so that the hook runs without the lock and may call the proxy's own methods, while
    // other clients carry on.
    hook = hook_;
  }
  if (hook) hook(w);  // may hold the write: never under the lock
  std::lock_guard lk(mu_);
  // Logged once the hook returns, so inside the hook WriteCount does not yet include the held
  // write. The entry stays even if the PLC then refuses the write.
  writes_.push_back(std::move(w));
}

// A register not named in the constructor becomes local here, and from then on its value replaces
// the PLC's in reads.
void ModbusRecordingProxy::SetLocal(uint16_t reg, int16_t value) {
  std::lock_guard lk(mu_);
  local_[reg] = value;
}

int16_t ModbusRecordingProxy::Local(uint16_t reg) {
  std::lock_guard lk(mu_);
  auto it = local_.find(reg);
  return it == local_.end() ? 0 : it->second;
}

std::vector<ProxiedWrite> ModbusRecordingProxy::Writes() {
  std::lock_guard lk(mu_);
  return writes_;
}

size_t ModbusRecordingProxy::WriteCount() {
  std::lock_guard lk(mu_);
  return writes_.size();
}

size_t ModbusRecordingProxy::ReadsOf(uint16_t reg) {
  std::lock_guard lk(mu_);
  auto it = reads_.find(reg);
  return it == reads_.end() ? 0 : it->second;
}

// `from` counts writes of every kind, coils included, so an earlier WriteCount can be passed to
// see only what came later.
std::vector<int> ModbusRecordingProxy::ValuesWritten(uint16_t reg, size_t from) {
  std::vector<int> out;
  auto all = Writes();
  for (size_t i = from; i < all.size(); i++) {
    const auto& w = all[i];
    if (w.function != 6 && w.function != 16) continue;
    // A multiple write covers consecutive registers: one at address 100 with three values reaches
    // register 102 at k = 2.
    for (size_t k = 0; k < w.values.size(); k++)
      if (w.addr + k == reg) out.push_back(w.values[k]);
  }
  return out;
}

}  // namespace crane::testing
