// modbus_link.h: ModbusLink, the one Modbus TCP connection to the crane's PLC.
//
// The connection is opened on demand and dropped on any transport failure;
// one transaction at a time with one transparent retry; the link statistics;
// link status events delivered in order after the transaction that caused
// them. Any thread may call it. Two locks, always in this order: ioMu_ (held
// for one whole transaction, or for the few of one Session) then mu_ (state,
// short copies and updates only). Objects above the link may take their own
// lock while holding a Session, never the other way round. The status
// callback is never invoked while either lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crane/plc_link/modbus_records.h"
#include "crane/plc_link/modbus_transport.h"
#include "libcommon/error.h"

namespace crane {

class ModbusLink {
 public:
  ModbusLink(std::string addr, uint8_t unit_id);
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  struct ReadReply {
    std::vector<uint16_t> regs;
    std::chrono::nanoseconds rtt{0};
    uint64_t connection = 0;  // which connection answered (counts the dials)
  };

  // Holds the I/O lock for the transactions made through it; on release
  // delivers the queued status events.
  class Session {
   public:
    explicit Session(ModbusLink& link);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    common::Result<ReadReply> ReadHoldingRegisters(uint16_t start, uint16_t count);

   private:
    ModbusLink& link_;
  };

  // ---- transactions ----
  common::Result<std::vector<uint16_t>> ReadHoldingRegisters(uint16_t start, uint16_t count);
  // The same read with its round-trip time, as one transaction.
  common::Result<ReadReply> ReadHoldingRegistersTimed(uint16_t start, uint16_t count);
  common::Status WriteSingleRegister(uint16_t addr, uint16_t value);
  common::Status WriteMultipleRegisters(uint16_t start, const std::vector<uint16_t>& values);
  common::Status WriteInt32(uint16_t addr, int32_t value);
  common::Result<int32_t> ReadInt32(uint16_t addr);
  common::Result<int16_t> ReadInt16(uint16_t addr);
  common::Status WriteSingleCoil(uint16_t addr, bool on);
  common::Result<bool> ReadSingleCoil(uint16_t addr);

  // ---- settings and state ----
  void SetTimeoutMs(int ms);
  int GetTimeoutMs() const;
  bool IsConnected() const;
  ModbusStats GetStats() const;
  std::string GetAddr() const;
  // Counts the dials that succeeded: tells one connection from the next.
  uint64_t ConnectionCount() const;
  uint8_t GetUnitId() const;
  void SetOnStatusChange(LinkStatusFn fn);
  // Drops the connection and aims the link at `addr`; the next transaction
  // dials it. Made inside the caller's session.
  void Retarget(const Session& held, const std::string& addr);
  // Drops the connection (the client stops).
  void Close();

  // ---- what the poll adds to the statistics ----
  void NotePollSuccess(std::chrono::nanoseconds rtt, SysTime at);
  void NoteLastError(const std::string& text);

 private:
  struct Exchange {
    std::string pdu;
    std::chrono::nanoseconds rtt{0};
  };
  struct StatusEvent {
    bool connected;
    std::string reason;
  };

  // *Locked: caller holds ioMu_.
  common::Result<ReadReply> readHoldingRegistersLocked(uint16_t start, uint16_t count);
  common::Result<Exchange> executePDULockedWithRetry(const std::string& pdu, bool retry);
  common::Status writeLocked(const std::string& pdu);  // functions 5, 6, 16 with reply check
  common::Result<std::shared_ptr<modbus::TcpConnection>> ensureConnectedLocked();
  void closeConnLocked(const std::shared_ptr<modbus::TcpConnection>& c);
  void closeAndRecordError(const std::shared_ptr<modbus::TcpConnection>& c,
                           const std::string& text);
  void unlockIO();
  void flushStatusEvents();

  std::mutex ioMu_;
  mutable std::shared_mutex mu_;
  std::string addr_;
  uint8_t unitID_ = 1;
  int timeoutMs_ = 3000;
  std::shared_ptr<modbus::TcpConnection> conn_;
  uint64_t connections_ = 0;  // dials that succeeded
  uint16_t txID_ = 0;
  ModbusStats stats_;
  std::deque<StatusEvent> pendingStatus_;
  bool statusFlushing_ = false;
  LinkStatusFn onStatusChange_;
};

}  // namespace crane
