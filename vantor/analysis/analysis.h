// analysis.h: the height spectrum of the scene and the level planes found
// from it (ground, truck floor), with the RANSAC plane fit they use, and the
// turning of the whole cloud. Everything runs on the caller's task (the passes
// over the cloud, the plane fit and the region growth may use worker threads
// of their own for one call, with the same result for any thread count); the
// caller holds the document lock or owns the scene.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantor/analysis/held_log.h"
#include "vantor/scene/geom.h"
#include "vantor/scene/scene.h"

namespace vantor {

// Histogram geometry: bin k counts heights in [k - 3000, k - 2999) mm.
inline constexpr int kSpectrumBins = 8000;
inline constexpr int kSpectrumOffset = 3000;

// Triangular smoothing over +-50 bins, weight 51 - |j|, normalised by the
// weights that fall inside the list.
std::vector<float> smoothFilter(const std::vector<float>& v);

struct LevelBins {
  int ground = 0;
  int deck = 0;
  int railTop = 0;
  bool ok = false;
};
// Picks the ground, deck and rail-top bins from a (smoothed) histogram.
LevelBins detectGroundAndFloor(const std::vector<float>& v);

// RANSAC plane through `points`: `iterations` candidates from triples drawn
// by a generator seeded 0 on every call, inliers |A·x + B·y + C·z + D| < d.
// Fewer than 100 points give (0, 0, 1, 0); no scored candidate (0, 0, 0, 0).
Plane fitPlaneRansac(const std::vector<Point3D>& points, int iterations, float threshold);

// What one fit did, for benchmarks and tests.
struct RansacStats {
  int bestInliers = -1;
  int candidates = 0;      // iterations that produced a plane
  int64_t pointTests = 0;  // plane-point tests actually made
  int64_t tileBounds = 0;  // tile bounds worked out (each replaces tests of a tile's points)
  int threads = 1;
};
Plane fitPlaneRansacStats(const std::vector<Point3D>& points, int iterations, float threshold,
                          RansacStats* stats);

// Freed memory vantor keeps for its next analysis (common::KeepFreedMemory).
// An analysis of a few million points allocates and frees a few hundred MB;
// handed back, it would come again as fresh pages, faulted in one by one by
// every thread that first touches them.
inline constexpr size_t kKeptAnalysisMemory = 256u << 20;

// Worker threads the analyses may use: 0 (the default) means one per
// hardware thread. Set once at start-up or by benchmarks.
void SetAnalysisThreads(int n);
int AnalysisThreads();

// Index of the point nearest to the points' mean (not empty).
int centroidNearest(const std::vector<Point3D>& points);

struct LevelFit {
  std::vector<Point3D> region;
  bool ok = false;
  Plane plane;
  Rect3D rect;
};
// Fits the level surface at `level` (mm): RANSAC over the band of half-height
// `band`, a refit over every point within `refit` of that plane, then the
// connected region around the refit set's centre and its rectangle.
// Its log lines are held in `log`.
LevelFit fitLevelPlane(const Scene& scene, int level, float band, float refit, HeldLog& log);

// The smoothed height histogram of the cloud into scene.HeightSpectrum, and
// the ground, deck and rail-top levels picked from it.
void AnalyzeHeightSpectrum(Scene& scene);
// The ground plane, its region and rectangle (kept when the fit fails).
void fitGroundPlane(Scene& scene);
// The deck plane, its region and rectangle; the deck's yaw in degrees, 0
// when there are no deck points.
float fitDeckPlane(Scene& scene);
// Both, side by side; the log reads as fitGroundPlane's, then fitDeckPlane's.
// The deck's yaw as fitDeckPlane gives it.
float fitGroundAndDeckPlanes(Scene& scene);

// Turns the cloud about an axis ('x', 'y', 'z') and recomputes the height
// spectrum. False for an unknown axis (logged) or a non-finite angle.
bool RotateScene(Scene& scene, char axis, double angle_deg);

}  // namespace vantor
