// scene.h: the one Scene of the scene program: the point cloud assembled from
// scan frames and crane positions, the analysis results, the plans received
// from the crane, the load progress, the hook status and the scan
// diagnostics. A plain record without a lock: the scene document owns it and
// every access happens under the document lock (the offline analysis uses
// scenes of its own on one task).
//
// The assembly (scene_assembly.cpp) places scan frames in 10 mm Z slices at
// the crane's position; the analyses work on the record from outside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantor/scene/cargo_types.h"
#include "vantor/scene/diag.h"
#include "vantor/scene/geom.h"
#include "vantor/scene/load_records.h"
#include "vantor/scene/marker_result.h"
#include "vantor/scene/truck_result.h"

namespace vantor {

// One buffered scan frame: its points as placed (offset included), shared
// between the buffer and the kept copy.
struct pendingScanFrame {
  SceneTime rxAt{};
  uint32_t lidarUs = 0;
  std::shared_ptr<const std::vector<Point3D>> pts;
};

inline constexpr int kMinZIndex = -12500;
inline constexpr int kMaxZIndex = 12499;
inline constexpr size_t kMaxPendingFrames = 64;
// An offset from outside larger than this (mm, per axis) is no calibration.
inline constexpr float kMaxPointOffsetMm = 1e6f;

// The chat text "pos X Y Z" (crane axes, 0.1 mm; commas allowed) as a scene
// position in mm. nullopt when the text is no position, or a number is not
// finite or beyond what a 32-bit crane position can hold.
std::optional<Point3D> ParseCoordinates(std::string_view text);

struct Scene {
  std::vector<Point3D> Dots;
  std::vector<Point3D> HeightSpectrum;
  std::vector<Point3D> DotsGround;
  std::vector<Point3D> DotsDeck;
  Plane PlaneGround;
  Plane PlaneDeck;
  Rect3D RectGround;
  Rect3D RectDeck;
  int Ground = 0;
  int Deck = 0;
  int RailTop = 0;
  TruckResult Truck;
  MarkerResult Marker;
  std::shared_ptr<CargoPlan> Cargo;   // none when null
  std::shared_ptr<LoadingPlan> Plan;  // none when null
  LoadProgress Load;
  std::string ProcessResult;
  Point3D PointOffset;
  int RxCount = 0;
  int LastCh = 0;  // 100 scan data, 200 chat
  int LastLength = 0;
  int LastZ = 0;
  int ZIndex = 0;
  float XIndex = 0;
  Point3D Target;
  bool HasTarget = false;
  SceneTime LastTargetTime{};
  HookStatus Hooks;
  ScanDiag Diag;
  int64_t liveSliceStart = -1;
  float liveSliceZ = 0;
  std::vector<pendingScanFrame> pendingFrames;
  float pendingAnchorZ = 0;
  SceneTime pendingAnchorAt{};
  bool hasPendingAnchor = false;
  std::vector<pendingScanFrame> prevPendingFrames;
  float prevPendingAnchorZ = 0;
  SceneTime prevPendingAt{};
  SceneTime prevPendingAnchorAt{};

  // --- assembly -----------------------------------------------------------
  // A crane position update in scene mm. Non-finite values are refused.
  void SetRealtimeTarget(float x, float y, float z);
  void SetRealtimeTargetAt(SceneTime now, float x, float y, float z);
  // Places one decoded scan frame.
  void RxScanData(std::string_view frame);
  void RxScanDataAt(SceneTime now, std::string_view frame);
  // Spreads buffered frames over a Z move; true when it did.
  bool commitInterpolatedFrames(SceneTime now, float new_slice);
  // Empties the scene; keeps ZIndex, XIndex, LastTargetTime, Hooks and the anchor slices.
  void Clear();
  // Sets the offset added to every placed point; refuses (false, no change)
  // a non-finite one or one beyond kMaxPointOffsetMm on any axis.
  bool SetPointOffset(Point3D offset);
  // Whoever replaces or edits Dots in place other than through the calls above
  // calls this, so the slice index is rebuilt.
  void DotsChanged();

  // The Z slice (mm, on the 10 mm grid) of a scene Z position.
  static int QuantizeZ(float z);

  // --- slice index: point counts per whole-mm Z, so that a frame at a new
  // slice only scans the cloud when points may lie in that slice. -----------
  std::unordered_map<int64_t, uint32_t> zCounts_;
  size_t zIndexedSize_ = 0;
  const Point3D* zIndexedData_ = nullptr;
  bool zIndexValid_ = false;

  void zIndexEnsure();
  void zIndexAdd(float z, size_t n);
  void zIndexSub(float z, size_t n);
  void zIndexSync();  // records the size and storage now covered
  // Points come in runs of equal Z (one slice per frame): one map update per run.
  void zIndexRuns(const Point3D* p, size_t n, bool add);
  // Removes, keeping order, the points with |Z - z| <= 0.5; the count removed.
  size_t removeNearZ(float z);
  void appendPoints(const std::vector<Point3D>& pts);
  size_t cutDotsTo(size_t size);  // the count cut
};

// A zero scene with ZIndex -12500, then cleared.
Scene NewScene();

}  // namespace vantor
