// snapshot.h: what the viewers see of the scene. The live status, the
// analysis scene and the point classes are built by the document under its
// lock (Doc::StatusSnapshot, SceneSnapshot, PointsBinary); the records own
// their copies, so the web server encodes them with the lock released.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantor/scene/cargo_types.h"
#include "vantor/scene/geom.h"
#include "vantor/document/load_progress.h"
#include "vantor/scene/marker_result.h"
#include "vantor/scene/scene.h"
#include "vantor/scene/truck_result.h"

namespace vantor {

inline constexpr const char* kVersionText = "vantor 2.0.0";

// The hub link as the status shows it; filled by the web server from Hub::Info.
struct HubInfo {
  bool Connected = false;
  std::string Addr;
  uint32_t LineNo = 0;
  int64_t RxBytes = 0;
};

struct Status {
  uint64_t Version = 0;  // statusVer
  uint64_t SceneVer = 0;
  uint64_t PointsVer = 0;
  int Dots = 0;
  int RxCount = 0;
  int LastCh = 0;
  int LastLength = 0;
  int LastZ = 0;
  bool HasTarget = false;
  Point3D Target;
  int64_t TargetAgeMs = 0;
  std::optional<TruckResult> Truck;
  std::optional<MarkerResult> Marker;
  std::optional<CargoPlan> Cargo;
  std::optional<LoadingPlan> Plan;
  std::optional<LoadProgress> Load;
  std::optional<HookStatus> Hooks;
  Point3D PointOffset;
  bool Analyzing = false;
  std::string LastSaved;
  HubInfo Hub;      // the web server fills it
  int Viewers = 0;  // the web server fills it
  std::string AppVersion = kVersionText;
};

struct SceneData {
  uint64_t Version = 0;  // sceneVer
  std::array<int, 6> Workspace{-4000, 8000, -3000, 8000, -12500, 25000};
  int Ground = 0;
  int Deck = 0;
  int RailTop = 0;
  Point3D PointOffset;
  std::vector<std::array<float, 2>> Spectrum;  // [height, value]
  std::optional<Rect3D> RectGround;
  std::optional<Rect3D> RectDeck;
  Plane PlaneGround;
  Plane PlaneDeck;
  TruckResult Truck;
  std::optional<MarkerResult> Marker;
  std::optional<CargoPlan> Cargo;
  std::optional<LoadingPlan> Plan;
  std::optional<LoadProgress> Load;
  std::string Report;
};

enum PointClass : uint8_t { kClassOther = 0, kClassDeck = 1, kClassRail = 2, kClassGround = 3 };

struct ClassifiedPoints {
  std::vector<Point3D> points;  // inside the workspace box, scene order
  std::vector<uint8_t> classes;
};

// Classifies the scene's points inside the workspace box. Caller holds the
// document lock (or owns the scene).
ClassifiedPoints ClassifyInBox(const Scene& s);
// The points payload over classified points.
std::string PackPoints(const ClassifiedPoints& c, uint64_t points_ver);

// The snapshots' parts as they are built from a scene (no lock taken).
std::optional<LoadProgress> loadForSnapshot(const Scene& s);
std::optional<LoadingPlan> planForSnapshot(const Scene& s);

// JSON of the records, keys in the order the viewers read them; single
// precision numbers in their shortest form.
nlohmann::ordered_json StatusToJson(const Status& st);
nlohmann::ordered_json SceneDataToJson(const SceneData& sd);
nlohmann::ordered_json HubInfoToJson(const HubInfo& h);
nlohmann::ordered_json Point3DToJson(const Point3D& p);
nlohmann::ordered_json PlaneToJson(const Plane& p);
nlohmann::ordered_json Rect3DToJson(const Rect3D& r);
nlohmann::ordered_json TruckResultToJson(const TruckResult& t);
nlohmann::ordered_json MarkerResultToJson(const MarkerResult& m);
nlohmann::ordered_json LoadProgressToJson(const LoadProgress& l);
nlohmann::ordered_json HookStatusToJson(const HookStatus& h);
// A float as JSON: the shortest decimal that reads back to it.
nlohmann::ordered_json F32(float v);
// RFC 3339 in UTC with fractional seconds (trailing zeros cut); the zero time
// as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(WallTime t);

}  // namespace vantor
