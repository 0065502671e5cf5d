// diag.cpp: recording of scan frames and position updates, and the report.
#include "vantor/scene/diag.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "libcommon/gofmt.h"

namespace vantor {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Whole milliseconds, cut toward zero: 99.9 ms gives 99 and so stays under a 100 ms limit. A time
// before the earlier one gives 0, which leaves -1 free to mean "no interval" in the recorded
// events.
int64_t msSince(SceneTime now, SceneTime before) {
  const int64_t d = duration_cast<milliseconds>(now - before).count();
  return d < 0 ? 0 : d;
}

// Sums of outside numbers saturate instead of overflowing.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which end to stop at.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The count doubles as the "has a value" flag: the first sample sets both extremes, otherwise the
// zero the fields start with would remain the minimum. It must therefore be raised last.
void stat(int& count, int64_t& mn, int64_t& mx, int64_t& sum, int64_t v) {
  if (count == 0) {
    mn = mx = v;
  } else {
    mn = std::min(mn, v);
    mx = std::max(mx, v);
  }
  sum = satAdd(sum, v);
  ++count;
}

// Keeps a list ordered worst first and at most kTopEvents long. The new event is appended before a
// stable sort, so it lands behind older events of equal rank; when the list is full, a newcomer
// that ties with the last one is dropped.
template <typename T, typename Less>
void insertTop(std::vector<T>& list, const T& e, Less before) {
  list.push_back(e);
  std::stable_sort(list.begin(), list.end(), before);
  if (list.size() > static_cast<size_t>(kTopEvents)) list.resize(kTopEvents);
}

}  // namespace

// Ranks by the longer of the two intervals, so rx 40 ms with send 300 ms counts as 300. An unknown
// send interval is -1 and never outranks the receive interval, which is not negative.
void ScanDiag::insertScanStall(const ScanStallEvent& e) {
  insertTop(ScanStallTop, e, [](const ScanStallEvent& a, const ScanStallEvent& b) {
    return std::max(a.RxDtMs, a.SendDtMs) > std::max(b.RxDtMs, b.SendDtMs);
  });
}

void ScanDiag::insertPosStall(const PosStallEvent& e) {
  insertTop(PosStallTop, e,
            [](const PosStallEvent& a, const PosStallEvent& b) { return a.DtMs > b.DtMs; });
}

// Ranks by the size of the move in either direction, then by the longer time since the previous
// move. The first move of a scan carries -1 there and so sorts behind equal jumps with a known
// time.
void ScanDiag::insertZJump(const ZJumpEvent& e) {
  insertTop(ZJumpTop, e, [](const ZJumpEvent& a, const ZJumpEvent& b) {
    const int da = std::abs(a.DZ), db = std::abs(b.DZ);
    if (da != db) return da > db;
    return a.MoveDtMs > b.MoveDtMs;
  });
}

