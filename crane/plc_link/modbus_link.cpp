// ModbusLink: connect on demand, one transparent retry, failure bookkeeping
// and ordered status events, and the register and coil operations built on
// them.
#include "crane/plc_link/modbus_link.h"

#include "crane/plc_link/modbus_panic.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace crane {

using common::Error;
using common::Result;
using common::Status;

// Opens no connection, so an unreachable address first shows as the error of a transaction.
ModbusLink::ModbusLink(std::string addr, uint8_t unit_id)
    : addr_(std::move(addr)), unitID_(unit_id) {}

// ---- sessions ----

ModbusLink::Session::Session(ModbusLink& link) : link_(link) {
  // The mutex is not recursive. While a Session lives, its thread must read through it: ReadInt32
  // and the other public transactions open a Session of their own and would lock ioMu_ twice.
  link_.ioMu_.lock();
}

ModbusLink::Session::~Session() {
  link_.unlockIO();
}

Result<ModbusLink::ReadReply> ModbusLink::Session::ReadHoldingRegisters(uint16_t start,
                                                                        uint16_t count) {
  return link_.readHoldingRegistersLocked(start, count);
}

// ---- connection and bookkeeping ----

Result<std::shared_ptr<modbus::TcpConnection>> ModbusLink::ensureConnectedLocked() {
  std::string addr;
  int timeout;
  {
    // Address and timeout are copied so that the dial can block without mu_, leaving getters such
    // as GetStats free to run. The caller's ioMu_ keeps Retarget and Close out meanwhile.
    std::shared_lock lk(mu_);
    if (conn_) return conn_;
    addr = addr_;
    timeout = timeoutMs_ > 0 ? timeoutMs_ : 3000;
  }
  auto dialed = modbus::TcpConnection::Dial(addr, std::chrono::milliseconds(timeout));
  if (!dialed.ok()) {
    closeAndRecordError(nullptr, "Dial failed: " + dialed.error().Message());
    return dialed.error();
  }
  bool was_connected;
  {
    std::unique_lock lk(mu_);
    conn_ = *dialed;
    connections_++;
    was_connected = stats_.Connected;
    // After closeConnLocked the flag is still true, so the redial of a transparent retry queues no
    // event and logs no new connection.
    if (!was_connected) {
      stats_.Connected = true;
      pendingStatus_.push_back({true, "TCP connected"});
    }
  }
  if (!was_connected) common::Logf("[Modbus] Connected to %s", addr.c_str());
  return *dialed;
}

// Leaves the statistics and the event queue untouched, which is what keeps a first failure
// invisible to status listeners.
void ModbusLink::closeConnLocked(const std::shared_ptr<modbus::TcpConnection>& c) {
  if (c) c->Close();
  std::unique_lock lk(mu_);
  if (c && conn_ == c) conn_.reset();
}

// Ends a failed transaction for the bookkeeping: one call adds one error. A transaction that
// succeeds on its retry never gets here and counts as no error.
void ModbusLink::closeAndRecordError(const std::shared_ptr<modbus::TcpConnection>& c,
                                     const std::string& text) {
  if (c) c->Close();
  bool was_connected;
  int consecutive;
  std::string addr;
  {
    std::unique_lock lk(mu_);
    if (c && conn_ == c) conn_.reset();
    was_connected = stats_.Connected;
    stats_.Connected = false;
    stats_.ErrorCount++;
    stats_.ConsecutiveErr++;
    consecutive = stats_.ConsecutiveErr;
    stats_.LastError = text;
    // Only the change from connected to disconnected is queued, so a series of failed dials yields
    // a single event.
    if (was_connected) pendingStatus_.push_back({false, text});
    addr = addr_;
  }
  if (was_connected) {
    common::Logf("[Modbus] Disconnected from %s: %s", addr.c_str(), text.c_str());
  } else if (consecutive <= 3 || consecutive % 10 == 0) {
    // Logs the first three failures in a row, then every tenth (10, 20, 30), so a PLC that stays
    // away does not flood the log.
    common::Logf("[Modbus] Connection error: %s", text.c_str());
  }
}

