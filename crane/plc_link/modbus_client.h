// modbus_client.h: ModbusClient, crane's one link to the crane's PLC.
//
// One TCP connection opened on demand and dropped on any transport failure;
// one transaction at a time with one transparent retry; link statistics and
// link status events delivered in order after the transaction; a poll task
// that turns the PLC's registers into the motion, limits and reference
// pictures and fires the scan and load trigger edges; and the axis, reference
// and parameter operations the workflows and the console call.
//
// Built once with NewModbusClient, shared by pointer, alive until exit. Any
// thread may call the public operations. Two locks, always in this order:
// ioMu_ (held for one whole transaction) then mu_ (state, short copies and
// updates only). No callback is ever invoked while either is held.
//
// Sources: modbus_transactions.cpp (transactions), modbus_client.cpp (records,
// construction, accessors, start/stop), modbus_poll.cpp (poll loop),
// modbus_axis.cpp (axis commands), modbus_reference.cpp (reference point and
// PLC parameter registers).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "crane/plc_link/modbus_transport.h"
#include "libcommon/error.h"

namespace crane {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

struct AxisMotion {
  int16_t Velocity = 0;  // 0.1 mm/s
  int16_t ReqFreq = 0;   // Hz
  int32_t Dest = 0;      // 0.1 mm; X/Y/Z: last commanded by crane, hooks: from the PLC
  int32_t Position = 0;  // 0.1 mm
  bool operator==(const AxisMotion&) const = default;
};

struct MotionData {
  AxisMotion X, Y, Z;
  AxisMotion Hooks[4];
  bool HasHooks = false;
};

struct AxisLimits {
  int32_t Max = 0, Min = 0, Mid = 0;  // 0.1 mm; only Y.Mid is ever set
};

struct LimitsData {
  AxisLimits X, Y, Z;
  int32_t YMid = 0;  // 0.1 mm, from 1040-1041
};

using MotionUpdateCallback = std::function<void(MotionData, LimitsData)>;

struct ReferencePoint {
  bool Valid = false;
  double X = 0, Y = 0, Z = 0;            // mm
  int32_t XRaw = 0, YRaw = 0, ZRaw = 0;  // 0.1 mm
  SysTime Timestamp{};
};

struct ModbusStats {
  bool Connected = false;
  uint64_t SuccessCount = 0;
  uint64_t ErrorCount = 0;
  std::chrono::nanoseconds LastRTT{0};
  SysTime LastPollTime{};
  std::string LastError;
  int ConsecutiveErr = 0;
};

// What NewModbusClient takes from crane.json (defaults are the built-in ones).
struct ModbusClientOptions {
  std::string addr = "127.0.0.1:502";
  uint8_t unit_id = 1;
  uint16_t start_addr = 500;
  uint16_t reg_count = 28;
  int poll_ms = 200;
  uint16_t limits_start_addr = 1000;
  uint16_t limits_reg_count = 53;
  int limits_poll_ms = 5000;
};

// Fixed periods of the poll loop; tests shorten them.
struct PollTiming {
  std::chrono::milliseconds kick_delay{10};      // first poll after a period change
  std::chrono::milliseconds min_wait{20};        // floor of the wait between polls
  std::chrono::milliseconds fast_rtt_limit{80};  // older pictures are not handed on in fast poll
  std::chrono::milliseconds fast_scan_trigger{200};  // scan trigger interval in fast poll
};

class ModbusClient;
std::shared_ptr<ModbusClient> NewModbusClient(const ModbusClientOptions& opts);

class ModbusClient {
 public:
  explicit ModbusClient(const ModbusClientOptions& opts);
  ~ModbusClient();  // stops the poll task
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // ---- transport (modbus_transactions.cpp) ----
  common::Result<std::vector<uint16_t>> ReadHoldingRegisters(uint16_t start, uint16_t count);
  common::Status WriteSingleRegister(uint16_t addr, uint16_t value);
  common::Status WriteMultipleRegisters(uint16_t start, const std::vector<uint16_t>& values);
  common::Status WriteInt32(uint16_t addr, int32_t value);
  common::Result<int32_t> ReadInt32(uint16_t addr);
  common::Result<int16_t> ReadInt16(uint16_t addr);
  common::Result<int32_t> ReadAxisPosition(const std::string& axis);
  common::Result<int32_t> ReadAxisDest(const std::string& axis);
  common::Status WriteSingleCoil(uint16_t addr, bool on);
  common::Result<bool> ReadSingleCoil(uint16_t addr);
  void SetTimeoutMs(int ms);
  int GetTimeoutMs() const;
  bool IsConnected() const;
  ModbusStats GetStats() const;

