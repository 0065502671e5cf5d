// motion_picture.h: MotionPicture, the latest picture of the crane as the
// poll read it: the axes and hooks with the destinations crane commanded, the
// soft limits, and when each was read. The poll writes it, the axis commands
// set destinations in it, everyone reads copies. One lock, held for short
// copies and updates only, never while calling out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crane/plc_link/modbus_decode.h"
#include "crane/plc_link/modbus_records.h"

namespace crane {

class MotionPicture {
 public:
  MotionSnapshot Motion() const;
  LimitsSnapshot Limits() const;
  // "x", "y" or "z"; another key reads an empty record.
  AxisMotion Axis(const std::string& key) const;
  // "x", "y" or "z" (the caller checks the key).
  void SetDest(const std::string& key, int32_t raw);
  YMidPos YMid() const;

  // What a poll step hands on to the motion callback.
  struct Update {
    MotionData motion;
    LimitsData limits;
  };
  // A main-block read that ended at `at`.
  Update StoreMain(const modbus::MainReading& r, std::chrono::nanoseconds rtt, SysTime at);
  // A hook-block read; nullopt when the hooks did not change.
  std::optional<Update> StoreHooks(const std::array<AxisMotion, plc::kHookCountRecords>& hooks);
  // A limits-block read from `lstart`. It counts as the last limits read
  // unless the address changed since `generation` was taken (none: always).
  void StoreLimits(const std::vector<uint16_t>& regs, uint16_t lstart,
                   std::optional<uint64_t> generation);

  // The address changed: the new PLC's limits are due at once.
  void AddressChanged();
  struct LimitsRead {
    std::optional<SteadyTime> last;  // the last limits read that counts
    uint64_t generation = 0;         // of the address
  };
  LimitsRead LastLimitsRead() const;

 private:
  mutable std::shared_mutex mu_;
  MotionData motion_;
  LimitsData limits_;
  SysTime lastPoll_{};
  std::chrono::nanoseconds rtt_{0};
  std::optional<SteadyTime> lastLimitsPoll_;
  uint64_t addrGeneration_ = 0;  // bumped by AddressChanged: a read begun before it does not count
};

}  // namespace crane
