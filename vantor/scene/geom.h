// geom.h: the small geometry vocabulary of the scene program. Points, planes,
// oriented rectangles and 3x3 matrices in scene millimetres (single
// precision), the fixed matrix between the crane's axes and the scene's axes,
// the workspace box and a rotation of a point list. Pure values and
// functions; safe on any thread.
//
// Scene axes: X lateral, Y up, Z along the crane's travel.
// Crane axes: X along the travel, Y across it, Z up.
#pragma once

#include <array>
#include <cmath>
#include <vector>

namespace vantor {

struct Point3D {
  float X = 0;
  float Y = 0;
  float Z = 0;
  bool operator==(const Point3D&) const = default;
};

// A·x + B·y + C·z + D = 0; the fits give it a unit normal (A, B, C).
struct Plane {
  float A = 0;
  float B = 0;
  float C = 0;
  float D = 0;
  bool operator==(const Plane&) const = default;
};

// An oriented rectangle in a horizontal plane.
struct Rect3D {
  Point3D Center;
  Point3D DirU;     // unit direction of the first side
  Point3D DirV;     // unit direction of the second side
  float HalfW = 0;  // half extent along DirU
  float HalfH = 0;  // half extent along DirV

  // Corner k = Center + s·HalfW·DirU + t·HalfH·DirV with
  // (s, t) = (+1,+1), (-1,+1), (-1,-1), (+1,-1).
  std::array<Point3D, 4> Vertices() const;
  bool IsValid() const;
  // The rectangle a cleared scene holds: not valid.
  static Rect3D Cleared();
};

// 3x3 matrix stored row by row, m[0..2] = row 0.
struct Mat3 {
  std::array<float, 9> m{};

  constexpr Point3D Mul(Point3D p) const {
    return {m[0] * p.X + m[1] * p.Y + m[2] * p.Z, m[3] * p.X + m[4] * p.Y + m[5] * p.Z,
            m[6] * p.X + m[7] * p.Y + m[8] * p.Z};
  }
  // Adjugate over determinant; the identity when |det| < 1e-6.
  constexpr Mat3 Inverse() const {
    const float a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
                i = m[8];
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if ((det < 0 ? -det : det) < 1e-6f) return Identity();
    const float k = 1.0f / det;
    return {{(e * i - f * h) * k, (c * h - b * i) * k, (b * f - c * e) * k,  //
             (f * g - d * i) * k, (a * i - c * g) * k, (c * d - a * f) * k,  //
             (d * h - e * g) * k, (b * g - a * h) * k, (a * e - b * d) * k}};
  }
  static constexpr Mat3 Identity() { return {{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
  bool operator==(const Mat3&) const = default;
};

// scene X = -crane Y, scene Y = crane Z, scene Z = crane X.
inline constexpr Mat3 CraneToVantor{{0, -1, 0, 0, 0, 1, 1, 0, 0}};
// Computed at compile time, so it is ready before any code runs.
inline constexpr Mat3 VantorToCrane = CraneToVantor.Inverse();

// The workspace box: X in [-4000, 4000), Y in [-3000, 5000), Z in [-12500, 12500).
inline constexpr float kBoxMinX = -4000, kBoxMaxX = 4000;
inline constexpr float kBoxMinY = -3000, kBoxMaxY = 5000;
inline constexpr float kBoxMinZ = -12500, kBoxMaxZ = 12500;

// The lidar stands this high above the scene origin (mm).
inline constexpr float kLidarHeightMm = 7000;

// Written as "inside" tests, so a NaN coordinate is outside.
inline bool IsPointInBox(Point3D p) {
  return p.X >= kBoxMinX && p.X < kBoxMaxX && p.Y >= kBoxMinY && p.Y < kBoxMaxY &&
         p.Z >= kBoxMinZ && p.Z < kBoxMaxZ;
}

// Turns the points about the axis 'x', 'y' or 'z' (either case) by the angle
// in degrees, computing in double precision. Another axis character changes
// nothing and gives false, unless the list is empty.
bool rotatePoints(std::vector<Point3D>& points, char axis, double angle_deg);

// Numeric helpers of the analyses (single precision).
inline float absf(float x) {
  return std::fabs(x);
}
inline float floorf(float x) {
  return std::floor(x);
}
inline float sqrtf(float x) {
  return std::sqrt(x);
}
inline float roundf(float x) {
  return std::round(x);
}  // halves away from zero
inline int iabs(int n) {
  return n < 0 ? -n : n;
}
inline int imax(int a, int b) {
  return a > b ? a : b;
}
inline int imin(int a, int b) {
  return a < b ? a : b;
}
inline float PlaneDistance(const Plane& pl, Point3D p) {
  return std::fabs(pl.A * p.X + pl.B * p.Y + pl.C * p.Z + pl.D);
}

}  // namespace vantor