  // ---- poll task (modbus_client.cpp, modbus_poll.cpp) ----
  void Start();
  void Stop();
  void SetAddr(const std::string& addr);
  std::string GetAddr() const;
  // The address, unit id and both polled blocks as they are now.
  ModbusClientOptions GetOptions() const;
  void SetFastPollMs(int ms);
  int GetEffectivePollMs() const;
  bool IsFastPollActive() const;
  void SetPollTiming(const PollTiming& t);  // before Start

  // ---- records and accessors (modbus_client.cpp) ----
  struct MotionSnapshot {
    MotionData motion;
    SysTime last_poll{};             // end of the last successful main-block read
    std::chrono::nanoseconds rtt{0};  // its round-trip time
  };
  MotionSnapshot GetMotionData() const;
  struct LimitsSnapshot {
    LimitsData limits;
    std::optional<SteadyTime> last_read;  // last successful limits read
  };
  LimitsSnapshot GetLimitsData() const;
  void SetLoadTriggerReg(uint16_t reg);
  void SetScanTriggerReg(uint16_t reg);
  uint16_t GetLoadTriggerReg() const;  // 1223 when 0
  uint16_t GetScanTriggerReg() const;  // 1224 when 0
  int16_t GetScanTriggerVal() const;
  void ResetLoadTriggerEdge();
  void ResetScanTriggerEdge();

  using StatusCallback = std::function<void(bool connected, const std::string& reason)>;
  using TriggerFn = std::function<void()>;
  using GateFn = std::function<bool()>;
  using RefChangeFn = std::function<void(ReferencePoint, bool)>;
  using PanicFn = std::function<void(const std::string&)>;
  void SetOnStatusChange(StatusCallback fn);
  void SetOnMotionUpdate(MotionUpdateCallback fn);
  void SetOnLoadTrigger(TriggerFn fn);
  void SetCanTriggerLoad(GateFn fn);
  void SetOnScanTrigger(TriggerFn fn);
  void SetCanTriggerScan(GateFn fn);
  void SetOnRefChange(RefChangeFn fn);
  void SetOnPollPanic(PanicFn fn);

  // ===== axis commands and reference/parameter registers =====
  // (modbus_axis.cpp and modbus_reference.cpp; this section may be edited by
  // the owners of those files.)
  common::Status MoveAxis(const std::string& axis, double mm, double freq);
  common::Status MoveAxes(double x_mm, double y_mm, double z_mm, double freq);
  common::Status StopAxis(const std::string& axis);
  common::Status TriggerAxisLocate(const std::string& axis);
  common::Status SetAxisFreq(const std::string& axis, int16_t freq);
  common::Status SetAxisDest(const std::string& axis, double mm);
  common::Status SetAxesDest(double x_mm, double y_mm, double z_mm);
  void SetAxisDestInMemory(const std::string& axis, int32_t raw);
  void SetSoftLimitMargin(double mm);
  void SetDefaultFreq(int16_t freq);
  void SetDefaultSpeed(double speed);
  int16_t GetDefaultFreq() const;
  int16_t GetAxisDefaultFreq(const std::string& axis) const;
  struct InPosition {
    bool in_position = false;
    int32_t position = 0;
    int16_t velocity = 0;
  };
  InPosition IsAxisInPosition(const std::string& axis, int32_t target, int32_t pos_tol,
                              int16_t vel_tol) const;
  struct YMid {
    int32_t raw = 0;
    double mm = 0;
  };
  YMid GetYMidPos() const;
  common::Status RefreshLimits();

