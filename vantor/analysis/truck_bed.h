// truck_bed.h: measurement of a truck's load bed in the scene: rail top,
// the end where the cab stands, the report text, and lowering a measured
// truck onto the ground. The caller holds the document lock or owns the
// scene.
#pragma once

#include <string>
#include <vector>

#include "vantor/scene/geom.h"
#include "vantor/scene/scene.h"
#include "vantor/scene/truck_result.h"

namespace vantor {

// The level of the tops of the bed's walls (scene Y, mm) from the points
// around the deck rectangle, or a fallback when there are too few.
float calculateRailTop(const Scene& scene, const Rect3D& rect, float floor);

// Mean of up to five sorted values around the p-quantile; 0 for no values.
float trimmedPercentile(std::vector<float> values, float p);

struct HeadDetection {
  std::string dir = "unknown";  // "negative", "positive" or "unknown"
  int negCabPoints = 0;
  int posCabPoints = 0;
  float negEndHeight = 0;
  float posEndHeight = 0;
};
// Which end of the bed, along scene Z, carries the cab.
HeadDetection detectTruckHead(const Scene& scene, const Rect3D& rect, float ground, float floor,
                              float railTop);

std::string formatTruckReport(const TruckResult& t);

// Measures the truck bed: the height spectrum, both level planes, the rail
// top and the cab end, into scene.Truck and scene.ProcessResult. False (with
// the reason in ProcessResult) for too few points or no deck rectangle.
bool AnalyzeTruckBed(Scene& scene);
// Lowers a measured truck, with the cargo and plan it carries, onto the
// ground, once; the reply says what was done or why not.
TruckDrop DropTruckToGround(Scene& scene);

}  // namespace vantor
