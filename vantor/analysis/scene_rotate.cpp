// scene_rotate.cpp: turning the whole cloud, followed by a new height
// spectrum. Kept apart from the assembly because it needs the analysis.
#include <cmath>

#include "libcommon/logger.h"
#include "vantor/analysis/analysis.h"
#include "vantor/scene/scene.h"

namespace vantor {

bool RotateScene(Scene& scene, char axis, double angle_deg) {
  // An angle from a command text: refuse what is not a number.
  if (!std::isfinite(angle_deg)) return false;
  if (!rotatePoints(scene.Dots, axis, angle_deg)) {
    common::Logf("[vantor] unknown axis for rotate: %c", axis);
    return false;
  }
  scene.DotsChanged();
  AnalyzeHeightSpectrum(scene);
  return true;
}

}  // namespace vantor
