// diag.h: scan continuity diagnostics. ScanDiag counts and times every scan
// frame and every crane position update of the current scan, keeps the ten
// worst events of each kind and renders a plain-text report with hints. It
// lives inside the Scene and is touched only under the document lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vantor/scene/geom.h"

namespace vantor {

// Monotonic time of the scene's intake; a default-constructed value is "unset".
using SceneClock = std::chrono::steady_clock;
using SceneTime = SceneClock::time_point;
inline bool IsSet(SceneTime t) {
  return t != SceneTime{};
}

struct FrameIDGapEvent {
  uint32_t PrevID = 0, CurrID = 0;
  int64_t Missing = 0;
  int64_t SendDtMs = 0, RxDtMs = 0;
  int Z = 0;
};

struct ScanStallEvent {
  int64_t RxDtMs = 0, SendDtMs = 0;
  uint32_t PrevID = 0, CurrID = 0;
  int Z = 0;
};

struct PosStallEvent {
  int64_t DtMs = 0;
  int PrevZ = 0, CurrZ = 0, DZ = 0;
  int FramesAtPrevZ = 0;
};

struct ZJumpEvent {
  int PrevZ = 0, CurrZ = 0, DZ = 0;
  int64_t PosDtMs = 0, MoveDtMs = 0;
  int FramesAtPrevZ = 0;
};

struct zSliceGap {
  int Z1 = 0, Z2 = 0, DZ = 0;
  bool operator==(const zSliceGap&) const = default;
};

struct ZSpacing {
  int Count = 0, MinZ = 0, MaxZ = 0, Median = 0, P90 = 0, Max = 0;
  std::vector<zSliceGap> Gaps;  // up to 8, largest first
};

// Distinct rounded Z values of the cloud and the steps between them.
// Non-finite and out-of-range Z values are left out.
ZSpacing AnalyzeDotZSpacing(const std::vector<Point3D>& points);

inline constexpr int kTopEvents = 10;
inline constexpr int64_t kScanStallMs = 100;
inline constexpr int64_t kPosStallMs = 350;

struct ScanDiag {
  bool Stopped = false;
  SceneTime FirstScanTime{};
  SceneTime LastScanTime{};
  int ScanFrames = 0;
  int OverwrittenFrames = 0;
  int InterpolatedFrames = 0;
  int ShortFrames = 0;

  bool hasPrevScan = false;
  uint32_t prevFrameID = 0;
  int64_t prevSendMs = 0;
  SceneTime prevScanRxAt{};

  bool lidarTsMode = false;
  uint32_t lidarPeriodUs = 0;
  uint32_t lidarDtMinUs = 0, lidarDtMaxUs = 0;
  int FrameIDGaps = 0;
  std::vector<FrameIDGapEvent> FrameIDGapLog;

  int ScanSendDtCount = 0;
  int64_t ScanSendDtMinMs = 0, ScanSendDtMaxMs = 0, ScanSendDtSumMs = 0;
  int ScanRxDtCount = 0;
  int64_t ScanRxDtMinMs = 0, ScanRxDtMaxMs = 0, ScanRxDtSumMs = 0;
  int ScanStallCount = 0;
  std::vector<ScanStallEvent> ScanStallTop;
  int64_t RxScanProcMaxUs = 0, RxScanProcSumUs = 0;

  int PosUpdatesTotal = 0;
  int PosUpdatesScan = 0;
  int PosZMovesScan = 0;
  bool hasPrevPos = false;
  bool hasPrevScanPos = false;
  SceneTime prevPosRxAt{};
  int prevQuantZ = 0;
  bool hasPrevZMove = false;
  SceneTime prevZMoveAt{};
  int framesAtCurrentZ = 0;
  int PosDtCount = 0;
  int64_t PosDtMinMs = 0, PosDtMaxMs = 0, PosDtSumMs = 0;
  int PosStallCount = 0;
  std::vector<PosStallEvent> PosStallTop;
  std::vector<ZJumpEvent> ZJumpTop;

  void Reset() { *this = ScanDiag{}; }
  void RecordScanFrame(SceneTime now, int64_t send_ms, uint32_t frame_word, int slice,
                       bool overwritten, std::chrono::nanoseconds placing);
  void RecordPosUpdate(SceneTime now, int slice);
  void insertScanStall(const ScanStallEvent& e);
  void insertPosStall(const PosStallEvent& e);
  void insertZJump(const ZJumpEvent& e);
  // The report over the given cloud; hub_dropped = lines the hub adapter dropped.
  std::string FormatReport(const std::vector<Point3D>& points, int64_t hub_dropped) const;

 private:
  // FormatReport's parts, in report order.
  void reportFrames(std::string& r, int64_t hub_dropped) const;
  void reportPositions(std::string& r) const;
  static void reportSlices(std::string& r, const std::vector<Point3D>& points, const ZSpacing& sp);
  std::vector<std::string> diagnosisHints(int64_t hub_dropped, const ZSpacing& sp) const;
};

}  // namespace vantor