  void SetDefaultRefZ(double z_mm);
  common::Result<ReferencePoint> SaveCurrentAsRefPoint();
  common::Result<ReferencePoint> SaveCurrentAsRefPointWithZ(double z_mm);
  std::optional<ReferencePoint> SyncRefPointFromPLC();
  void SetRefPoint(const ReferencePoint& p);
  std::pair<ReferencePoint, bool> GetRefPoint() const;
  void ClearRefPoint();
  struct PlcRefParams {
    int32_t x_mm = 0, x_raw = 0, y_mm = 0, y_raw = 0, z_mm = 0;  // as read
    double x = 0, y = 0, z = 0;                                  // z as -|Z|
  };
  common::Result<PlcRefParams> ReadPLCRefParams();
  struct PlacePlanParams {
    int16_t diameter = 0, height = 0, rope_length = 0, layer2_settle = 0, layer1_center_gap = 0,
            fence_gap = 0, bag_quantity = 0;
  };
  common::Result<PlacePlanParams> ReadPLCPlacePlanParams();
  struct PlanParams {
    int16_t rope_length = 0, layer2_settle = 0;
  };
  common::Result<PlanParams> ReadPLCPlanParams();
  struct DirReading {
    int16_t value = 0;
    std::string word;  // "靠负方向" / "靠正方向"
  };
  common::Result<DirReading> ReadPLCConveyorDir();
  common::Result<DirReading> ReadPLCLoadDir();
  struct DirSync {
    int16_t direction = 0;
    std::string word;
    bool from_plc = false;
  };
  DirSync SyncConveyorDirFromPLC();
  DirSync SyncLoadDirFromPLC();
  common::Status WritePLCLoadDir(int16_t dir);
  common::Result<int16_t> ReadLoadTrigger();
  common::Result<int16_t> ReadScanTrigger();
  common::Result<int16_t> ReadGrabTrigger();
  common::Result<int16_t> ReadGrabCount();
  common::Result<int16_t> ReadTransformStatus();
  common::Status WriteLoadTrigger(int16_t v);
  common::Status WriteScanTrigger(int16_t v);
  common::Status WriteGrabTrigger(int16_t v);
  common::Status WriteGrabCount(int16_t v);
  common::Status WriteTransformTrigger(int16_t v);
  void SetGrabTriggerReg(uint16_t reg);
  void SetGrabCountReg(uint16_t reg);
  void SetTransformTriggerReg(uint16_t reg);
  void SetLoadDirReg(uint16_t reg);
  uint16_t GetGrabTriggerReg() const;
  uint16_t GetGrabCountReg() const;
  uint16_t GetTransformTriggerReg() const;
  uint16_t GetLoadDirReg() const;

 private:
  common::Status checkDestLimits(const std::string& name, int32_t raw, int32_t min,
                                 int32_t max) const;
  // A destination in raw units that fits int32 and passes the soft-limit check.
  common::Result<int32_t> checkedDest(const std::string& name, double mm,
                                      const LimitsData& limits) const;
  // Fields of the axis commands and reference operations (guarded by mu_).
  int16_t defaultFreq_ = 25;
  std::map<std::string, int16_t> axisDefaultFreq_{{"x", 25}, {"y", 25}, {"z", 25}};
  int32_t softLimitMarginRaw_ = 10000;
  uint16_t grabTriggerReg_ = 1225;
  uint16_t grabCountReg_ = 1237;
  uint16_t transformTriggerReg_ = 1227;
  // ===== end of the axis and reference section =====

 private:
  friend std::shared_ptr<ModbusClient> NewModbusClient(const ModbusClientOptions& opts);
  // Holds ioMu_ for one transaction; on release delivers the queued status
  // events (unlockIO).
  class IoLock {
   public:
    explicit IoLock(ModbusClient* c) : c_(c) { c_->ioMu_.lock(); }
    ~IoLock() { c_->unlockIO(); }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;

   private:
    ModbusClient* c_;
  };
  struct Exchange {
    std::string pdu;
    std::chrono::nanoseconds rtt{0};
  };
  struct ReadReply {
    std::vector<uint16_t> regs;
    std::chrono::nanoseconds rtt{0};
  };
  struct StatusEvent {
    bool connected;
    std::string reason;
  };

  // Transport internals (modbus_transactions.cpp). *Locked / *Internal: caller holds ioMu_.
  common::Result<ReadReply> readHoldingRegistersInternal(uint16_t start, uint16_t count);
  common::Result<ReadReply> readHoldingRegistersIO(uint16_t start, uint16_t count);
  common::Result<Exchange> executePDULockedWithRetry(const std::string& pdu, bool retry);
  common::Status writeLocked(const std::string& pdu);  // functions 5, 6, 16 with reply check
  common::Result<std::shared_ptr<modbus::TcpConnection>> ensureConnectedLocked();
  void closeConnLocked(const std::shared_ptr<modbus::TcpConnection>& c);
  void closeAndRecordError(const std::shared_ptr<modbus::TcpConnection>& c,
                           const std::string& text);
  void unlockIO();
  void flushStatusEvents();
  void invokeCallback(const char* name, const std::function<void()>& fn);
  // For the panic log lines: this thread's stack, and the text of the
  // exception being handled (call inside a catch block only).
  static std::string StackTrace();
  static std::string CurrentExceptionText();

