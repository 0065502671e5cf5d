/*
 * Builds clouds by describing each surface as a patch, an area with a sampler, then giving every
 * patch a share of the points in proportion to its area. Noise is added per point and the result
 * is shuffled. All randomness comes from the caller's seed through Random, so adding, removing or
 * reordering draws or patches changes the cloud a seed gives. The simpler generators skip the
 * patches, and the PCD writer takes any point list.
 */
#include "tests/tools/truck_cloud.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "vantor/analysis/rng.h"

namespace testtools {

using vantor::Point3D;

namespace {

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  // The top 53 bits divided by 2^53: a double holds each such value exactly, and the result lies
  // in [0, 1), never 1.
  double Uniform() { return double(rng_.Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double Gauss() {
    double u1 = Uniform();
    // Only a draw of exactly 0 is changed, as the next smallest is 2^-53; log(0) would make the
    // coordinate infinite or NaN.
    if (u1 < 1e-300) u1 = 1e-300;
    const double u2 = Uniform();
    // Box-Muller, cosine half only: each call uses two draws and keeps nothing for the next.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  vantor::SplitMix64 rng_;
};

// A surface patch: area in mm^2 and a sampler of one point on it.
struct Patch {
  double area;
  // Run only in the sampling loop, after the blocks that create the samplers have ended, so block
  // locals must be captured by value. The references inside `at` and underTruck are to s and
  // function-level variables, which are still alive then.
  std::function<Point3D(Random&)> sample;
};

}  // namespace

std::vector<Point3D> MakeTruckCloud(const TruckSpec& s) {
  const double yaw = s.yawDeg * M_PI / 180.0;
  const double ux = std::sin(yaw), uz = std::cos(yaw);  // long axis
  // At yaw 0 along is +Z and across is -X; at yaw 90 along is +X and across is +Z.
  const double vx = -uz, vz = ux;                       // across
  const double hl = s.length / 2, hw = s.width / 2;
  const double floorY = s.FloorY(), railY = s.RailTopY();
  // Bed-local (a along, b across) to scene.
  auto at = [&](double a, double b, double y) {
    return Point3D{float(s.centerX + a * ux + b * vx), float(y),
                   float(s.centerZ + a * uz + b * vz)};
  };
  // Keeps the cab at the scene's +Z end when the bed is turned round: at yaw 180 uz is -1, so
  // cabAtPlusZ gives -1, the end that then faces +Z.
  const double headSign = (uz >= 0) == s.cabAtPlusZ ? 1.0 : -1.0;  // along-sign of the cab end
  // The 300 mm gap before the cab appears again in a0 below; the two must agree, or the hidden
  // ground no longer matches the cab. By default this is 6000 + 60 + 300 + 2200 = 8560.
  const double outerL = hl + s.wall + (s.cab ? 300 + s.cabLength : 0);
  const double outerW = hw + s.wall;

  std::vector<Patch> patches;
  if (s.ground) {
    const double gx0 = s.groundMinX, gx1 = s.groundMaxX, gz0 = s.groundMinZ, gz1 = s.groundMaxZ;
    // The truck hides the ground under it.
    auto underTruck = [&](double x, double z) {
      if (!s.truck) return false;
      const double dx = x - s.centerX, dz = z - s.centerZ;
      const double a = dx * ux + dz * uz, b = dx * vx + dz * vz;
      const double a0 = headSign > 0 ? -(hl + s.wall) : -outerL;
      const double a1 = headSign > 0 ? outerL : hl + s.wall;
      return a >= a0 && a <= a1 && std::fabs(b) <= outerW;
    };
    // Weighted by the whole rectangle, hidden part included, so the visible ground comes out
    // denser than the other surfaces, about 1.24 times by default.
    patches.push_back({(gx1 - gx0) * (gz1 - gz0), [=](Random& r) {
                         // Retries until a point misses the truck, so the spec must leave some
                         // ground uncovered.
                         for (;;) {
                           const double x = r.Uniform(gx0, gx1), z = r.Uniform(gz0, gz1);
                           if (!underTruck(x, z))
                             return Point3D{float(x), float(s.groundY), float(z)};
                         }
                       }});
  }
  if (s.truck) {
    // Floor.
    patches.push_back({4 * hl * hw, [=](Random& r) {
                         return at(r.Uniform(-hl, hl), r.Uniform(-hw, hw), floorY);
                       }});
    // Side rails: inner faces and top strips.
    for (double side : {-1.0, 1.0}) {
      patches.push_back({2 * hl * s.fenceHeight, [=](Random& r) {
                           return at(r.Uniform(-hl, hl), side * hw, r.Uniform(floorY, railY));
                         }});
      patches.push_back({2 * hl * s.wall, [=](Random& r) {
                           return at(r.Uniform(-hl, hl), side * r.Uniform(hw, hw + s.wall), railY);
                         }});
    }
    // End walls; the one at the cab end stands higher.
    for (double end : {-1.0, 1.0}) {
      // Both values are exactly 1 or -1, so comparing doubles with == is sound. By default the
      // floor is at -200, the cab end's top at 1600 and the other's at 1300.
      const double top = railY + (end == headSign && s.cab ? s.headboardExtra : 0);
      patches.push_back({2 * hw * (top - floorY), [=](Random& r) {
                           return at(end * hl, r.Uniform(-hw, hw), r.Uniform(floorY, top));
                         }});
      patches.push_back({2 * hw * s.wall, [=](Random& r) {
                           return at(end * r.Uniform(hl, hl + s.wall), r.Uniform(-hw, hw), top);
                         }});
    }
    if (s.cab) {
      const double a0 = hl + s.wall + 300, a1 = a0 + s.cabLength;
      const double roof = floorY + s.cabHeight;
      patches.push_back({(a1 - a0) * 2 * outerW, [=](Random& r) {
                           return at(headSign * r.Uniform(a0, a1), r.Uniform(-outerW, outerW),
                                     roof);
                         }});
      // The cab's back face, toward the bed, down to the floor level.
      patches.push_back({2 * outerW * (roof - floorY), [=](Random& r) {
                           return at(headSign * a0, r.Uniform(-outerW, outerW),
                                     r.Uniform(floorY, roof));
                         }});
    }
  }
  if (s.marker) {
    const double base = s.markerOnBed ? floorY : s.groundY;
    // The rim must not exceed the outer radius; by default the ring runs from 340 to 400.
    const double ro = s.markerDiameter / 2, ri = ro - s.markerRim;
    const double top = base + s.markerHeight;
    const double mx = s.markerX, mz = s.markerZ;
    // The top ring and the outer wall of a tyre lying flat.
    patches.push_back(
        {M_PI * (ro * ro - ri * ri), [=](Random& r) {
           const double t = r.Uniform(0, 2 * M_PI);
           // Drawing the squared radius evenly gives even density over the ring; drawing the
           // radius itself would crowd points toward the inner edge.
           const double rr = std::sqrt(r.Uniform(ri * ri, ro * ro));
           return Point3D{float(mx + rr * std::cos(t)), float(top), float(mz + rr * std::sin(t))};
         }});
    patches.push_back({2 * M_PI * ro * s.markerHeight, [=](Random& r) {
                         const double t = r.Uniform(0, 2 * M_PI);
                         return Point3D{float(mx + ro * std::cos(t)), float(r.Uniform(base, top)),
                                        float(mz + ro * std::sin(t))};
                       }});
  }

  double total = 0;
  for (const Patch& p : patches) total += p.area;
  Random r(s.seed);
  std::vector<Point3D> out;
  out.reserve(size_t(s.points) + 1024);
  for (const Patch& p : patches) {
    // By default the floor has 28.8e6 of 278.22e6 mm^2, so 20703 of 200000 points. Rounding shifts
    // the total by at most half a point per patch, well within the spare 1024 reserved.
    const long n = std::lround(double(s.points) * p.area / total);
    for (long i = 0; i < n; ++i) {
      Point3D q = p.sample(r);
      // Gauss is called even when the noise is 0, so changing the noise scales the offsets but
      // leaves the underlying surface points as they were.
      q.X += float(r.Gauss() * s.noise);
      q.Y += float(r.Gauss() * s.noise);
      q.Z += float(r.Gauss() * s.noise);
      out.push_back(q);
    }
  }
  // Scan order does not matter to the analysis, but a real scan is not
  // grouped by surface: interleave deterministically.
  Random shuffle(s.seed ^ 0x5eedull);
  // Fisher-Yates from the end; the % i keeps j below i however the product rounds.
  for (size_t i = out.size(); i > 1; --i) {
    const size_t j = size_t(shuffle.Uniform() * double(i)) % i;
    std::swap(out[i - 1], out[j]);
  }
  return out;
}

std::vector<Point3D> MakePlane(int n, float y, uint64_t seed) {
  Random r(seed);
  std::vector<Point3D> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({float(r.Uniform(-3000, 3000)), y, float(r.Uniform(-10000, 10000))});
  }
  return out;
}

// There are only about 2000 different values of t, so a large n brings many duplicate points.
std::vector<Point3D> MakeLine(int n, uint64_t seed) {
  Random r(seed);
  std::vector<Point3D> out;
  for (int i = 0; i < n; ++i) {
    // Whole-mm steps along (1, 2, -1): exactly collinear in float.
    const float t = std::floor(float(r.Uniform(-1000, 1000)));
    out.push_back({t, 2 * t, -t});
  }
  return out;
}

std::vector<Point3D> MakeGarbage(int n, uint64_t seed) {
  Random r(seed);
  std::vector<Point3D> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({float(r.Uniform(-4500, 4500)), float(r.Uniform(-3500, 5500)),
                   float(r.Uniform(-13000, 13000))});
  }
  return out;
}

bool WriteBinaryPcd(const std::string& path, const std::vector<Point3D>& pts) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f,
               "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
               "TYPE F F F\nCOUNT 1 1 1\nWIDTH %zu\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %zu\n"
               "DATA binary\n",
               pts.size(), pts.size());
  std::vector<unsigned char> buf(pts.size() * 12);
  for (size_t i = 0; i < pts.size(); ++i) {
    const float v[3] = {pts[i].X, pts[i].Y, pts[i].Z};
    for (int k = 0; k < 3; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &v[k], 4);
      // Shifting writes the low byte first on any host, as 1.0f (0x3f800000) becomes 00 00 80 3f.
      for (int b = 0; b < 4; ++b) buf[i * 12 + k * 4 + b] = (unsigned char)(bits >> (8 * b));
    }
  }
  const bool ok = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  // fclose comes first so that the file is closed even after a short write; it also flushes, so a
  // late write error shows up here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace testtools