// Compares the frame with the one before it: first the receive and send intervals, then the frame
// word, then the stall test that uses both intervals. The prev fields are overwritten only at the
// end, and the first frame after a Reset does nothing but fill them and the totals.
void ScanDiag::RecordScanFrame(SceneTime now, int64_t send_ms, uint32_t word, int slice,
                               bool overwritten, std::chrono::nanoseconds placing) {
  if (Stopped) return;
  ScanFrames += 1;
  // Counts the frames since the last Z move. RecordPosUpdate copies it into its events and zeroes
  // it when the slice changes.
  framesAtCurrentZ += 1;
  if (!IsSet(FirstScanTime)) FirstScanTime = now;
  LastScanTime = now;
  if (overwritten) OverwrittenFrames += 1;
  int64_t us = duration_cast<microseconds>(placing).count();
  if (us < 0) us = 0;
  RxScanProcSumUs = satAdd(RxScanProcSumUs, us);
  RxScanProcMaxUs = std::max(RxScanProcMaxUs, us);

  if (hasPrevScan) {
    const int64_t rxDt = msSince(now, prevScanRxAt);
    stat(ScanRxDtCount, ScanRxDtMinMs, ScanRxDtMaxMs, ScanRxDtSumMs, rxDt);
    // Stays -1 unless both frames carry a send time of at least 1. That value goes into the logged
    // events as it is and cannot reach the stall limit.
    int64_t sendDt = -1;
    if (send_ms >= 1 && prevSendMs >= 1) {
      sendDt = send_ms - prevSendMs;  // both positive: cannot overflow
      stat(ScanSendDtCount, ScanSendDtMinMs, ScanSendDtMaxMs, ScanSendDtSumMs, sendDt);
    }
    // Two zero words in a row count as frames without an ID and skip the gap check. A single zero
    // is still compared, since a counter passes through it when it wraps.
    if (word != 0 || prevFrameID != 0) {
      // Unsigned subtraction wraps, so the step stays right across a rollover: 4294967290 to 10
      // gives 16.
      const uint32_t d = word - prevFrameID;
      bool gap = false;
      int64_t missing = 0;
      // The word is either a counter or a microsecond clock, told apart by the step. A first step
      // of 1 ms to 10 s switches to clock mode until Reset and seeds the period, so the frame that
      // switches is never itself a gap.
      if (!lidarTsMode && d >= 1000 && d <= 10000000) {
        lidarTsMode = true;
        lidarPeriodUs = lidarDtMinUs = lidarDtMaxUs = d;
      }
      if (lidarTsMode) {
        if (d != 0) {
          if (lidarDtMinUs == 0 || lidarDtMinUs > d) lidarDtMinUs = d;
          if (lidarDtMaxUs < d) lidarDtMaxUs = d;
          // The period is the shortest step seen that is at least 5 ms. If the first step was
          // 100000 us and the next is 50000, it drops to 50000; shorter bursts do not pull it down
          // further.
          if (d >= 5000 && d < lidarPeriodUs) lidarPeriodUs = d;
        }
        const uint64_t period = lidarPeriodUs;
        // The slack is 65 percent of the period but at least 5 ms, so that jitter at short periods
        // is no gap. A period of 20000 us allows 33000; one of 6000 allows 11000 instead of 9900.
        const uint64_t limit = std::max<uint64_t>(
            static_cast<uint64_t>(1.65 * static_cast<double>(period)), period + 5000);
        // A repeated stamp is a gap too, with nothing missing. For a late one the step is rounded
        // to whole periods: 61000 us at a period of 20000 is 3 periods, so 2 frames are missing.
        gap = d == 0 || d > limit;
        if (gap && period > 0 && period < d) {
          missing = static_cast<int64_t>(std::round(static_cast<double>(d) / period)) - 1;
        }
      } else {
        // In counter mode every word but the successor is a gap, and 4294967295 is properly
        // followed by 0. From 9 to 12 the missing count is 2; a repeated word gives -1.
        gap = word != static_cast<uint32_t>(prevFrameID + 1);
        missing = static_cast<int64_t>(word) - static_cast<int64_t>(prevFrameID) - 1;
      }
      if (gap) {
        FrameIDGaps += 1;
        // This log keeps the first ten gaps in order of arrival, unlike the stall and jump lists,
        // which keep the worst. FrameIDGaps goes on counting.
        if (FrameIDGapLog.size() < static_cast<size_t>(kTopEvents)) {
          FrameIDGapLog.push_back({prevFrameID, word, missing, sendDt, rxDt, slice});
        }
      }
    }
    if (rxDt >= kScanStallMs || sendDt >= kScanStallMs) {
      ScanStallCount += 1;
      insertScanStall({rxDt, sendDt, prevFrameID, word, slice});
    }
  }
  hasPrevScan = true;
  prevFrameID = word;
  prevSendMs = send_ms;
  prevScanRxAt = now;
}