void ModbusLink::unlockIO() {
  // ioMu_ is released before the flush so that a status callback can make transactions of its own.
  ioMu_.unlock();
  flushStatusEvents();
}

void ModbusLink::flushStatusEvents() {
  std::unique_lock lk(mu_);
  // Only one thread delivers at a time. Another thread, or a callback whose own transaction ends
  // here, returns at once and leaves its event to the running loop, which looks at the queue again
  // under mu_. That keeps the order, but an event may arrive on a thread other than the one that
  // caused it.
  if (statusFlushing_ || pendingStatus_.empty()) return;
  statusFlushing_ = true;
  while (!pendingStatus_.empty()) {
    StatusEvent ev = std::move(pendingStatus_.front());
    pendingStatus_.pop_front();
    // The callback is copied for each event, so SetOnStatusChange may replace it during a flush;
    // the new one gets the next event.
    LinkStatusFn cb = onStatusChange_;
    lk.unlock();
    if (cb) modbus::InvokeLogged("onStatusChange", [&] { cb(ev.connected, ev.reason); });
    lk.lock();
  }
  statusFlushing_ = false;
}

// ---- one transaction ----

Result<ModbusLink::Exchange> ModbusLink::executePDULockedWithRetry(const std::string& pdu,
                                                                   bool retry) {
  auto connected = ensureConnectedLocked();
  if (!connected.ok()) return connected.error();
  std::shared_ptr<modbus::TcpConnection> conn = *connected;

  const int timeout = GetTimeoutMs();
  uint16_t tx;
  uint8_t unit;
  {
    std::unique_lock lk(mu_);
    // The 16-bit counter wraps from 65535 to 0, which does no harm as it is compared only with the
    // reply to this one request.
    tx = ++txID_;
    unit = unitID_;
  }
  const std::string frame = modbus::EncodeFrame(tx, unit, pdu);
  const auto start = modbus::TcpConnection::Clock::now();
  // One deadline covers the write, the header and the body. The retry sets a new one, so at 3000
  // ms the two exchanges can take 6 seconds, with dialling on top.
  const auto deadline = start + std::chrono::milliseconds(timeout);

  // A transport failure: drop the connection and try once more on a fresh
  // one; only the second failure is recorded.
  auto fail = [&](const char* log_fmt, const std::string& log_arg, const std::string& recorded,
                  const Error& returned) -> Result<Exchange> {
    // Must come before the retry: with conn_ still set, ensureConnectedLocked would hand back the
    // broken connection instead of dialling.
    closeConnLocked(conn);
    if (retry) {
      common::Logf(log_fmt, log_arg.c_str());
      // Sends the same PDU again under a new transaction ID, even when only the reply was lost.
      // Passing false limits the call to two attempts.
      return executePDULockedWithRetry(pdu, false);
    }
    closeAndRecordError(conn, recorded);
    return returned;
  };

  if (auto st = conn->WriteAll(frame, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Write error (%s), attempting transparent retry...", cause,
                "Write error: " + cause, st.error().Wrap("write error"));
  }
  std::string header;
  if (auto st = conn->ReadFull(header, modbus::kMbapSize, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Read header error (%s), attempting transparent retry...", cause,
                "Read header error: " + cause, st.error().Wrap("read header error"));
  }
  const modbus::Mbap h = modbus::DecodeMbap(header);
  // A foreign ID means the stream is out of step with the requests, so it is handled like a
  // transport failure and gets a fresh connection.
  if (h.transaction != tx) {
    const std::string text =
        common::Sprintf("transaction ID mismatch (expected %u, got %u)", static_cast<unsigned>(tx),
                        static_cast<unsigned>(h.transaction));
    return fail("[Modbus] %s, attempting transparent retry...", text, text, Error(text));
  }
  // The length counts the unit id, already read with the header, plus the PDU. Below 2 there is no
  // function code to check. This failure is recorded at once, without a retry.
  if (h.length < 2) {
    const std::string text =
        common::Sprintf("response length too short: %u", static_cast<unsigned>(h.length));
    closeAndRecordError(conn, text);
    return Error(text);
  }
  std::string reply;
  // A reply carrying one holding register has length 5, which leaves 4 bytes to read: function
  // code, byte count and two data bytes.
  if (auto st = conn->ReadFull(reply, h.length - 1u, deadline); !st.ok()) {
    const std::string cause = st.error().Message();
    return fail("[Modbus] Read PDU error (%s), attempting transparent retry...", cause,
                "Read PDU error: " + cause, st.error().Wrap("read PDU error"));
  }
  const auto rtt = modbus::TcpConnection::Clock::now() - start;
  // The reply has been read whole, so a failed function check keeps the connection, is not retried
  // and does not count as a link error.
  if (auto st = modbus::CheckFunction(reply, static_cast<uint8_t>(pdu[0])); !st.ok()) {
    return st.error();
  }
  return Exchange{std::move(reply), std::chrono::duration_cast<std::chrono::nanoseconds>(rtt)};
}

