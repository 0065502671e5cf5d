// scene.cpp: construction and clearing of the scene, the Z-slice
// quantisation and the slice index that keeps frame placement from scanning
// the whole cloud at every slice change.
#include "vantor/scene/scene.h"

#include <algorithm>
#include <cmath>

namespace vantor {

namespace {

// Z values this far out never fall in a slice the index looks up; a slice
// this far out falls back to a full scan.
constexpr double kIndexLimit = 1e15;

bool indexable(float z) {
  return std::isfinite(z) && std::fabs(z) < kIndexLimit;
}
int64_t zKey(float z) {
  return static_cast<int64_t>(std::floor(static_cast<double>(z)));
}

}  // namespace

Scene NewScene() {
  Scene s;
  s.ZIndex = kMinZIndex;
  s.Clear();
  return s;
}

int Scene::QuantizeZ(float z) {
  // Clamp in floating point first, so no out-of-range value is converted.
  if (!(z > -20000.0f)) z = -20000.0f;
  if (!(z < 20000.0f)) z = 20000.0f;
  const int whole = static_cast<int>(std::round(z));
  int slice = whole / 10 * 10;
  if (slice < kMinZIndex) slice = kMinZIndex;
  if (slice >= 12500) slice = kMaxZIndex;
  return slice;
}

void Scene::Clear() {
  Dots.clear();
  HeightSpectrum.clear();
  DotsGround.clear();
  DotsDeck.clear();
  pendingFrames.clear();
  prevPendingFrames.clear();
  PlaneGround = Plane{};
  PlaneDeck = Plane{};
  RectGround = Rect3D::Cleared();
  RectDeck = Rect3D::Cleared();
  Ground = Deck = RailTop = 0;
  Truck = TruckResult::Empty();
  Marker = MarkerResult{};
  Cargo.reset();
  Plan.reset();
  Load = LoadProgress::Idle();
  ProcessResult.clear();
  PointOffset = Point3D{};
  RxCount = LastCh = LastLength = LastZ = 0;
  Target = Point3D{};
  HasTarget = false;
  Diag.Reset();
  liveSliceStart = -1;
  liveSliceZ = 0;
  hasPendingAnchor = false;
  zCounts_.clear();
  zIndexValid_ = true;
  zIndexSync();
}

bool Scene::SetPointOffset(Point3D o) {
  for (float v : {o.X, o.Y, o.Z}) {
    if (!(std::fabs(v) <= kMaxPointOffsetMm)) return false;  // NaN fails too
  }
  PointOffset = o;
  return true;
}

void Scene::DotsChanged() {
  zIndexValid_ = false;
  liveSliceStart = -1;  // a replaced cloud has no live slice
}

void Scene::zIndexSync() {
  zIndexedSize_ = Dots.size();
  zIndexedData_ = Dots.data();
}

void Scene::zIndexAdd(float z, size_t n) {
  if (n == 0 || !indexable(z)) return;
  zCounts_[zKey(z)] += static_cast<uint32_t>(n);
}

void Scene::zIndexSub(float z, size_t n) {
  if (n == 0 || !indexable(z)) return;
  auto it = zCounts_.find(zKey(z));
  if (it == zCounts_.end()) return;
  if (it->second <= n) {
    zCounts_.erase(it);
  } else {
    it->second -= static_cast<uint32_t>(n);
  }
}

void Scene::zIndexEnsure() {
  if (zIndexValid_ && zIndexedSize_ == Dots.size() && zIndexedData_ == Dots.data()) return;
  zCounts_.clear();
  zIndexRuns(Dots.data(), Dots.size(), true);
  zIndexValid_ = true;
  zIndexSync();
}

size_t Scene::removeNearZ(float z) {
  if (!std::isfinite(z)) return 0;  // |Z - NaN| <= 0.5 never holds
  zIndexEnsure();
  if (indexable(z)) {
    const int64_t k = zKey(z);
    bool any = false;
    for (int64_t d = -1; d <= 1 && !any; ++d) any = zCounts_.count(k + d) != 0;
    if (!any) return 0;
  }
  size_t out = 0;
  size_t removed = 0;
  float runZ = 0;
  size_t runN = 0;
  for (size_t i = 0; i < Dots.size(); ++i) {
    const Point3D p = Dots[i];
    if (std::fabs(p.Z - z) <= 0.5f) {
      if (runN != 0 && p.Z != runZ) {
        zIndexSub(runZ, runN);
        runN = 0;
      }
      runZ = p.Z;
      ++runN;
      ++removed;
    } else {
      Dots[out++] = p;
    }
  }
  zIndexSub(runZ, runN);
  Dots.resize(out);
  zIndexSync();
  return removed;
}

void Scene::zIndexRuns(const Point3D* p, size_t n, bool add) {
  size_t i = 0;
  while (i < n) {
    const float z = p[i].Z;
    size_t j = i + 1;
    while (j < n && p[j].Z == z) ++j;
    if (add) {
      zIndexAdd(z, j - i);
    } else {
      zIndexSub(z, j - i);
    }
    i = j;
  }
}

void Scene::appendPoints(const std::vector<Point3D>& pts) {
  zIndexEnsure();
  Dots.insert(Dots.end(), pts.begin(), pts.end());
  zIndexRuns(pts.data(), pts.size(), true);
  zIndexSync();
}

size_t Scene::cutDotsTo(size_t size) {
  if (size >= Dots.size()) return 0;
  zIndexEnsure();
  const size_t cut = Dots.size() - size;
  zIndexRuns(Dots.data() + size, cut, false);
  Dots.resize(size);
  zIndexSync();
  return cut;
}

}  // namespace vantor