// Updates before the first frame only leave their slice behind. The first update during the scan
// can thus show a move away from it, but has no interval (-1), because hasPrevScanPos is still
// unset.
void ScanDiag::RecordPosUpdate(SceneTime now, int slice) {
  if (Stopped) return;
  PosUpdatesTotal += 1;
  if (ScanFrames == 0) {
    hasPrevPos = true;
    prevQuantZ = slice;
    return;
  }
  PosUpdatesScan += 1;
  int64_t posDt = -1;
  if (hasPrevScanPos) {
    posDt = msSince(now, prevPosRxAt);
    stat(PosDtCount, PosDtMinMs, PosDtMaxMs, PosDtSumMs, posDt);
    if (posDt >= kPosStallMs) {
      PosStallCount += 1;
      // framesAtCurrentZ still belongs to the previous slice here, so both inserts must run before
      // the move below zeroes it.
      insertPosStall({posDt, prevQuantZ, slice, slice - prevQuantZ, framesAtCurrentZ});
    }
  }
  if (hasPrevPos && slice != prevQuantZ) {
    PosZMovesScan += 1;
    // Time between moves, not between updates: updates that repeat the slice refresh prevPosRxAt
    // but leave prevZMoveAt alone.
    const int64_t moveDt = hasPrevZMove ? msSince(now, prevZMoveAt) : -1;
    insertZJump({prevQuantZ, slice, slice - prevQuantZ, posDt, moveDt, framesAtCurrentZ});
    framesAtCurrentZ = 0;
    hasPrevZMove = true;
    prevZMoveAt = now;
  }
  hasPrevPos = hasPrevScanPos = true;
  prevPosRxAt = now;
  prevQuantZ = slice;
}

// Collects the rounded values, sorts them, removes repeats and measures neighbours. A cloud
// without usable values gives an all-zero result; a single slice gives its count and range, but no
// steps or gaps.
ZSpacing AnalyzeDotZSpacing(const std::vector<Point3D>& points) {
  ZSpacing out;
  std::vector<int> zs;
  bool havePrev = false;
  int prev = 0;
  for (const Point3D& p : points) {
    // Only values an int holds are counted; outside coordinates never reach a conversion.
    if (!(std::fabs(p.Z) < 2.0e9f)) continue;
    const int z = static_cast<int>(std::round(p.Z));
    // Only saves memory and sorting time. Repeats that are not adjacent pass through and are
    // removed by the unique step after the sort.
    if (havePrev && z == prev) continue;  // clouds come in runs of one slice
    zs.push_back(z);
    prev = z;
    havePrev = true;
  }
  std::sort(zs.begin(), zs.end());
  zs.erase(std::unique(zs.begin(), zs.end()), zs.end());
  if (zs.empty()) return out;
  out.Count = static_cast<int>(zs.size());
  out.MinZ = zs.front();
  out.MaxZ = zs.back();
  if (zs.size() == 1) return out;
  const size_t k = zs.size() - 1;
  std::vector<zSliceGap> gaps(k);
  std::vector<int64_t> steps(k);
  for (size_t i = 0; i < k; ++i) {
    // Taken in 64 bits because values near -2e9 and 2e9 lie about 4e9 apart, more than an int
    // holds; the stored steps are then capped at INT32_MAX.
    const int64_t d = static_cast<int64_t>(zs[i + 1]) - zs[i];
    steps[i] = d;
    gaps[i] = {zs[i], zs[i + 1], static_cast<int>(std::min<int64_t>(d, INT32_MAX))};
  }
  std::sort(steps.begin(), steps.end());
  auto clampInt = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
  // With an even number of steps this is the upper middle one. For 10, 10, 20, 50 the median is
  // index 2, so 20, and P90 is index 9 * 4 / 10 = 3, so 50.
  out.Median = clampInt(steps[k / 2]);
  out.P90 = clampInt(steps[std::min(9 * k / 10, k - 1)]);
  out.Max = clampInt(steps[k - 1]);
  // Equal gaps are ordered by their lower edge, and the whole list is sorted before the cut so
  // that the largest eight remain.
  std::stable_sort(gaps.begin(), gaps.end(), [](const zSliceGap& a, const zSliceGap& b) {
    if (a.DZ != b.DZ) return a.DZ > b.DZ;
    return a.Z1 < b.Z1;
  });
  if (gaps.size() > 8) gaps.resize(8);
  out.Gaps = std::move(gaps);
  return out;
}