// ---- register and coil operations ----

Result<ModbusLink::ReadReply> ModbusLink::readHoldingRegistersLocked(uint16_t start,
                                                                     uint16_t count) {
  auto ex = executePDULockedWithRetry(modbus::ReadHoldingPdu(start, count), true);
  if (!ex.ok()) return ex.error();
  auto regs = modbus::DecodeReadHoldingReply(ex->pdu, count);
  if (!regs.ok()) return regs.error();
  uint64_t connection;
  {
    std::shared_lock lk(mu_);
    // Read while the caller still holds ioMu_. Dials happen only under that lock, so the count
    // belongs to the connection that answered.
    connection = connections_;
  }
  return ReadReply{std::move(*regs), ex->rtt, connection};
}

Result<ModbusLink::ReadReply> ModbusLink::ReadHoldingRegistersTimed(uint16_t start,
                                                                    uint16_t count) {
  Session io(*this);
  return io.ReadHoldingRegisters(start, count);
}

Result<std::vector<uint16_t>> ModbusLink::ReadHoldingRegisters(uint16_t start, uint16_t count) {
  auto r = ReadHoldingRegistersTimed(start, count);
  if (!r.ok()) return r.error();
  return std::move(r->regs);
}

Status ModbusLink::writeLocked(const std::string& pdu) {
  auto ex = executePDULockedWithRetry(pdu, true);
  if (!ex.ok()) return ex.error();
  return modbus::CheckWriteReply(ex->pdu);
}

Status ModbusLink::WriteSingleRegister(uint16_t addr, uint16_t value) {
  Session io(*this);
  return writeLocked(modbus::WriteRegisterPdu(addr, value));
}

Status ModbusLink::WriteMultipleRegisters(uint16_t start, const std::vector<uint16_t>& values) {
  // The byte count field is one byte; a longer request would be malformed.
  if (values.empty() || values.size() > modbus::kMaxWriteRegisters) {
    return Error::Format("write multiple registers: %zu registers (allowed 1 to %zu)",
                         values.size(), modbus::kMaxWriteRegisters);
  }
  Session io(*this);
  return writeLocked(modbus::WriteMultiplePdu(start, values));
}

Status ModbusLink::WriteInt32(uint16_t addr, int32_t value) {
  // The low word goes first: 70000 is 0x00011170 and is sent as 0x1170, then 0x0001. Both words
  // travel in one request, so no other transaction can come between the halves.
  const auto u = static_cast<uint32_t>(value);
  return WriteMultipleRegisters(
      addr, {static_cast<uint16_t>(u & 0xFFFF), static_cast<uint16_t>(u >> 16)});
}

