/*
 * Finds a round object of a configured size in the cloud and stores it in scene.Marker with its
 * crane position and a text report. AnalyzeGroundMarker refreshes the height spectrum and the
 * ground plane first, because the surfaces, the candidate heights and the reported centre height
 * come from them. Points at marker height above a surface are clustered by distance, each large
 * enough cluster is tested with a circle fit in X and Z, and the highest score wins. Elevation
 * slices are searched only when the surfaces give nothing. The scene is modified along the way,
 * even when no marker is found.
 */
#include "vantor/analysis/marker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "vantor/analysis/analysis.h"
#include "vantor/analysis/region.h"

namespace vantor {

using common::Logf;
using common::Sprintf;

MarkerConfig DefaultMarkerConfig() {
  return MarkerConfig{};
}

// Each point not yet reached seeds a new cluster, so clusters come out in the order of their first
// points. That order later decides between equal scores.
std::vector<std::vector<Point3D>> clusterCandidatePoints(const std::vector<Point3D>& points,
                                                         float radius) {
  std::vector<std::vector<Point3D>> clusters;
  if (points.empty()) return clusters;
  // Written as a negated test so that NaN, as well as zero and negative radii, falls back to 160.
  if (!(radius > 0)) radius = 160;
  CellGrid grid(points, radius);
  std::vector<int> order;
  for (size_t i = 0; i < points.size(); ++i) {
    if (grid.Reached(static_cast<int>(i))) continue;
    order.clear();
    grid.Grow(static_cast<int>(i), order);
    std::vector<Point3D> cluster;
    cluster.reserve(order.size());
    for (int k : order) cluster.push_back(points[k]);
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

// Algebraic least-squares circle through the X and Z coordinates; Y is ignored. Being a closed
// form, it needs no starting guess. The points (1,0), (-1,0), (0,1), (0,-1) give suu = svv = 2,
// suv = 0, det = 4, centre (0,0) and r2 = 4/4 = 1. On failure ok keeps its default.
CircleFit fitCircleKasa(const std::vector<Point3D>& points) {
  CircleFit fit;
  const size_t n = points.size();
  if (n < 3) return fit;
  // Centring on the mean makes the sums of u and v zero, which leaves a 2x2 system for the centre,
  // and keeps the cubed terms small.
  double mx = 0, mz = 0;
  for (const Point3D& p : points) {
    mx += p.X;
    mz += p.Z;
  }
  mx /= double(n);
  mz /= double(n);
  double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
  for (const Point3D& p : points) {
    const double u = p.X - mx, v = p.Z - mz;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suuu += u * u * u;
    svvv += v * v * v;
    suvv += u * v * v;
    svuu += v * u * u;
  }
  const double det = suu * svv - suv * suv;
  // The determinant is zero when all points lie on one line in X-Z, where no circle is defined.
  // The negated form also rejects NaN.
  if (!(std::fabs(det) >= 0.0001)) return fit;
  const double a = (suuu + suvv) / 2, b = (svvv + svuu) / 2;
  const double uc = (svv * a - suv * b) / det;
  const double vc = (suu * b - suv * a) / det;
  const double r2 = uc * uc + vc * vc + (suu + svv) / double(n);
  if (!(r2 > 0)) return fit;
  const double r = std::sqrt(r2);
  const double cx = mx + uc, cz = mz + vc;
  // The error is the true distance from the circle in mm, not the algebraic error the fit
  // minimises, so it can be compared with a limit in mm.
  double se = 0;
  for (const Point3D& p : points) {
    const double e = std::hypot(p.X - cx, p.Z - cz) - r;
    se += e * e;
  }
  fit.ok = true;
  fit.cx = float(cx);
  fit.cz = float(cz);
  fit.radius = float(r);
  fit.rmse = float(std::sqrt(se / double(n)));
  return fit;
}

// Prints success without looking at Valid, so call it only for a found marker whose crane fields
// are already filled.
std::string formatMarkerReport(const MarkerResult& m) {
  const bool bed = m.SurfaceType == "truck_bed";
  std::string r;
  r += "============ Reference Marker (Tire) Analysis Report ============\n";
  r += "Status         : Success\n";
  r += Sprintf("Surface Type   : %s\n", bed ? "Truck Bed (车厢底板)" : "Ground (地面)");
  r +=
      Sprintf("Marker Center  : (X: %.1f, Y: %.1f, Z: %.1f) mm\n", m.CenterX, m.GroundY, m.CenterZ);
  r += Sprintf("Ground Elev Y  : %.1f mm\n", m.GroundY);
  if (bed) r += Sprintf("Resting Surface: %.1f mm (Truck Bed)\n", m.SurfaceY);
  r += Sprintf("Estimated Diam : %.1f mm (Radius: %.1f mm)\n", 2 * m.Radius, m.Radius);
  r += Sprintf("Circle RMSE    : %.1f mm (Points: %d)\n", m.RMSE, m.PointCount);
  r += Sprintf("Crane Pos (mm) : (X: %.1f, Y: %.1f, Z: %.1f) mm\n", m.CranePos.X, m.CranePos.Y,
               m.CranePos.Z);
  r += Sprintf("Crane Raw Pos  : pos %d %d %d (0.1mm units)\n", m.CranePosRaw[0], m.CranePosRaw[1],
               m.CranePosRaw[2]);
  r += "==================================================================";
  return r;
}

namespace {

// A surface to measure heights from. elevationAt gives its Y at (x, z), from a fitted plane or,
// failing that, from the constant level.
struct referenceSurface {
  std::string name;
  std::function<float(float, float)> elevationAt;
  float baseLevel = 0;
  bool isDeck = false;
};

// evaluateCluster fills the circle, count and score; the search that calls it adds the surface and
// the points.
struct candidateEvaluation {
  std::string surfaceType;
  float surfaceY = 0;
  std::vector<Point3D> cluster;
  float centerX = 0, centerZ = 0, radius = 0, rmse = 0;
  int pointCount = 0;
  float score = 0;
};

// Solves the plane equation for Y, so B must not be near zero; callers check |B| > 0.01 first.
// With A = C = 0, B = 1, D = -500 the height is 500.
float planeHeight(const Plane& pl, float x, float z) {
  return -(pl.A * x + pl.C * z + pl.D) / pl.B;
}

// The cluster test: size, roundness, circle fit, diameter and coverage.
bool evaluateCluster(const std::vector<Point3D>& c, const MarkerConfig& cfg,
                     candidateEvaluation* out) {
  // Needs a non-empty cluster, since the bounds start from its first point.
  float minX = c[0].X, maxX = c[0].X, minZ = c[0].Z, maxZ = c[0].Z;
  for (const Point3D& p : c) {
    minX = std::min(minX, p.X);
    maxX = std::max(maxX, p.X);
    minZ = std::min(minZ, p.Z);
    maxZ = std::max(maxZ, p.Z);
  }
  const float wx = maxX - minX, wz = maxZ - minZ;
  const float s = (wx + wz) / 2;
  // Cheap size test before the fit, with slack because a partly seen rim has a smaller box than
  // the full circle. Limits of 400 and 1000 would let mean sides from 240 to 1400 through.
  if (s < 0.6f * cfg.MinDiameter || s > 1.4f * cfg.MaxDiameter) return false;
  const float big = std::max(wx, wz), small = std::min(wx, wz);
  // Rejects long shapes: 900 by 400 gives 2.25 and fails. A zero width is caught before the
  // division.
  if (!(small > 0) || big / small > 2.2f) return false;
  const CircleFit fit = fitCircleKasa(c);
  if (!fit.ok) return false;
  const float d = 2 * fit.radius;
  if (d < cfg.MinDiameter || d > cfg.MaxDiameter || fit.rmse > 90) return false;
  // A short arc can fit a circle closely yet fix its centre poorly, so points must lie in at least
  // three quadrants around the fitted centre.
  bool quad[4] = {false, false, false, false};
  for (const Point3D& p : c) {
    const float dx = p.X - fit.cx, dz = p.Z - fit.cz;
    if (dx >= 0 && dz >= 0) {
      quad[0] = true;
    } else if (dx < 0 && dz >= 0) {
      quad[1] = true;
    } else if (dx < 0 && dz < 0) {
      quad[2] = true;
    } else {
      quad[3] = true;
    }
  }
  if (quad[0] + quad[1] + quad[2] + quad[3] < 3) return false;
  // The score grows with the point count and falls with fit error and with distance from the
  // middle of the diameter range. 200 points at the middle diameter score 200 with no error and
  // 100 with an RMSE of 20.
  const float d0 = (cfg.MinDiameter + cfg.MaxDiameter) / 2;
  const int n = static_cast<int>(c.size());
  out->centerX = fit.cx;
  out->centerZ = fit.cz;
  out->radius = fit.radius;
  out->rmse = fit.rmse;
  out->pointCount = n;
  out->score = float(n) / (1 + fit.rmse / 20 + std::fabs(d - d0) / d0);
  return true;
}

// Converts mm to whole tenths of a mm: 123.44 becomes 1234. NaN becomes 0.
int32_t toRaw(float mm) {
  const float v = std::round(10.0f * mm);
  if (!(v == v)) return 0;
  // Clamped because converting an out-of-range float to int is undefined. As a float this limit
  // rounds up to 2^31, so >= catches the first value that does not fit.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}


// Marker detection works on the raw, uncalibrated coordinates.
void stripPointOffset(Scene& scene) {
  const Point3D off = scene.PointOffset;
  if (off.X != 0 || off.Y != 0 || off.Z != 0) {
    Logf(
        "[vantor] AnalyzeGroundMarker: stripping active PointOffset (X:%.1f, Y:%.1f, Z:%.1f mm) "
        "so marker detection uses raw uncalibrated coordinates",
        off.X, off.Y, off.Z);
    for (Point3D& p : scene.Dots) {
      p.X -= off.X;
      p.Y -= off.Y;
      p.Z -= off.Z;
    }
    // The offset is cleared together with the points, otherwise a second run would subtract it
    // again.
    scene.PointOffset = {0, 0, 0};
    scene.DotsChanged();
  }
}

// The ground, and the truck bed when one stands clearly above it.
std::vector<referenceSurface> referenceSurfaces(Scene& scene, const Plane& gp, bool groundUsable,
                                                float groundLevel) {
  std::vector<referenceSurface> surfaces;
  // The lambdas capture copies, so the returned surfaces stay valid after this function ends and
  // do not follow later changes to the scene's planes.
  surfaces.push_back({"ground",
                      [gp, groundUsable, groundLevel](float x, float z) {
                        return groundUsable ? planeHeight(gp, x, z) : groundLevel;
                      },
                      groundLevel, false});
  // A deck exactly 250 above the ground does not count. The deck fit must run before PlaneDeck and
  // DotsDeck are read below.
  if (scene.Deck > scene.Ground + 250) {
    fitDeckPlane(scene);
    const Plane dp = scene.PlaneDeck;
    const float deckLevel = static_cast<float>(scene.Deck);
    // Too few deck points or a near-vertical plane make the surface fall back to the flat deck
    // level; it is still searched.
    const bool deckUsable = std::fabs(dp.B) > 0.01f && scene.DotsDeck.size() >= 50;
    if (deckUsable) {
      Logf(
          "[vantor] Truck deck detected: %.1f mm (Plane: A=%.4f, B=%.4f, C=%.4f, D=%.1f, "
          "Dots=%d)",
          deckLevel, dp.A, dp.B, dp.C, dp.D, int(scene.DotsDeck.size()));
    }
    surfaces.push_back({"truck_bed",
                        [dp, deckUsable, deckLevel](float x, float z) {
                          return deckUsable ? planeHeight(dp, x, z) : deckLevel;
                        },
                        deckLevel, true});
  }
  return surfaces;
}

// The marker-sized clusters at marker height above one surface.
void findOnSurface(const Scene& scene, const referenceSurface& surf, const MarkerConfig& cfg,
                   std::vector<candidateEvaluation>* found) {
  std::vector<Point3D> cands;
  for (const Point3D& p : scene.Dots) {
    if (!IsPointInBox(p)) continue;
    // Height is measured along Y, not at right angles to the plane, so a tilted surface is
    // followed point by point.
    const float h = p.Y - surf.elevationAt(p.X, p.Z);
    if (h >= cfg.MinHeight && h <= cfg.MaxHeight) cands.push_back(p);
  }
  Logf("[vantor] Candidate marker points on %s (h: %.0f~%.0f mm): %d", surf.name.c_str(),
       cfg.MinHeight, cfg.MaxHeight, int(cands.size()));
  if (static_cast<int>(cands.size()) < cfg.MinPoints) return;
  auto clusters = clusterCandidatePoints(cands, cfg.ClusterRadius);
  Logf("[vantor] Found %d candidate clusters on %s", int(clusters.size()), surf.name.c_str());
  for (auto& c : clusters) {
    if (static_cast<int>(c.size()) < cfg.MinPoints) continue;
    candidateEvaluation ev;
    if (!evaluateCluster(c, cfg, &ev)) continue;
    ev.surfaceType = surf.name;
    // Taken under the fitted centre, so on a sloping surface it is the height where the marker
    // stands.
    ev.surfaceY = surf.elevationAt(ev.centerX, ev.centerZ);
    float lo = c[0].Y, hi = c[0].Y;
    for (const Point3D& p : c) {
      lo = std::min(lo, p.Y);
      hi = std::max(hi, p.Y);
    }
    Logf(
        "[vantor] Candidate cluster on %s: N=%d, Center=(%.1f, %.1f), Diam=%.1f mm (R=%.1f), "
        "Height=%.1f mm, RMSE=%.1f, Score=%.1f",
        surf.name.c_str(), ev.pointCount, ev.centerX, ev.centerZ, 2 * ev.radius, ev.radius, hi - lo,
        ev.rmse, ev.score);
    // The points are moved out last, since the height range above still reads them.
    ev.cluster = std::move(c);
    found->push_back(std::move(ev));
  }
}

// Fallback: marker-sized clusters in elevation slices above the ground.
void findInSlices(const Scene& scene, float groundLevel, const MarkerConfig& cfg,
                  std::vector<candidateEvaluation>* found) {
  // Slices are 350 high and start every 200, so neighbours share 150 and an object cut by one
  // slice edge may be whole in the next. With ground at 0 they run 100 to 450, 300 to 650, and so
  // on, the last starting at 2900. One object can be found in several slices; the score picks
  // among them.
  for (float lower = groundLevel + 100; lower <= groundLevel + 3000; lower += 200) {
    std::vector<Point3D> slice;
    for (const Point3D& p : scene.Dots) {
      if (IsPointInBox(p) && p.Y >= lower && p.Y <= lower + 350) slice.push_back(p);
    }
    if (static_cast<int>(slice.size()) < cfg.MinPoints) continue;
    for (auto& c : clusterCandidatePoints(slice, cfg.ClusterRadius)) {
      if (static_cast<int>(c.size()) < cfg.MinPoints) continue;
      candidateEvaluation ev;
      if (!evaluateCluster(c, cfg, &ev)) continue;
      float lo = c[0].Y;
      for (const Point3D& p : c) lo = std::min(lo, p.Y);
      ev.surfaceType = "truck_bed";
      // No surface was fitted here, so it is estimated as 30 below the cluster's lowest point:
      // 1230 gives 1200.
      ev.surfaceY = lo - 30;
      ev.cluster = std::move(c);
      found->push_back(std::move(ev));
    }
  }
}

// The order matters: the crane position comes from Center, the raw values from the crane position,
// and the report from all of them. centreY is the ground height under the marker even when it
// rests on the truck bed, whose height goes to SurfaceY.
void takeMarker(Scene& scene, const candidateEvaluation& best, float centreY) {
  MarkerResult& m = scene.Marker;
  m.Valid = true;
  m.SurfaceType = best.surfaceType;
  m.Center = {best.centerX, centreY, best.centerZ};
  m.CenterX = best.centerX;
  m.CenterZ = best.centerZ;
  m.GroundY = centreY;
  m.SurfaceY = best.surfaceY;
  m.Radius = best.radius;
  m.PointCount = best.pointCount;
  m.RMSE = best.rmse;
  m.CranePos = VantorToCrane.Mul(m.Center);
  m.CranePosRaw = {toRaw(m.CranePos.X), toRaw(m.CranePos.Y), toRaw(m.CranePos.Z)};
  m.Report = formatMarkerReport(m);
  scene.ProcessResult = m.Report;
  Logf("\n%s", m.Report.c_str());
}

}  // namespace

// True only when a marker was stored; otherwise ProcessResult holds the reason. A failure after
// the size check still leaves the offset stripped and the spectrum and ground fit redone.
bool AnalyzeGroundMarker(Scene& scene, const MarkerConfig& cfg) {
  // Reset before any early return, so a failed run does not leave an earlier marker behind.
  scene.Marker = MarkerResult{};
  if (scene.Dots.size() < 30) {
    scene.ProcessResult = "[Marker Failed] Insufficient point cloud (<30 points)";
    Logf("[vantor] AnalyzeGroundMarker: too few points (%d)", int(scene.Dots.size()));
    return false;
  }
  stripPointOffset(scene);
  Logf("[vantor] ================= Analyze Reference Marker (Tire) =================");
  // The spectrum sets the ground and deck levels, so it must run after the offset is stripped and
  // before the planes are fitted.
  AnalyzeHeightSpectrum(scene);
  fitGroundPlane(scene);
  const float groundLevel = static_cast<float>(scene.Ground);
  const Plane gp = scene.PlaneGround;
  // The plane fit's fallback results, (0, 0, 1, 0) and (0, 0, 0, 0), have B = 0 and cannot give a
  // height, so the flat ground level is used instead.
  const bool groundUsable = std::fabs(gp.B) > 0.01f;
  Logf("[vantor] Ground height: %.1f mm (Plane: A=%.4f, B=%.4f, C=%.4f, D=%.1f)", groundLevel, gp.A,
       gp.B, gp.C, gp.D);

  std::vector<candidateEvaluation> found;
  for (const referenceSurface& surf : referenceSurfaces(scene, gp, groundUsable, groundLevel)) {
    findOnSurface(scene, surf, cfg, &found);
  }
  if (found.empty()) {
    Logf("[vantor] AnalyzeGroundMarker: checking elevation slices fallback...");
    findInSlices(scene, groundLevel, cfg, &found);
  }
  if (found.empty()) {
    scene.ProcessResult =
        "[Marker Failed] No cluster matched circular marker criteria (diameter 350~1300mm on "
        "ground or truck bed)";
    Logf("[vantor] AnalyzeGroundMarker: no valid circular clusters found on ground or truck bed");
    return false;
  }
  // Highest score first; equal scores keep the order they were found in.
  std::stable_sort(
      found.begin(), found.end(),
      [](const candidateEvaluation& a, const candidateEvaluation& b) { return a.score > b.score; });
  const candidateEvaluation& best = found.front();
  takeMarker(scene, best, groundUsable ? planeHeight(gp, best.centerX, best.centerZ) : groundLevel);
  return true;
}

}  // namespace vantor