namespace {

// Appends one line of the report.
struct ReportLine {
  // A reference to the caller's string, which must outlive this object; the call operator can be
  // const because only the string changes.
  std::string& r;
  void operator()(const std::string& s) const {
    r += s;
    r += '\n';
  }
};

}  // namespace

std::string ScanDiag::FormatReport(const std::vector<Point3D>& points, int64_t hub_dropped) const {
  std::string r;
  r += "============ Scan Continuity Diagnostic Report ============\n";
  reportFrames(r, hub_dropped);
  reportPositions(r);
  // Computed once and shared by the slice section and the hints, so both speak of the same
  // numbers.
  const ZSpacing sp = AnalyzeDotZSpacing(points);
  reportSlices(r, points, sp);
  r += "Diagnosis Hints:\n";
  for (const auto& h : diagnosisHints(hub_dropped, sp)) r += "  - " + h + "\n";
  r += std::string(59, '=');
  return r;
}

// The frames' timing, the frame ID gaps and the scan stalls.
void ScanDiag::reportFrames(std::string& r, int64_t hub_dropped) const {
  using common::Sprintf;
  const ReportLine line{r};
  std::chrono::milliseconds dur{0};
  if (IsSet(FirstScanTime) && IsSet(LastScanTime)) {
    // To the nearest millisecond, halves up (not to even).
    const int64_t ns = std::chrono::nanoseconds(LastScanTime - FirstScanTime).count();
    if (ns > 0) dur = milliseconds((ns + 500000) / 1000000);
  }
  double hz = 0;
  // n frames span n - 1 intervals: 101 frames over 2000 ms are 50.0 Hz. One frame or a zero
  // duration leaves 0.
  if (ScanFrames >= 2 && dur.count() > 0) hz = (ScanFrames - 1) / (dur.count() / 1000.0);
  line(
      Sprintf("Scan Frames    : total=%d, overwritten(same Z)=%d, interpolated=%d, short=%d, "
              "duration=%s (%.1f Hz)",
              ScanFrames, OverwrittenFrames, InterpolatedFrames, ShortFrames,
              common::FormatDuration(dur).c_str(), hz));
  line(Sprintf("Hub RX Dropped : %" PRId64 " lines", hub_dropped));
  if (ScanSendDtCount > 0) {
    line(Sprintf("Scan Send dt   : min=%" PRId64 " ms, avg=%.1f ms, max=%" PRId64
                 " ms (timestamps from scan)",
                 ScanSendDtMinMs, static_cast<double>(ScanSendDtSumMs) / ScanSendDtCount,
                 ScanSendDtMaxMs));
  } else {
    line("Scan Send dt   : n/a");
  }
  if (ScanRxDtCount > 0) {
    line(Sprintf("Scan Recv dt   : min=%" PRId64 " ms, avg=%.1f ms, max=%" PRId64
                 " ms (local rx in vantor)",
                 ScanRxDtMinMs, static_cast<double>(ScanRxDtSumMs) / ScanRxDtCount, ScanRxDtMaxMs));
  } else {
    line("Scan Recv dt   : n/a");
  }
  if (ScanFrames > 0) {
    // The average divides by all frames, since each adds its cost, while the intervals above have
    // their own counts.
    line(Sprintf("RxScanData Cost: avg=%.0f us, max=%" PRId64 " us (%.2f ms)",
                 static_cast<double>(RxScanProcSumUs) / ScanFrames, RxScanProcMaxUs,
                 RxScanProcMaxUs / 1000.0));
  }
  if (lidarTsMode) {
    line(Sprintf("LiDAR Frame dt : nominal=%.2f ms, min=%.2f ms, max=%.2f ms (hardware us clock)",
                 lidarPeriodUs / 1000.0, lidarDtMinUs / 1000.0, lidarDtMaxUs / 1000.0));
  }
  line(Sprintf("Frame ID Gaps  : %d discontinuities", FrameIDGaps));
  int n = 0;
  for (const auto& g : FrameIDGapLog) {
    ++n;
    if (lidarTsMode) {
      line(Sprintf("  [ID#%d] %u -> %u (lidar_dt=%.2f ms, est_missing=%" PRId64
                   ") | send_dt=%" PRId64 " ms, rx_dt=%" PRId64 " ms @ Z=%d mm",
                   n, g.PrevID, g.CurrID, static_cast<uint32_t>(g.CurrID - g.PrevID) / 1000.0,
                   g.Missing, g.SendDtMs, g.RxDtMs, g.Z));
    } else {
      line(Sprintf("  [ID#%d] %u -> %u (missing=%" PRId64 ") | send_dt=%" PRId64
                   " ms, rx_dt=%" PRId64 " ms @ Z=%d mm",
                   n, g.PrevID, g.CurrID, g.Missing, g.SendDtMs, g.RxDtMs, g.Z));
    }
  }
  line(Sprintf("Scan Stalls    : %d events (>=%d ms)", ScanStallCount,
               static_cast<int>(kScanStallMs)));
  n = 0;
  for (const auto& s : ScanStallTop) {
    line(Sprintf("  [Stall#%d] rx_dt=%" PRId64 " ms, send_dt=%" PRId64 " ms | id %u->%u @ Z=%d mm",
                 ++n, s.RxDtMs, s.SendDtMs, s.PrevID, s.CurrID, s.Z));
  }
}

