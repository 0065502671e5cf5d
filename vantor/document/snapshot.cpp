// snapshot.cpp: the status and scene snapshots, the point classes and the
// points payload, and the JSON of the records inside them.
#include "vantor/document/snapshot.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "vantor/document/cargo.h"
#include "vantor/document/doc.h"

namespace vantor {

using json = nlohmann::ordered_json;

// An "idle" state alone gives nothing, but "idle" with CurrentStep 2 or with leftover indices is
// still returned. A state other than "idle" is returned even when its counts and lists are empty.
std::optional<LoadProgress> loadForSnapshot(const Scene& s) {
  const LoadProgress& l = s.Load;
  if (l.State.empty()) return std::nullopt;
  if (l.State != "idle" || l.CurrentStep > 0 || !l.PlacedIndices.empty() ||
      !l.GrabbedIndices.empty()) {
    return l;
  }
  return std::nullopt;
}

// An invalid scene plan does not hide a valid one embedded in the cargo. The cargo's own Valid
// flag is not asked here, so a snapshot can carry a plan while cargoForSnapshot gives no cargo.
std::optional<LoadingPlan> planForSnapshot(const Scene& s) {
  if (s.Plan && s.Plan->Valid) return *s.Plan;
  if (s.Cargo && s.Cargo->LoadingPlan && s.Cargo->LoadingPlan->Valid) return *s.Cargo->LoadingPlan;
  return std::nullopt;
}

namespace {

std::optional<CargoPlan> cargoForSnapshot(const Scene& s) {
  if (s.Cargo && s.Cargo->Valid) return *s.Cargo;
  return std::nullopt;
}

// An all-zero plane fails both tests. A plane that is refused here makes ClassifyInBox fall back
// to plain height bands.
bool usablePlane(const Plane& p) {
  return std::fabs(p.D) > 10 && (p.A != 0 || p.B != 0 || p.C != 0);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int16_t mm16(float v) {
  return static_cast<int16_t>(std::lround(v));  // the box keeps it in range
}

// Low byte first whatever the host order: 0x01020304 is stored as 04 03 02 01. The string must
// already hold at + 4 bytes.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Each point in the box gets the first class that fits, in the order deck, rail, ground, other.
// Both vectors grow together, so entry i of classes belongs to entry i of points; PackPoints
// depends on that.
ClassifiedPoints ClassifyInBox(const Scene& s) {
  ClassifiedPoints out;
  const bool deckPlane = usablePlane(s.PlaneDeck);
  const bool groundPlane = usablePlane(s.PlaneGround);
  const bool rect = s.RectDeck.IsValid();
  // The half sizes get a margin of 60. Without a valid rectangle the limits are 0, but the tests
  // that read them are then skipped.
  const float lenLimit = rect ? s.RectDeck.HalfW + 60 : 0;
  const float widLimit = rect ? s.RectDeck.HalfH + 60 : 0;
  const Rect3D& r = s.RectDeck;
  const Plane& pd = s.PlaneDeck;
  const Plane& pg = s.PlaneGround;
  out.points.reserve(s.Dots.size());
  out.classes.reserve(s.Dots.size());
  for (const Point3D& p : s.Dots) {
    if (!IsPointInBox(p)) continue;
    const float dx = p.X - r.Center.X;
    const float dz = p.Z - r.Center.Z;
    // Distance from the centre along each side direction, measured in X and Z only. With DirU (1,
    // 0, 0) and the centre at X 1000, a point at X 1500 or X 500 gives 500, so one comparison
    // covers both ends.
    const float along = std::fabs(r.DirU.X * dx + r.DirU.Z * dz);
    const float across = std::fabs(r.DirV.X * dx + r.DirV.Z * dz);
    const int h = static_cast<int>(p.Y);  // the box keeps it in range
    bool deck;
    // The plane test alone would also accept points far away on the extension of a tilted plane;
    // the height band around Deck and the rectangle cut those off. The plane value is a true
    // distance only when (A, B, C) has length 1.
    if (deckPlane) {
      deck =
          std::abs(h - s.Deck) < 250 && std::fabs(pd.A * p.X + pd.B * p.Y + pd.C * p.Z + pd.D) < 35;
      if (deck && rect) deck = along <= lenLimit && across <= widLimit;
    } else {
      // A Deck of 0 counts as not known, so no point becomes deck in this branch.
      deck = s.Deck != 0 && std::abs(h - s.Deck) < 150;
    }
    bool rail = false;
    // Rails are looked for only when they rise more than 200 above the deck. With Deck 1000 and
    // RailTop 1600, heights above 1050 and up to 1680 qualify.
    if (!deck && rect && s.RailTop > s.Deck + 200 && p.Y > s.Deck + 50 && p.Y <= s.RailTop + 80) {
      // The point must be near one of the four edges. With HalfW 3000, the first pair takes along
      // values between 2900 and 3100, while across stays within the widened half width.
      rail = (std::fabs(along - r.HalfW) < 100 && across <= widLimit) ||
             (std::fabs(across - r.HalfH) < 100 && along <= lenLimit);
    }
    bool ground = false;
    if (!deck && !rail) {
      // Same two ways as the deck, with a band of 300 beside the plane or 150 without it, and no
      // rectangle limit.
      if (groundPlane) {
        ground = std::abs(h - s.Ground) < 300 &&
                 std::fabs(pg.A * p.X + pg.B * p.Y + pg.C * p.Z + pg.D) < 35;
      } else {
        ground = s.Ground != 0 && std::abs(h - s.Ground) < 150;
      }
    }
    out.points.push_back(p);
    out.classes.push_back(deck     ? kClassDeck
                          : rail   ? kClassRail
                          : ground ? kClassGround
                                   : kClassOther);
  }
  return out;
}

// The layout is an 8-byte header, then all coordinates, then all classes. Two points take 8 + 12 +
// 2 = 22 bytes. The buffer is sized from points alone, so classes must have the same length. Only
// the low 32 bits of the version are sent.
std::string PackPoints(const ClassifiedPoints& c, uint64_t points_ver) {
  const size_t n = c.points.size();
  std::string b(8 + 7 * n, '\0');
  put32(b, 0, static_cast<uint32_t>(n));
  put32(b, 4, static_cast<uint32_t>(points_ver));
  char* p = b.data() + 8;
  for (const Point3D& pt : c.points) {
    for (float v : {pt.X, pt.Y, pt.Z}) {
      // The unsigned form makes the byte split independent of the sign: -2 becomes 0xFFFE and goes
      // out as FE FF.
      const uint16_t u = static_cast<uint16_t>(mm16(v));
      *p++ = static_cast<char>(u & 0xff);
      *p++ = static_cast<char>(u >> 8);
    }
  }
  for (uint8_t k : c.classes) *p++ = static_cast<char>(k);
  return b;
}

// ---------------------------------------------------------------------------
// Document snapshots

Status Doc::StatusSnapshot() {
  // Held until the return, so the versions, counts and records all describe the same moment.
  std::lock_guard<std::mutex> lk(mu_);
  Status st;
  st.Version = statusVer_;
  st.SceneVer = sceneVer_;
  st.PointsVer = pointsVer_;
  st.Dots = static_cast<int>(s_.Dots.size());
  st.RxCount = s_.RxCount;
  st.LastCh = s_.LastCh;
  st.LastLength = s_.LastLength;
  st.LastZ = s_.LastZ;
  st.HasTarget = s_.HasTarget;
  st.Target = s_.Target;
  // Without a target, or with a target whose time was never set, the age stays 0; readers must
  // look at HasTarget first.
  if (s_.HasTarget && IsSet(s_.LastTargetTime)) {
    st.TargetAgeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(SceneClock::now() - s_.LastTargetTime)
            .count();
  }
  if (s_.Truck.Valid) st.Truck = s_.Truck;
  if (s_.Marker.Valid) st.Marker = s_.Marker;
  st.Cargo = cargoForSnapshot(s_);
  st.Plan = planForSnapshot(s_);
  st.Load = loadForSnapshot(s_);
  // A known shape is enough to show the record, even when no hooks are reported.
  if (s_.Hooks.HasHooks || !s_.Hooks.Shape.empty()) st.Hooks = s_.Hooks;
  st.PointOffset = s_.PointOffset;
  st.Analyzing = analyzing_;
  st.LastSaved = lastSaved_;
  return st;
}

SceneData Doc::SceneSnapshot() {
  std::lock_guard<std::mutex> lk(mu_);
  SceneData sd;
  sd.Version = sceneVer_;
  sd.Ground = s_.Ground;
  sd.Deck = s_.Deck;
  sd.RailTop = s_.RailTop;
  sd.PointOffset = s_.PointOffset;
  sd.Spectrum.reserve(s_.HeightSpectrum.size());
  // Only Y and Z of a spectrum entry are carried over, as the height and value pair; X is dropped.
  for (const Point3D& p : s_.HeightSpectrum) sd.Spectrum.push_back({p.Y, p.Z});
  if (s_.RectGround.IsValid()) sd.RectGround = s_.RectGround;
  if (s_.RectDeck.IsValid()) sd.RectDeck = s_.RectDeck;
  sd.PlaneGround = s_.PlaneGround;
  sd.PlaneDeck = s_.PlaneDeck;
  // Copied even when it is not valid, unlike the marker, so the scene JSON always has a truck and
  // readers must check its "valid" key.
  sd.Truck = s_.Truck;
  if (s_.Marker.Valid) sd.Marker = s_.Marker;
  sd.Cargo = cargoForSnapshot(s_);
  sd.Plan = planForSnapshot(s_);
  sd.Load = loadForSnapshot(s_);
  sd.Report = s_.ProcessResult;
  return sd;
}

std::string Doc::PointsBinary() {
  ClassifiedPoints c;
  uint64_t ver = 0;
  {
    // The version is read in the same hold as the points, so the two match. Packing works on the
    // copy and needs no lock.
    std::lock_guard<std::mutex> lk(mu_);
    c = ClassifyInBox(s_);
    ver = pointsVer_;
  }
  return PackPoints(c, ver);
}

// ---------------------------------------------------------------------------
// JSON

json F32(float v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  // Widening 0.1f directly would print as 0.10000000149011612. Going through the shortest float
  // text gives "0.1", which is then read as the double 0.1. to_chars writes no terminator, so one
  // is added before strtod.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return common::JsonNumber(std::strtod(buf, nullptr));
}

// The clock's default value stands for "never set", so a time exactly at the epoch is printed as
// the zero time too.
std::string FormatRFC3339(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t ns = ns_total % 1000000000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. Half a
  // second before it gives secs 0 and ns -500000000, which becomes secs -1 and ns 500000000,
  // printed as 23:59:59.5.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns != 0) {
    // Padding to nine digits keeps the place value: 50000000 ns becomes "050000000" and then
    // ".05". Since ns is not 0, a digit is left after the zeros are cut.
    std::string frac = common::Sprintf("%09lld", static_cast<long long>(ns));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

json Point3DToJson(const Point3D& p) {
  json j;
  j["x"] = F32(p.X);
  j["y"] = F32(p.Y);
  j["z"] = F32(p.Z);
  return j;
}

json PlaneToJson(const Plane& p) {
  json j;
  j["a"] = F32(p.A);
  j["b"] = F32(p.B);
  j["c"] = F32(p.C);
  j["d"] = F32(p.D);
  return j;
}

json Rect3DToJson(const Rect3D& r) {
  json j;
  j["center"] = Point3DToJson(r.Center);
  j["dirU"] = Point3DToJson(r.DirU);
  j["dirV"] = Point3DToJson(r.DirV);
  j["halfW"] = F32(r.HalfW);
  j["halfH"] = F32(r.HalfH);
  return j;
}

namespace {

json points4(const std::array<Point3D, 4>& c) {
  json a = json::array();
  for (const Point3D& p : c) a.push_back(Point3DToJson(p));
  return a;
}

}  // namespace

json TruckResultToJson(const TruckResult& t) {
  json j;
  j["valid"] = t.Valid;
  j["groundY"] = F32(t.GroundY);
  j["floorY"] = F32(t.FloorY);
  j["railTopY"] = F32(t.RailTopY);
  j["depth"] = F32(t.Depth);
  j["fenceHeight"] = F32(t.FenceHeight);
  j["heightAboveGround"] = F32(t.HeightAboveGround);
  j["railTopAboveGround"] = F32(t.RailTopAboveGround);
  j["length"] = F32(t.Length);
  j["width"] = F32(t.Width);
  j["yawDeg"] = F32(t.YawDeg);
  j["center"] = Point3DToJson(t.Center);
  j["topCenter"] = Point3DToJson(t.TopCenter);
  j["cornersBottom"] = points4(t.CornersBottom);
  j["cornersTop"] = points4(t.CornersTop);
  j["floorPlane"] = PlaneToJson(t.FloorPlane);
  j["groundPlane"] = PlaneToJson(t.GroundPlane);
  // From here on, empty and zero values are left out, so a missing key has to be read as empty or
  // 0.
  if (!t.HeadDir.empty()) j["headDir"] = t.HeadDir;
  if (t.NegEndHeight != 0) j["negEndHeight"] = F32(t.NegEndHeight);
  if (t.PosEndHeight != 0) j["posEndHeight"] = F32(t.PosEndHeight);
  if (t.NegCabPoints != 0) j["negCabPoints"] = t.NegCabPoints;
  if (t.PosCabPoints != 0) j["posCabPoints"] = t.PosCabPoints;
  return j;
}

json MarkerResultToJson(const MarkerResult& m) {
  json j;
  j["valid"] = m.Valid;
  j["surfaceType"] = m.SurfaceType;
  j["center"] = Point3DToJson(m.Center);
  j["centerX"] = F32(m.CenterX);
  j["centerZ"] = F32(m.CenterZ);
  j["groundY"] = F32(m.GroundY);
  j["surfaceY"] = F32(m.SurfaceY);
  j["radius"] = F32(m.Radius);
  j["pointCount"] = m.PointCount;
  j["rmse"] = F32(m.RMSE);
  j["cranePos"] = Point3DToJson(m.CranePos);
  j["cranePosRaw"] = json::array({m.CranePosRaw[0], m.CranePosRaw[1], m.CranePosRaw[2]});
  j["report"] = m.Report;
  return j;
}

json LoadProgressToJson(const LoadProgress& l) {
  json j;
  j["running"] = l.Running;
  j["state"] = l.State;
  j["current_step"] = l.CurrentStep;
  j["total_steps"] = l.TotalSteps;
  j["bag_count"] = l.BagCount;
  // An empty list is left out instead of written as [], so readers must accept the missing key.
  if (!l.Shape.empty()) j["shape"] = l.Shape;
  if (!l.GrabbedIndices.empty()) j["grabbed_indices"] = l.GrabbedIndices;
  if (!l.PlacedIndices.empty()) j["placed_indices"] = l.PlacedIndices;
  j["last_updated"] = FormatRFC3339(l.LastUpdated);
  return j;
}

json HookStatusToJson(const HookStatus& h) {
  json j;
  j["has_hooks"] = h.HasHooks;
  j["holding"] = json::array({h.Holding[0], h.Holding[1], h.Holding[2], h.Holding[3]});
  json pos = json::array();
  // Positions are handled as doubles and skip F32, so they are neither shortened to float
  // precision nor turned into null there.
  for (double p : h.Positions) pos.push_back(common::JsonNumber(p));
  j["positions"] = pos;
  j["held_count"] = h.HeldCount;
  if (!h.Shape.empty()) j["shape"] = h.Shape;
  j["last_update"] = FormatRFC3339(h.LastUpdate);
  return j;
}

json HubInfoToJson(const HubInfo& h) {
  json j;
  j["connected"] = h.Connected;
  j["addr"] = h.Addr;
  j["lineNo"] = h.LineNo;
  j["rxBytes"] = h.RxBytes;
  return j;
}

json StatusToJson(const Status& st) {
  json j;
  j["version"] = st.Version;
  j["sceneVer"] = st.SceneVer;
  j["pointsVer"] = st.PointsVer;
  j["dots"] = st.Dots;
  j["rxCount"] = st.RxCount;
  j["lastCh"] = st.LastCh;
  j["lastLength"] = st.LastLength;
  j["lastZ"] = st.LastZ;
  j["hasTarget"] = st.HasTarget;
  j["target"] = Point3DToJson(st.Target);
  j["targetAgeMs"] = st.TargetAgeMs;
  // A missing key tells the viewer that there is no such record; null is never written for it.
  if (st.Truck) j["truck"] = TruckResultToJson(*st.Truck);
  if (st.Marker) j["marker"] = MarkerResultToJson(*st.Marker);
  if (st.Cargo) j["cargo"] = CargoPlanToVantorJson(*st.Cargo);
  if (st.Plan) j["plan"] = LoadingPlanToVantorJson(*st.Plan);
  if (st.Load) j["load"] = LoadProgressToJson(*st.Load);
  if (st.Hooks) j["hooks"] = HookStatusToJson(*st.Hooks);
  j["pointOffset"] = Point3DToJson(st.PointOffset);
  j["analyzing"] = st.Analyzing;
  j["lastSaved"] = st.LastSaved;
  j["hub"] = HubInfoToJson(st.Hub);
  j["viewers"] = st.Viewers;
  j["appVersion"] = st.AppVersion;
  return j;
}

json SceneDataToJson(const SceneData& sd) {
  json j;
  j["version"] = sd.Version;
  j["workspace"] = sd.Workspace;
  j["ground"] = sd.Ground;
  j["deck"] = sd.Deck;
  j["railTop"] = sd.RailTop;
  j["pointOffset"] = Point3DToJson(sd.PointOffset);
  // Starting from an array makes an empty spectrum come out as [] and not as null.
  json spec = json::array();
  for (const auto& pr : sd.Spectrum) spec.push_back(json::array({F32(pr[0]), F32(pr[1])}));
  j["spectrum"] = spec;
  if (sd.RectGround) j["rectGround"] = Rect3DToJson(*sd.RectGround);
  if (sd.RectDeck) j["rectDeck"] = Rect3DToJson(*sd.RectDeck);
  j["planeGround"] = PlaneToJson(sd.PlaneGround);
  j["planeDeck"] = PlaneToJson(sd.PlaneDeck);
  j["truck"] = TruckResultToJson(sd.Truck);
  if (sd.Marker) j["marker"] = MarkerResultToJson(*sd.Marker);
  if (sd.Cargo) j["cargo"] = CargoPlanToVantorJson(*sd.Cargo);
  if (sd.Plan) j["plan"] = LoadingPlanToVantorJson(*sd.Plan);
  if (sd.Load) j["load"] = LoadProgressToJson(*sd.Load);
  j["report"] = sd.Report;
  return j;
}

}  // namespace vantor
