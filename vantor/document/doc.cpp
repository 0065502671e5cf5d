// doc.cpp: the scene document's lock, counters, analyses, saving, loading,
// the truck drop and the two texts sent to the hub.
#include "vantor/document/doc.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "vantor/analysis/marker.h"
#include "vantor/analysis/truck_bed.h"
#include "vantor/document/cargo.h"
#include "vantor/document/load_progress.h"

namespace vantor {

using common::Logf;

Doc::Doc(Scene& scene, std::string save_dir, bool broadcast_result)
    : s_(scene), saveDir_(std::move(save_dir)), broadcastResult_(broadcast_result) {}

void Doc::changed(bool points, bool scene) {
  ++statusVer_;
  if (points) ++pointsVer_;
  if (scene) ++sceneVer_;
}

void Doc::notify() {
  if (!OnChange) return;
  try {
    OnChange();
  } catch (const std::exception& e) {
    Logf("[vantor] change callback failed: %s", e.what());
  }
}

void Doc::sendChat(const std::string& text) {
  if (!broadcastResult_ || !SendChat) return;
  try {
    SendChat(text);
  } catch (const std::exception& e) {
    Logf("[vantor] hub send failed: %s", e.what());
  }
}

bool Doc::applyOffset(Point3D offset) {
  bool ok = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The scene refuses an offset that is not finite or far beyond any
    // workspace; such a text changes nothing.
    ok = s_.SetPointOffset(offset);
    if (ok) changed(false, true);
  }
  if (!ok) {
    common::Logf("[vantor] point offset (%.1f, %.1f, %.1f) refused: out of range", offset.X,
                 offset.Y, offset.Z);
    return false;
  }
  notify();
  return true;
}

std::string Doc::FormatScanDiag() {
  int64_t dropped = 0;
  if (HubDropped) dropped = HubDropped();
  std::lock_guard<std::mutex> lk(mu_);
  if (s_.Diag.ScanFrames == 0 && s_.Dots.empty() && !lastDiagReport_.empty()) {
    return lastDiagReport_;
  }
  lastDiagReport_ = s_.Diag.FormatReport(s_.Dots, dropped);
  return lastDiagReport_;
}

void Doc::Clear() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    s_.Clear();
    lastSaved_.clear();
    analyzing_ = false;
    changed(true, true);
  }
  notify();
}

namespace {

std::string elapsedText(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  // Rounded to whole milliseconds, halves up.
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  int64_t whole = (ms + 500) / 1000;
  return common::FormatDuration(std::chrono::milliseconds(whole));
}

}  // namespace

bool Doc::Analyze() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    analyzing_ = true;
    changed(false, false);
  }
  notify();
  bool ok = false;
  TruckResult truck;
  std::string took;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto start = std::chrono::steady_clock::now();
    ok = AnalyzeTruckBed(s_);
    truck = s_.Truck;
    analyzing_ = false;
    changed(true, true);
    took = elapsedText(start);
  }
  Logf("[vantor] Analysis finished in %s (ok=%s)", took.c_str(), common::FormatBool(ok));
  notify();
  sendChat(FormatResultChat(truck));
  return ok;
}

bool Doc::AnalyzeMarker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    analyzing_ = true;
    changed(false, false);
  }
  notify();
  bool ok = false;
  MarkerResult marker;
  std::string took;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto start = std::chrono::steady_clock::now();
    ok = AnalyzeGroundMarker(s_);
    marker = s_.Marker;
    analyzing_ = false;
    changed(true, true);
    took = elapsedText(start);
  }
  Logf("[vantor] Marker analysis finished in %s (ok=%s)", took.c_str(), common::FormatBool(ok));
  notify();
  sendChat(FormatMarkerChat(marker));
  return ok;
}

std::string ScanFileName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d-%H%M%S-scan.pcd", &tm);
  return buf;
}

namespace {

// "YYMMDD-HHMMSS-scan.pcd.tmp": the temporary name of a scan being saved.
bool IsSaveTemp(const std::string& name) {
  static const std::string kTail = "-scan.pcd.tmp";
  if (name.size() != 13 + kTail.size() || name.compare(13, kTail.size(), kTail) != 0) return false;
  for (size_t i = 0; i < 13; ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (i == 6 ? name[i] != '-' : !digit) return false;
  }
  return true;
}

}  // namespace

int Doc::RemoveStaleSaveTemps() {
  std::error_code ec;
  std::filesystem::directory_iterator it(saveDir_, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsSaveTemp(name)) continue;
    const std::string path = common::JoinPath(saveDir_, name);
    if (std::remove(path.c_str()) == 0) {
      ++removed;
    } else {
      Logf("[vantor] cannot remove %s: %s", path.c_str(), std::strerror(errno));
    }
  }
  if (removed > 0) {
    Logf("[vantor] Removed %d unfinished save file(s) from %s", removed, saveDir_.c_str());
  }
  return removed;
}