Result<int32_t> ModbusLink::ReadInt32(uint16_t addr) {
  auto regs = ReadHoldingRegisters(addr, 2);
  if (!regs.ok()) return regs.error();
  if (regs->size() < 2) return Error::Format("insufficient registers returned: %zu", regs->size());
  return modbus::JoinInt32((*regs)[0], (*regs)[1]);
}

Result<int16_t> ModbusLink::ReadInt16(uint16_t addr) {
  auto regs = ReadHoldingRegisters(addr, 1);
  if (!regs.ok()) return regs.error();
  if (regs->empty()) return Error::Format("insufficient registers returned: %d", 0);
  return static_cast<int16_t>((*regs)[0]);
}

Status ModbusLink::WriteSingleCoil(uint16_t addr, bool on) {
  Session io(*this);
  return writeLocked(modbus::WriteCoilPdu(addr, on));
}

Result<bool> ModbusLink::ReadSingleCoil(uint16_t addr) {
  Session io(*this);
  auto ex = executePDULockedWithRetry(modbus::ReadCoilPdu(addr), true);
  if (!ex.ok()) return ex.error();
  return modbus::DecodeReadCoilReply(ex->pdu);
}

// ---- settings and state ----

void ModbusLink::SetTimeoutMs(int ms) {
  // Zero or a negative value keeps the previous timeout. A new value applies from the next
  // attempt, as a running one has already fixed its deadline.
  if (ms <= 0) return;
  std::unique_lock lk(mu_);
  timeoutMs_ = ms;
}

int ModbusLink::GetTimeoutMs() const {
  std::shared_lock lk(mu_);
  return timeoutMs_ > 0 ? timeoutMs_ : 3000;
}

bool ModbusLink::IsConnected() const {
  std::shared_lock lk(mu_);
  // Gives the last recorded state without testing the socket: a PLC that has gone still reads as
  // connected until a transaction fails for good.
  return stats_.Connected;
}

ModbusStats ModbusLink::GetStats() const {
  std::shared_lock lk(mu_);
  return stats_;
}

std::string ModbusLink::GetAddr() const {
  std::shared_lock lk(mu_);
  return addr_;
}

uint64_t ModbusLink::ConnectionCount() const {
  std::shared_lock lk(mu_);
  return connections_;
}

uint8_t ModbusLink::GetUnitId() const {
  std::shared_lock lk(mu_);
  return unitID_;
}

void ModbusLink::SetOnStatusChange(LinkStatusFn fn) {
  std::unique_lock lk(mu_);
  onStatusChange_ = std::move(fn);
}

void ModbusLink::Retarget(const Session& held, const std::string& addr) {
  (void)held;
  // The session passed in must belong to this link, which nothing here checks.
  std::unique_lock lk(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  addr_ = addr;
  // Queues no disconnect event, unlike closeAndRecordError. With the flag cleared, the next
  // successful dial reports a new connection.
  stats_.Connected = false;
}

void ModbusLink::Close() {
  // Waits for a running transaction to finish. The Session must be declared before lk: locals are
  // destroyed in reverse, so mu_ is free when the Session's destructor flushes events and locks
  // mu_ itself.
  Session io(*this);
  std::unique_lock lk(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  stats_.Connected = false;
}

void ModbusLink::NotePollSuccess(std::chrono::nanoseconds rtt, SysTime at) {
  std::unique_lock lk(mu_);
  stats_.SuccessCount++;
  stats_.LastRTT = rtt;
  stats_.LastPollTime = at;
  // The only place that resets the run of errors; a successful dial or write leaves it standing.
  stats_.ConsecutiveErr = 0;
}

void ModbusLink::NoteLastError(const std::string& text) {
  std::unique_lock lk(mu_);
  // Replaces the text alone; the error counts and the connected flag stay as they are.
  stats_.LastError = text;
}

}  // namespace crane
