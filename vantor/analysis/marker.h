// marker.h: the search for the round reference marker (a tyre) lying on the
// ground or on the truck bed: candidate points in a band above each surface,
// clusters, a circle fit per cluster and a score. The caller holds the
// document lock or owns the scene.
#pragma once

#include <string>
#include <vector>

#include "vantor/scene/geom.h"
#include "vantor/scene/marker_result.h"
#include "vantor/scene/scene.h"

namespace vantor {

struct MarkerConfig {
  float MinDiameter = 350;   // mm
  float MaxDiameter = 1300;  // mm
  float MinHeight = 25;      // search band above the surface, mm
  float MaxHeight = 500;
  float ClusterRadius = 160;  // linking distance, mm
  int MinPoints = 15;         // fewest points of a candidate set and of a cluster
};
MarkerConfig DefaultMarkerConfig();

// Searches the scene for the marker: strips an active point offset, re-runs
// the height spectrum and the level planes, and sets scene.Marker and
// scene.ProcessResult. True when a marker was found.
bool AnalyzeGroundMarker(Scene& scene, const MarkerConfig& cfg = DefaultMarkerConfig());

// Clusters of points linked by steps of at most `radius` (0 or less: 160),
// in the order of their first points, each in the order it was reached.
std::vector<std::vector<Point3D>> clusterCandidatePoints(const std::vector<Point3D>& points,
                                                         float radius);

struct CircleFit {
  bool ok = false;
  float cx = 0, cz = 0, radius = 0, rmse = 0;
};
// Algebraic least-squares circle (Kåsa) over X and Z, in double precision.
CircleFit fitCircleKasa(const std::vector<Point3D>& points);

std::string formatMarkerReport(const MarkerResult& m);

}  // namespace vantor
