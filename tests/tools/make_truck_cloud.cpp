// make_truck_cloud: writes a synthetic truck scan as a binary PCD file.
// Test tool: makes the bundled sample scan and the benchmark clouds.
#include <cstdio>
#include <string>

#include "libcommon/flags.h"
#include "tests/tools/truck_cloud.h"

// Loads the spec's defaults into local variables, lets the command line overwrite them, then
// narrows them back into the spec, so a flag left out keeps its default. The cloud is built and
// written only once the flags have been accepted. The exit code is 2 for a bad command line, 1
// when the file cannot be written and 0 on success.
int main(int argc, char** argv) {
  testtools::TruckSpec s;
  common::FlagSet fs("make_truck_cloud");
  std::string out;
  int64_t points = s.points, seed = 1;
  double yaw = s.yawDeg, length = s.length, width = s.width, cx = s.centerX, cz = s.centerZ;
  double groundY = s.groundY, floorH = s.floorHeight, fenceH = s.fenceHeight, noise = s.noise;
  double mx = 0, mz = 0, md = s.markerDiameter;
  bool cabMinusZ = false, noCab = false, noTruck = false, marker = false, markerOnBed = false;
  fs.String("out", &out, "output PCD file");
  fs.Int("points", &points, "number of points");
  fs.Int("seed", &seed, "random seed");
  fs.Double("yaw", &yaw, "bed yaw in degrees, from +Z toward +X");
  fs.Double("length", &length, "inner bed length in mm");
  fs.Double("width", &width, "inner bed width in mm");
  fs.Double("cx", &cx, "bed centre X in mm");
  fs.Double("cz", &cz, "bed centre Z in mm");
  fs.Double("ground", &groundY, "ground level (scene Y) in mm");
  fs.Double("floor", &floorH, "bed floor height above ground in mm");
  fs.Double("fence", &fenceH, "rail top height above the floor in mm");
  fs.Double("noise", &noise, "noise standard deviation in mm");
  fs.Bool("cab-minus-z", &cabMinusZ, "put the cab at the -Z end");
  fs.Bool("no-cab", &noCab, "no cab");
  fs.Bool("no-truck", &noTruck, "ground only");
  fs.Bool("marker", &marker, "add a round marker");
  fs.Bool("marker-on-bed", &markerOnBed, "put the marker on the bed instead of the ground");
  fs.Double("mx", &mx, "marker centre X in mm");
  fs.Double("mz", &mz, "marker centre Z in mm");
  fs.Double("md", &md, "marker outer diameter in mm");
  common::Status st = fs.Parse(argc, argv);
  // Zero points is accepted and gives a file with a header and no data. A negative count is
  // refused here because MakeTruckCloud converts it to size_t when reserving memory.
  if (!st.ok() || out.empty() || points < 0) {
    std::fprintf(stderr, "%s\nUsage: make_truck_cloud -out FILE [flags]\n%s",
                 st.ok() ? "missing -out" : st.error().Message().c_str(), fs.Defaults().c_str());
    return 2;
  }
  s.points = int(points);
  s.seed = uint64_t(seed);
  s.yawDeg = float(yaw);
  s.length = float(length);
  s.width = float(width);
  s.centerX = float(cx);
  s.centerZ = float(cz);
  s.groundY = float(groundY);
  s.floorHeight = float(floorH);
  s.fenceHeight = float(fenceH);
  s.noise = float(noise);
  s.cabAtPlusZ = !cabMinusZ;
  s.cab = !noCab;
  // With the truck off the cab goes too, whatever s.cab says, and no ground is hidden:
  // MakeTruckCloud looks at s.cab only for a truck.
  s.truck = !noTruck;
  s.marker = marker;
  s.markerOnBed = markerOnBed;
  s.markerX = float(mx);
  s.markerZ = float(mz);
  s.markerDiameter = float(md);
  const auto pts = testtools::MakeTruckCloud(s);
  if (!testtools::WriteBinaryPcd(out, pts)) {
    std::fprintf(stderr, "make_truck_cloud: cannot write %s\n", out.c_str());
    return 1;
  }
  // The count printed can differ slightly from -points, since each surface's share is rounded to
  // whole points on its own.
  std::printf("%s: %zu points\n", out.c_str(), pts.size());
  return 0;
}