// The crane position updates, their stalls and the largest Z jumps.
void ScanDiag::reportPositions(std::string& r) const {
  using common::Sprintf;
  const ReportLine line{r};
  int n = 0;
  // Intervals need two updates during the scan; until then only the counts are printed.
  if (PosDtCount == 0) {
    line(Sprintf("Pos Updates    : during_scan=%d (Z_moves=%d, total=%d)", PosUpdatesScan,
                 PosZMovesScan, PosUpdatesTotal));
  } else {
    line(Sprintf("Pos Updates    : during_scan=%d (Z_moves=%d, pre_scan=%d) | pos_dt: min=%" PRId64
                 " ms, avg=%.1f ms, max=%" PRId64 " ms",
                 PosUpdatesScan, PosZMovesScan, PosUpdatesTotal - PosUpdatesScan, PosDtMinMs,
                 static_cast<double>(PosDtSumMs) / PosDtCount, PosDtMaxMs));
  }
  line(Sprintf("Pos Stalls     : %d events (>=%d ms)", PosStallCount,
               static_cast<int>(kPosStallMs)));
  for (const auto& s : PosStallTop) {
    line(Sprintf("  [PosStall#%d] pos_dt=%" PRId64
                 " ms | Z: %d -> %d (dZ=%+d mm, frames_at_prevZ=%d)",
                 ++n, s.DtMs, s.PrevZ, s.CurrZ, s.DZ, s.FramesAtPrevZ));
  }
  if (!ZJumpTop.empty()) {
    line("Top Z Jumps (pos transitions during scan):");
    n = 0;
    for (const auto& j : ZJumpTop) {
      line(Sprintf("  [Jump#%d] Z: %d -> %d (dZ=%+d mm) | pos_dt=%" PRId64 " ms, move_dt=%" PRId64
                   " ms, frames_at_prevZ=%d",
                   ++n, j.PrevZ, j.CurrZ, j.DZ, j.PosDtMs, j.MoveDtMs, j.FramesAtPrevZ));
    }
  }
}