  // Poll task (modbus_poll.cpp).
  void pollLoop();
  void safePollOnce();
  void pollOnce();
  // The steps of one poll, in order; see modbus_poll.cpp.
  struct PollPass;
  PollPass beginPoll();
  // Whether the hooks need a read of their own; none when the read failed.
  std::optional<bool> pollMainBlock(const PollPass& p);
  void noteRefusedPoll(const PollPass& p, const std::string& text);
  // Decodes the axes and hooks from regs_ (mu_ held); true when the hooks need a read.
  bool decodeMotionLocked(uint16_t start);
  void pollHooks();
  void pollLimits(const PollPass& p);
  // The reference point, plan alignment and load direction from limitRegs_
  // (mu_ held); true when the reference point changed.
  bool applyLimitsExtrasLocked(uint16_t lstart);
  bool pollScanTrigger(const PollPass& p);
  bool pollLoadTrigger(const PollPass& p);
  // Stop was called: a poll under way skips its remaining reads, so Stop
  // waits for one transaction at most.
  bool stopRequested();
  // The edge rule for a trigger value just read; true when the edge fires.
  bool applyEdge(int16_t v, int16_t ModbusClient::*trigger_val, int16_t ModbusClient::*edge_memory,
                 GateFn ModbusClient::*gate, int16_t* old_value);
  // The PLC's reference point from the limits block (mu_ held); true when it changed.
  bool takeRefPointLocked(int32_t x_mm, int32_t y_mm, int32_t z_mm);
  void startTriggerTask(const char* name, TriggerFn fn);
  // Decodes the soft limits and the Y middle from limitRegs_ (mu_ held).
  void decodeLimitsLocked();

  // Transport fields.
  std::mutex ioMu_;
  mutable std::shared_mutex mu_;
  std::string addr_;
  uint8_t unitID_ = 1;
  int timeoutMs_ = 3000;
  std::shared_ptr<modbus::TcpConnection> conn_;
  uint16_t txID_ = 0;
  ModbusStats stats_;
  std::deque<StatusEvent> pendingStatus_;
  bool statusFlushing_ = false;
  bool hookReadUnsupported_ = false;
  int mainExceptionCount_ = 0;                        // consecutive refused main-block reads
  std::optional<std::array<int32_t, 3>> refusedRef_;  // last PLC reference logged as unusable

  // Shared picture (guarded by mu_).
  uint16_t startAddr_ = 500, regCount_ = 28;
  int pollMs_ = 200;
  int fastPollMs_ = 0;
  uint16_t limitsStartAddr_ = 1000, limitsRegCount_ = 53;
  int limitsPollMs_ = 5000;
  std::vector<uint16_t> regs_;
  std::vector<uint16_t> limitRegs_;
  MotionData motion_;
  LimitsData limits_;
  std::optional<SteadyTime> lastLimitsPoll_;
  uint64_t addrGeneration_ = 0;  // bumped by SetAddr: a read begun before it does not count
  std::optional<SteadyTime> lastScanTrigPoll_;
  uint16_t loadTriggerReg_ = 0, scanTriggerReg_ = 0;
  int16_t loadTriggerVal_ = 0, scanTriggerVal_ = 0;
  int16_t lastLoadTriggerVal_ = 0, lastScanTriggerVal_ = 0;
  uint16_t loadDirReg_ = 1116;
  double defaultRefZMm_ = -1000.0;
  ReferencePoint refPoint_;
  bool hasRefPoint_ = false;
  PollTiming timing_;

  // Callbacks (guarded by mu_).
  StatusCallback onStatusChange_;
  MotionUpdateCallback onMotionUpdate_;
  TriggerFn onLoadTrigger_, onScanTrigger_;
  GateFn canTriggerLoad_, canTriggerScan_;
  RefChangeFn onRefChange_;
  PanicFn onPollPanic_;

  // Poll task wake-ups: stop (stopChan) and a pending period change (fastPollKick).
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool stopped_ = false;
  bool kick_ = false;
  bool started_ = false;
  std::thread pollThread_;

  // Trigger handlers run on tasks of their own, so a slow one never holds up
  // the poll; Stop and the destructor join them.
  struct TriggerTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex triggerMu_;
  std::vector<TriggerTask> triggerTasks_;
  void joinTriggerTasks();
};

}  // namespace crane