std::string Doc::AutoSave() {
  if (common::Status st = common::MakeDirs(saveDir_); !st.ok()) {
    Logf("[vantor] cannot create %s: %s", saveDir_.c_str(), st.error().Message().c_str());
  }
  const std::string path = common::JoinPath(saveDir_, ScanFileName(std::time(nullptr)));
  std::vector<Point3D> pts;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pts = s_.Dots;
  }
  if (common::Status st = SavePointCloudFile(path, pts); !st.ok()) {
    Logf("[vantor] save %s failed: %s", path.c_str(), st.error().Message().c_str());
    return "";
  }
  Logf("[vantor] Saved %zu points to %s", pts.size(), path.c_str());
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastSaved_ = path;
    changed(false, false);
  }
  notify();
  return path;
}

void Doc::LoadPoints(const std::vector<Point3D>& points, const std::string& source) {
  Clear();
  {
    std::lock_guard<std::mutex> lk(mu_);
    s_.Dots.assign(points.begin(), points.end());
    s_.DotsChanged();
    changed(true, true);
  }
  Logf("[vantor] Loaded %zu points from %s", points.size(), source.c_str());
  Analyze();
}

common::Status Doc::LoadFile(const std::string& path) {
  Clear();
  common::Result<std::vector<Point3D>> pts = LoadPointCloudFile(path);
  if (!pts.ok()) return pts.error();
  LoadPoints(*pts, path);
  return {};
}

common::Status Doc::WritePCD(const ByteSink& out, bool binary) {
  std::vector<Point3D> pts;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pts = s_.Dots;
  }
  return vantor::WritePCD(out, pts, binary);
}

TruckDrop Doc::DropTruckToGround() {
  TruckDrop r;
  TruckResult truck;
  {
    std::lock_guard<std::mutex> lk(mu_);
    r = vantor::DropTruckToGround(s_);
    if (r.ok) changed(false, true);
    truck = s_.Truck;
  }
  if (!r.ok) return r;
  notify();
  sendChat(FormatResultChat(truck));
  Logf("[vantor] %s", r.message.c_str());
  return r;
}

VersionSet Doc::Versions() {
  std::lock_guard<std::mutex> lk(mu_);
  return {statusVer_, sceneVer_, pointsVer_};
}

void Doc::RestoreSavedPlans() {
  std::shared_ptr<CargoPlan> cargo = LoadSavedCargoPlan();
  bool have_plan = false;
  if (cargo) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.Cargo = cargo;
    if (cargo->LoadingPlan && cargo->LoadingPlan->Valid) {
      s_.Plan = std::make_shared<LoadingPlan>(*cargo->LoadingPlan);
    }
    SyncLoadFromPlan(s_);
    changed(false, true);
    have_plan = s_.Plan != nullptr;
  }
  if (have_plan) return;
  std::shared_ptr<LoadingPlan> plan = LoadSavedLoadingPlan();
  if (!plan) return;
  std::lock_guard<std::mutex> lk(mu_);
  s_.Plan = plan;
  SyncLoadFromPlan(s_);
  changed(false, true);
}

// ---------------------------------------------------------------------------
// Texts to the crane

namespace {

int32_t tenths(float mm) {
  const float v = std::round(mm * 10.0f);
  if (!(v > -2147483648.0f && v < 2147483647.0f)) return 0;  // NaN or out of range
  return static_cast<int32_t>(v);
}

std::string corners(const std::array<Point3D, 4>& c) {
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += ';';
    out += common::Sprintf("%.1f,%.1f,%.1f", c[i].X, c[i].Y, c[i].Z);
  }
  return out;
}

}  // namespace

std::string FormatResultChat(const TruckResult& t) {
  if (!t.Valid) return "vantor result valid=0";
  std::string head;
  if (!t.HeadDir.empty()) {
    head = common::Sprintf(" head=%s neg_end_h=%.1f pos_end_h=%.1f neg_cab_pts=%d pos_cab_pts=%d",
                           t.HeadDir.c_str(), t.NegEndHeight, t.PosEndHeight, t.NegCabPoints,
                           t.PosCabPoints);
  }
  const Point3D c = VantorToCrane.Mul(t.Center);
  return common::Sprintf(
      "vantor result valid=1 L=%.1f W=%.1f fence=%.1f floor=%.1f yaw=%.2f ground_y=%.1f "
      "floor_y=%.1f rail_top_y=%.1f corners_bottom=%s corners_top=%s%s pos=%d,%d,%d",
      t.Length, t.Width, t.Depth, t.HeightAboveGround, t.YawDeg, t.GroundY, t.FloorY, t.RailTopY,
      corners(t.CornersBottom).c_str(), corners(t.CornersTop).c_str(), head.c_str(), tenths(c.X),
      tenths(c.Y), tenths(c.Z));
}

std::string FormatMarkerChat(const MarkerResult& m) {
  if (!m.Valid) return "vantor marker valid=0";
  const std::string surface = m.SurfaceType.empty() ? "ground" : m.SurfaceType;
  return common::Sprintf(
      "vantor marker valid=1 x=%.1f y=%.1f z=%.1f r=%.1f ground_y=%.1f surface=%s pos=%d,%d,%d",
      m.CenterX, m.GroundY, m.CenterZ, m.Radius, m.GroundY, surface.c_str(), m.CranePosRaw[0],
      m.CranePosRaw[1], m.CranePosRaw[2]);
}

}  // namespace vantor
