/*
 * Works out the corners and validity of an oriented rectangle and turns point lists in place about
 * one axis. The rectangle code reads only its own fields, and computing corners does not check
 * validity first. Nothing is kept between calls.
 */
#include "vantor/scene/geom.h"

namespace vantor {

// Exact comparison works because the determinant is 1 and the entries are only 0 and ±1, so
// inverting rounds nothing.
static_assert(VantorToCrane == Mat3{{0, 0, 1, -1, 0, 0, 0, 1, 0}});

std::array<Point3D, 4> Rect3D::Vertices() const {
  static constexpr float kS[4] = {1, -1, -1, 1};
  static constexpr float kT[4] = {1, 1, -1, -1};
  std::array<Point3D, 4> out;
  for (int k = 0; k < 4; ++k) {
    const float u = kS[k] * HalfW, v = kT[k] * HalfH;
    out[k] = {Center.X + u * DirU.X + v * DirV.X, Center.Y + u * DirU.Y + v * DirV.Y,
              Center.Z + u * DirU.Z + v * DirV.Z};
  }
  return out;
}

bool Rect3D::IsValid() const {
  // Each test is phrased so that NaN fails it.
  if (!(HalfW >= 0.05f && HalfH >= 0.05f)) return false;
  auto unit = [](Point3D d) {
    const float n2 = d.X * d.X + d.Y * d.Y + d.Z * d.Z;
    // Tests the squared length, which allows lengths of roughly 0.995 to 1.005.
    return std::fabs(n2 - 1.0f) <= 0.01f;
  };
  if (!unit(DirU) || !unit(DirV)) return false;
  const float big = HalfW > HalfH ? HalfW : HalfH;
  const float small = HalfW > HalfH ? HalfH : HalfW;
  // Both halves are at least 0.05 here, so the division is defined.
  return big / small <= 100.0f;
}

Rect3D Rect3D::Cleared() {
  Rect3D r;
  r.DirU = {1, 0, 0};
  r.DirV = {0, 1, 0};
  return r;
}

bool rotatePoints(std::vector<Point3D>& points, char axis, double angle_deg) {
  const double r = angle_deg * M_PI / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  switch (axis) {
    case 'x':
    case 'X':
      for (auto& p : points) {
        // Both old values are copied first, as the second assignment still needs the first
        // coordinate unturned.
        const double y = p.Y, z = p.Z;
        p.Y = static_cast<float>(y * c - z * s);
        p.Z = static_cast<float>(y * s + z * c);
      }
      return true;
    case 'y':
    case 'Y':
      for (auto& p : points) {
        const double x = p.X, z = p.Z;
        p.X = static_cast<float>(x * c + z * s);
        p.Z = static_cast<float>(-x * s + z * c);
      }
      return true;
    case 'z':
    case 'Z':
      for (auto& p : points) {
        const double x = p.X, y = p.Y;
        p.X = static_cast<float>(x * c - y * s);
        p.Y = static_cast<float>(x * s + y * c);
      }
      return true;
    default:
      return points.empty();
  }
}

}  // namespace vantor
