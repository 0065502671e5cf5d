// fault_codes.h: the numbered faults of the scan, the automatic placement and
// the load. A workflow that fails returns a fault error; its code, negated,
// goes into the PLC trigger register so the PLC sees which step failed.
//
// A fault error travels as an ordinary common::Error whose own text is
// "[Fault <code> (reg=<reg>): <description>]" followed by the cause's text;
// ExtractFaultCode finds it again anywhere in a chain of wrapped errors.
// Everything here is read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libcommon/error.h"

namespace crane {

using FaultCode = int16_t;

// Scan and automatic placement (101..120).
inline constexpr FaultCode kFaultNone = 0;
inline constexpr FaultCode kFaultScanNotConnected = 101;
inline constexpr FaultCode kFaultScanLimitsInvalid = 102;
inline constexpr FaultCode kFaultScanZTopStart = 103;
inline constexpr FaultCode kFaultScanZTopMotion = 104;
inline constexpr FaultCode kFaultScanYMidStart = 105;
inline constexpr FaultCode kFaultScanYMidMotion = 106;
inline constexpr FaultCode kFaultScanXMinStart = 107;
inline constexpr FaultCode kFaultScanXMinMotion = 108;
inline constexpr FaultCode kFaultScanXMaxStart = 109;
inline constexpr FaultCode kFaultScanXMaxMotion = 110;
inline constexpr FaultCode kFaultScanAxisFault = 111;
inline constexpr FaultCode kFaultScanAxisTimeout = 112;
inline constexpr FaultCode kFaultScanLinkLost = 113;
inline constexpr FaultCode kFaultScanStopped = 114;
inline constexpr FaultCode kFaultScanTruckInvalid = 115;
inline constexpr FaultCode kFaultScanMarkerInvalid = 116;
inline constexpr FaultCode kFaultPlaceReadParams = 117;
inline constexpr FaultCode kFaultPlaceBadParams = 118;
inline constexpr FaultCode kFaultPlaceCompute = 119;
inline constexpr FaultCode kFaultPlanCompute = 120;
// Load (201..219).
inline constexpr FaultCode kFaultLoadNotConnected = 201;
inline constexpr FaultCode kFaultLoadNoGrabManager = 202;
inline constexpr FaultCode kFaultLoadNoPlan = 203;
inline constexpr FaultCode kFaultLoadAutoPlace = 204;
inline constexpr FaultCode kFaultLoadAutoPlan = 205;
inline constexpr FaultCode kFaultLoadStartStep = 206;
inline constexpr FaultCode kFaultLoadGrab = 207;
inline constexpr FaultCode kFaultLoadZLiftStart = 208;
inline constexpr FaultCode kFaultLoadZLiftMotion = 209;
inline constexpr FaultCode kFaultLoadTransformStart = 210;
inline constexpr FaultCode kFaultLoadXStart = 211;
inline constexpr FaultCode kFaultLoadYStart = 212;
inline constexpr FaultCode kFaultLoadXYMotion = 213;
inline constexpr FaultCode kFaultLoadTransformWait = 214;
inline constexpr FaultCode kFaultLoadZDropStart = 215;
inline constexpr FaultCode kFaultLoadZDropMotion = 216;
inline constexpr FaultCode kFaultLoadRelease = 217;
inline constexpr FaultCode kFaultLoadStopped = 218;
inline constexpr FaultCode kFaultLoadAxisFault = 219;

// The table's text; "无故障 (No fault)" for 0 or less, "未知故障码 (<code>)"
// for a positive code that is not in the table.
std::string Description(FaultCode code);

// A fault with its optional cause.
struct FaultError {
  FaultCode Code = kFaultNone;
  std::optional<common::Error> Err;

  // "[Fault %d (reg=%d): %s] %v", or without " %v" when there is no cause.
  std::string Error() const;
  // The cause, if any.
  std::optional<common::Error> Unwrap() const { return Err; }
  // The register value the PLC sees: minus the code, or 0 for no fault.
  int16_t RegValue() const { return Code > 0 ? static_cast<int16_t>(-Code) : 0; }
  // As an error value; a cancelled cause keeps the error cancelled.
  common::Error ToError() const;
};

// The error value the workflows return.
common::Error NewFaultError(FaultCode code, std::optional<common::Error> cause = std::nullopt);
// The first fault error in `err` or the errors it wraps.
std::optional<FaultError> FindFaultError(const common::Error& err);

// 0 for success; the code of the first fault error in the chain when above 0;
// otherwise `fallback`.
FaultCode ExtractFaultCode(const common::Status& st, FaultCode fallback);
FaultCode ExtractFaultCode(const common::Error& err, FaultCode fallback);

// Axis-wait failures of the scan: 114 cancelled, 111 axis fault, 113 link
// lost, else `fallback` (checked in that order). 0 for success.
FaultCode classifyScanMotionFault(const common::Status& st, FaultCode fallback);
// The same for the load: 218 cancelled, 219 axis fault, else `fallback`.
FaultCode classifyLoadMotionFault(const common::Status& st, FaultCode fallback);

}  // namespace crane
