// PCD writing and reading of 1 M points, ASCII and binary, next to PCL's
// pcl_convert_pcd_ascii_binary on the same files. Our ascii->binary is a read
// of the ASCII file plus a binary write; binary->ascii the other way round.
// Goal: at most half of PCL's time for each direction.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "libcommon/testing/test_support.h"
#include "vantor/scene/pcd.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double Time(F f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double Pcl(const common::testing::TempDir& dir, const std::string& in, const std::string& out,
           const char* mode) {
  return Time([&] {
    common::testing::ChildProcess::Options o;
    o.args = {dir.File(in), dir.File(out), mode};
    o.env["HOME"] = dir.path();
    common::testing::ChildProcess p("/usr/bin/pcl_convert_pcd_ascii_binary", o);
    for (int i = 0; i < 1200; ++i) {
      p.Drain(std::chrono::milliseconds(5));
      if (p.Wait(std::chrono::milliseconds(5))) break;
    }
  });
}

}  // namespace

int main() {
  common::testing::TempDir dir;
  std::vector<vantor::Point3D> cloud;
  for (int i = 0; i < 1000000; ++i) {
    cloud.push_back({std::sin(i * 0.001f) * 3999.123f, (i % 7919) * 0.97f - 2999.5f,
                     (i / 450) * 10.0f - 12000.0f});
  }
  const std::string a = dir.File("cloud_ascii.pcd"), b = dir.File("cloud_bin.pcd");
  const double wa = Time([&] { (void)vantor::SavePointCloudFile(a, cloud); });
  const double wb = Time([&] { (void)vantor::SaveBinaryPCD(b, cloud); });
  size_t na = 0, nb = 0;
  const double ra = Time([&] { na = vantor::LoadPointCloudFile(a)->size(); });
  const double rb = Time([&] { nb = vantor::LoadPointCloudFile(b)->size(); });
  std::printf(
      "ours: write ascii %.3f s, write binary %.3f s, read ascii %.3f s (%zu), read binary %.3f s "
      "(%zu)\n",
      wa, wb, ra, na, rb, nb);
  if (::access("/usr/bin/pcl_convert_pcd_ascii_binary", X_OK) != 0) {
    std::printf("pcl-tools not installed: no comparison\n");
    return 0;
  }
  const double pa = Pcl(dir, "cloud_ascii.pcd", "pcl_bin.pcd", "1");
  const double pb = Pcl(dir, "cloud_bin.pcd", "pcl_ascii.pcd", "0");
  const double oa = ra + wb, ob = rb + wa;
  std::printf("ascii->binary: ours %.3f s, PCL %.3f s (%.0f%% of PCL, goal <= 50%%)\n", oa, pa,
              100 * oa / pa);
  std::printf("binary->ascii: ours %.3f s, PCL %.3f s (%.0f%% of PCL, goal <= 50%%)\n", ob, pb,
              100 * ob / pb);
  return 0;
}
