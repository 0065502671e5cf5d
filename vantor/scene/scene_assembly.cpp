// scene_assembly.cpp: scan frames and crane positions into Z slices of the
// point cloud. Runs under the document lock.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vantor/scene/pcd.h"
#include "vantor/scene/scene.h"

namespace vantor {

namespace {

using std::chrono::milliseconds;

constexpr size_t kFrameHeader = 16;
constexpr float kPiBelow = 3.1415925f;  // one ulp below pi in single precision

// Sine and cosine of every 16-bit angle count, computed as the placement
// defines them (single-precision angle, double-precision functions).
struct AngleTable {
  std::array<float, 65536> sin;
  std::array<float, 65536> cos;
  AngleTable() {
    for (int i = 0; i < 65536; ++i) {
      // The index is the angle's 16-bit pattern, so counts from 32768 up are negative: index 9000
      // is 90.00 degrees, index 32768 is -327.68 degrees.
      const int16_t a = static_cast<int16_t>(static_cast<uint16_t>(i));
      const float th = static_cast<float>(a) * kPiBelow / 100.0f / 180.0f;
      sin[i] = static_cast<float>(std::sin(static_cast<double>(th)));
      cos[i] = static_cast<float>(std::cos(static_cast<double>(th)));
    }
  }
};

const AngleTable& angles() {
  static const AngleTable* t = new AngleTable();
  return *t;
}

uint64_t be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::optional<Point3D> ParseCoordinates(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  text.remove_prefix(i);
  if (text.size() < 3 || text.substr(0, 3) != "pos") return std::nullopt;
  std::string rest(text.substr(3));
  std::replace(rest.begin(), rest.end(), ',', ' ');
  std::array<float, 3> v{};
  int got = 0;
  size_t p = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (got < 3) {
    while (p < rest.size() && space(rest[p])) ++p;
    if (p >= rest.size()) break;
    size_t e = p;
    while (e < rest.size() && !space(rest[e])) ++e;
    if (!ParseFloat32(std::string_view(rest).substr(p, e - p), v[got])) return std::nullopt;
    // The crane sends 32-bit tenths of a millimetre; anything else is refused.
    if (!std::isfinite(v[got]) || std::fabs(v[got]) > 2147483647.0f) return std::nullopt;
    ++got;
    p = e;
  }
  if (got < 3) return std::nullopt;
  // Tenths become millimetres before the axes are turned: "pos 1000,2000,3000" is crane (100, 200,
  // 300) and returns (-200, 300, 100).
  const Point3D crane{v[0] * 0.1f, v[1] * 0.1f, v[2] * 0.1f};
  return CraneToVantor.Mul(crane);
}

void Scene::SetRealtimeTarget(float x, float y, float z) {
  SetRealtimeTargetAt(SceneClock::now(), x, y, z);
}

void Scene::SetRealtimeTargetAt(SceneTime now, float x, float y, float z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
  Target = {x, y, z};
  HasTarget = true;
  LastTargetTime = now;
  XIndex = x;
  const int slice = QuantizeZ(z);
  // Within the same slice only the target and XIndex move. The anchor and its time stay, because
  // the buffered frames count from where this slice began.
  if (slice == ZIndex && hasPendingAnchor) {
    Diag.RecordPosUpdate(now, ZIndex);
    return;
  }
  if (slice != ZIndex) {
    // Must run before the buffer is cleared and the anchor moved, as it reads both. A buffer of
    // two or more frames that was not spread is kept, with its anchor, for a following move;
    // otherwise the kept copy is dropped.
    const bool spread = commitInterpolatedFrames(now, static_cast<float>(slice));
    if (!spread && hasPendingAnchor && pendingFrames.size() > 1) {
      prevPendingFrames = pendingFrames;
      prevPendingAnchorZ = pendingAnchorZ;
      prevPendingAnchorAt = pendingAnchorAt;
      prevPendingAt = now;
    } else {
      prevPendingFrames.clear();
    }
    pendingFrames.clear();
    liveSliceStart = -1;
  }
  ZIndex = LastZ = slice;
  pendingAnchorZ = static_cast<float>(slice);
  pendingAnchorAt = now;
  hasPendingAnchor = true;
  Diag.RecordPosUpdate(now, ZIndex);
}

bool Scene::commitInterpolatedFrames(SceneTime now, float zn) {
  // The kept copy steps in when the current slice has gathered fewer than two frames, and just up
  // to 120 ms after it was set aside.
  const bool useKept = (pendingFrames.size() < 2 || !hasPendingAnchor) &&
                       prevPendingFrames.size() >= 2 && IsSet(prevPendingAt) &&
                       now - prevPendingAt <= milliseconds(120);
  const std::vector<pendingScanFrame>& src = useKept ? prevPendingFrames : pendingFrames;
  const float anchorZ = useKept ? prevPendingAnchorZ : pendingAnchorZ;
  const SceneTime anchorAt = useKept ? prevPendingAnchorAt : pendingAnchorAt;

  if (src.size() < 2) return false;
  const float dz = std::fabs(zn - anchorZ);
  if (!(dz >= 25.0f && dz <= 800.0f)) return false;
  if (IsSet(anchorAt) && now - anchorAt > milliseconds(2000)) return false;
  const size_t m = src.size();
  // One slice per 20 mm, but no more slices than frames: 100 mm with 12 frames gives 5, 110 mm
  // with 3 frames gives 3. Moves from 25 to under 40 mm give 1 and spread nothing.
  size_t n = static_cast<size_t>(dz / 20.0f);
  if (n < 2) return false;
  if (n > m) n = m;

  const float base = anchorZ + PointOffset.Z;
  const bool liveIntact = liveSliceStart >= 0 &&
                          static_cast<size_t>(liveSliceStart) <= Dots.size() &&
                          std::fabs(liveSliceZ - base) <= 0.5f;
  // An intact live slice is the tail of Dots and can be cut off by index; otherwise its points are
  // found by height. With the kept copy two slices go: the one at the kept anchor and the one at
  // the current anchor.
  if (!useKept && liveIntact) {
    cutDotsTo(static_cast<size_t>(liveSliceStart));
  } else {
    removeNearZ(base);
    if (useKept) removeNearZ(PointOffset.Z + pendingAnchorZ);
  }

  // Take the frames before touching the kept copy: src may be that copy.
  std::vector<std::shared_ptr<const std::vector<Point3D>>> frames;
  frames.reserve(n);
  for (size_t j = 0; j < n; ++j) frames.push_back(src[m * j / n].pts);
  std::vector<Point3D> sub;
  for (size_t j = 0; j < n; ++j) {
    // Heights start at the anchor and stop one step short of zn: from 0 to 100 with n = 5 they are
    // 0, 20, 40, 60 and 80. The slice at zn is left to the frames that arrive there.
    const float z =
        static_cast<float>(j) / static_cast<float>(n) * (zn - anchorZ) + anchorZ + PointOffset.Z;
    sub.clear();
    if (frames[j]) {
      for (const Point3D& p : *frames[j]) sub.push_back({p.X, p.Y, z});
    }
    appendPoints(sub);
  }
  Diag.InterpolatedFrames += static_cast<int>(n) - 1;
  liveSliceStart = -1;
  if (useKept) prevPendingFrames.clear();
  return true;
}

void Scene::RxScanData(std::string_view frame) {
  RxScanDataAt(SceneClock::now(), frame);
}

void Scene::RxScanDataAt(SceneTime now, std::string_view frame) {
  // Measures the real cost of handling the frame, whereas now is the time the caller passes in.
  const auto started = SceneClock::now();
  RxCount += 1;
  LastCh = 100;
  LastLength = static_cast<int>(std::min<size_t>(frame.size(), INT32_MAX));
  if (frame.size() < kFrameHeader) {
    Diag.ShortFrames += 1;
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  // Big-endian header: send time in bytes 0 to 7, word in 8 to 11, start angle in 12 and 13; bytes
  // 14 and 15 are not read.
  const int64_t sendMs = static_cast<int64_t>(be(b, 8));
  const uint32_t word = static_cast<uint32_t>(be(b + 8, 4));
  const uint16_t startAngle = static_cast<uint16_t>(be(b + 12, 2));

  ZIndex = std::clamp(ZIndex, kMinZIndex, kMaxZIndex);
  LastZ = ZIndex;
  const float sliceZ = PointOffset.Z + static_cast<float>(ZIndex);

  bool overwrote = false;
  // Successive frames at one height replace each other by cutting the tail. Once the height has
  // shifted by more than 0.5 mm, the points to replace are searched for by Z instead.
  if (liveSliceStart >= 0 && static_cast<size_t>(liveSliceStart) <= Dots.size() &&
      std::fabs(liveSliceZ - sliceZ) <= 0.5f) {
    overwrote = cutDotsTo(static_cast<size_t>(liveSliceStart)) > 0;
  } else {
    overwrote = removeNearZ(sliceZ) > 0;
  }
  liveSliceStart = static_cast<int64_t>(Dots.size());
  liveSliceZ = sliceZ;

  const size_t samples = (frame.size() - kFrameHeader) / 2;
  auto pts = std::make_shared<std::vector<Point3D>>();
  pts->resize(samples);
  const AngleTable& t = angles();
  const float xBase = XIndex, ox = PointOffset.X, oy = PointOffset.Y;
  uint16_t a = startAngle;
  const unsigned char* r = b + kFrameHeader;
  Point3D* out = pts->data();
  // Samples lie 8 counts, or 0.08 degrees, apart; the cast wraps 65528 + 8 to 0, so the index
  // stays inside the table.
  for (size_t i = 0; i < samples; ++i, r += 2, a = static_cast<uint16_t>(a + 8)) {
    const float range = 2.0f * static_cast<float>(static_cast<uint16_t>(r[0] << 8 | r[1]));
    out[i] = {t.sin[a] * range + xBase + ox, t.cos[a] * range + kLidarHeightMm + oy, sliceZ};
  }
  appendPoints(*pts);

  if (!hasPendingAnchor) {
    pendingAnchorZ = static_cast<float>(ZIndex);
    pendingAnchorAt = now;
    hasPendingAnchor = true;
  }
  if (pendingFrames.size() >= kMaxPendingFrames) pendingFrames.erase(pendingFrames.begin());
  // Moves pts away, so it has to follow appendPoints, which reads the same points.
  pendingFrames.push_back({now, word, std::move(pts)});

  Diag.RecordScanFrame(now, sendMs, word, ZIndex, overwrote, SceneClock::now() - started);
}

}  // namespace vantor