// The Z slices of the saved cloud and its largest gaps.
void ScanDiag::reportSlices(std::string& r, const std::vector<Point3D>& points,
                            const ZSpacing& sp) {
  using common::Sprintf;
  const ReportLine line{r};
  if (sp.Count > 0) {
    line(
        Sprintf("Saved Z Slices : count=%d, range=[%d .. %d mm], points=%zu | dZ: median=%d mm, "
                "p90=%d mm, max=%d mm",
                sp.Count, sp.MinZ, sp.MaxZ, points.size(), sp.Median, sp.P90, sp.Max));
    if (!sp.Gaps.empty()) {
      line("Largest Z Gaps in Point Cloud:");
      int n = 0;
      for (const auto& g : sp.Gaps) {
        // The steps lie between distinct integers, so the median is at least 1 whenever a gap
        // exists. A gap of 60 at a median of 20 prints 3.0x.
        const double ratio = sp.Median >= 1 ? static_cast<double>(g.DZ) / sp.Median : 0.0;
        line(Sprintf("  [Gap#%d] Z: %d -> %d mm | dZ=%d mm (%.1fx median)", ++n, g.Z1, g.Z2, g.DZ,
                     ratio));
      }
    }
  } else {
    line("Saved Z Slices : 0 (empty point cloud)");
  }
}

// The tests are independent, so several hints can appear together, in this fixed order.
std::vector<std::string> ScanDiag::diagnosisHints(int64_t hub_dropped, const ZSpacing& sp) const {
  using common::Sprintf;
  std::vector<std::string> hints;
  if (hub_dropped > 0) {
    hints.push_back(Sprintf("vantor hub RX queue dropped %" PRId64 " lines (processing too slow)",
                            hub_dropped));
  }
  if (FrameIDGaps >= 1) {
    hints.push_back(Sprintf(
        "LiDAR frame ID skipped %d time(s) -> frame lost in lidar/scan/liblink/hub", FrameIDGaps));
  }
  if (ScanRxDtMaxMs >= kScanStallMs) {
    if (ScanSendDtCount > 0) {
      // Compares the two maxima with 80 ms of tolerance. A receive maximum of 300 against a send
      // maximum of 200 blames delivery (280 < 300); against 250 it blames the sender.
      if (ScanSendDtMaxMs + 80 < ScanRxDtMaxMs) {
        hints.push_back(Sprintf("Scan recv stalled (%" PRId64
                                " ms) while scan send dt max was %" PRId64
                                " ms -> network/corvex/vantor delivery stall",
                                ScanRxDtMaxMs, ScanSendDtMaxMs));
      } else {
        hints.push_back(Sprintf("Scan send dt itself stalled (%" PRId64
                                " ms) -> lidar output or scan process stutter",
                                ScanSendDtMaxMs));
      }
    } else {
      // Frames without send times: the stall cannot be pinned to either side.
      hints.push_back(Sprintf("Scan recv stalled (%" PRId64
                              " ms) and the frames carry no send time -> lidar, scan process or "
                              "network/corvex/vantor delivery stall",
                              ScanRxDtMaxMs));
    }
  }
  if (PosStallCount > 0) {
    hints.push_back(Sprintf("Crane 'pos' updates stalled %d time(s) (max %" PRId64
                            " ms) -> PLC/Modbus polling jitter caused Z-slice gap",
                            PosStallCount, PosDtMaxMs));
  }
  // Offered only when no frame gap or stall was counted, as those could explain the hole. At a
  // median of 20 it needs a step of 40; the product is 64-bit so that it cannot overflow.
  if (sp.Median > 0 && sp.Max >= 2 * static_cast<int64_t>(sp.Median) && FrameIDGaps == 0 &&
      ScanStallCount == 0 && PosStallCount == 0) {
    hints.push_back(
        Sprintf("Z gap max=%d mm (%.1fx median) with smooth scan/pos timing -> check "
                "PLC encoder jump or Z-move delay (compare move_dt vs pos_dt in Top Z "
                "Jumps)",
                sp.Max, static_cast<double>(sp.Max) / sp.Median));
  }
  if (RxScanProcMaxUs >= 20000) {
    hints.push_back(
        Sprintf("RxScanData max cost %.1f ms -> O(N) dot scan / mutex contention in vantor",
                RxScanProcMaxUs / 1000.0));
  }
  // Must stay after every other test, since it depends on none having added a hint.
  if (hints.empty()) hints.push_back("No obvious drops or stalls detected in this scan.");
  return hints;
}

}  // namespace vantor
