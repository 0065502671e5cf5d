// PCL's own tools read every file we write, and we read theirs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "libcommon/testing/test_support.h"
#include "vantor/scene/pcd.h"

namespace vantor {
namespace {

using common::testing::ChildProcess;
using common::testing::TempDir;

class PclPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs come from an optional package, so a machine that lacks either one skips the
    // tests instead of failing them.
    if (::access("/usr/bin/pcl_convert_pcd_ascii_binary", X_OK) != 0 ||
        ::access("/usr/bin/pcl_xyz2pcd", X_OK) != 0) {
      GTEST_SKIP() << "pcl-tools not installed";
    }
  }
  // Runs a PCL tool; its stdout when it exits 0.
  std::string Run(const std::string& tool, std::vector<std::string> args) {
    ChildProcess::Options o;
    o.args = std::move(args);
    // The temporary directory is both home and working directory, so the tools resolve the bare
    // file names in args there.
    o.env["HOME"] = dir.path();
    o.cwd = dir.path();
    o.merge_stderr = true;
    ChildProcess p("/usr/bin/" + tool, o);
    EXPECT_TRUE(p.started());
    std::optional<int> rc;
    // Up to 300 rounds of 100 ms, about 30 s. Draining inside the loop keeps a full output pipe
    // from blocking the tool; if time runs out, rc stays empty and the check below fails.
    for (int i = 0; i < 300 && !rc; ++i) {
      p.Drain(std::chrono::milliseconds(50));
      rc = p.Wait(std::chrono::milliseconds(50));
    }
    // Picks up what was written just before the tool ended.
    p.Drain(std::chrono::milliseconds(10));
    EXPECT_EQ(rc, 0) << tool << ": " << p.Output();
    return p.Output();
  }
  std::vector<Point3D> Load(const std::string& name) {
    auto r = LoadPointCloudFile(dir.File(name));
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().Message();
    // A failed load is already reported, so the empty cloud only lets the test go on.
    return r.ok() ? *r : std::vector<Point3D>{};
  }
  static void ExpectClose(const std::vector<Point3D>& got, const std::vector<Point3D>& want,
                          double rel) {
    // Returns on a size mismatch, so the loop cannot index past the end of got.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      for (auto [g, w] :
           {std::pair{got[i].X, want[i].X}, {got[i].Y, want[i].Y}, {got[i].Z, want[i].Z}}) {
        // Relative tolerance with a floor of 0.001: at 4000 and rel 1e-5 it allows 0.04.
        ASSERT_NEAR(g, w, std::max(1e-3, std::fabs(w) * rel)) << "point " << i;
      }
    }
  }
  TempDir dir;
  std::vector<Point3D> cloud = [] {
    std::vector<Point3D> pts;
    for (int i = 0; i < 2000; ++i) {
      pts.push_back(
          {std::sin(i * 0.37f) * 3999.9f, i * 0.731f - 2999.5f, (i % 251) * 99.125f - 12499.0f});
    }
    // Tiny values test the text form too: 1e-7 needs an exponent.
    pts.push_back({0, -0.000123f, 1e-7f});
    return pts;
  }();
};

TEST_F(PclPeerTest, PclReadsOurFilesAndWeReadItsOutput) {
  ASSERT_TRUE(SavePointCloudFile(dir.File("ours_ascii.pcd"), cloud).ok());
  ASSERT_TRUE(SaveBinaryPCD(dir.File("ours_bin.pcd"), cloud).ok());
  const std::string n = std::to_string(cloud.size());
  const auto ourAscii = Load("ours_ascii.pcd");
  for (const char* src : {"ours_ascii.pcd", "ours_bin.pcd"}) {
    const std::string s = src;
    const std::string out1 = Run("pcl_convert_pcd_ascii_binary", {s, "pcl_bin_" + s, "1"});
    EXPECT_NE(out1.find("Loaded a point cloud with " + n + " points"), std::string::npos) << out1;
    // The argument 1 asks for binary and 0 for text, here with 8 digits, hence the tight 1e-7
    // below.
    Run("pcl_convert_pcd_ascii_binary", {s, "pcl_ascii_" + s, "0", "8"});
    // Binary copies are bit-exact; PCL's page padding after the body is not read.
    EXPECT_EQ(Load("pcl_bin_" + s), s == "ours_bin.pcd" ? cloud : ourAscii) << s;
    ExpectClose(Load("pcl_ascii_" + s), s == "ours_bin.pcd" ? cloud : ourAscii, 1e-7);
  }
  ExpectClose(ourAscii, cloud, 1e-5);  // six significant digits
}

TEST_F(PclPeerTest, XyzTextThroughPcl) {
  std::string text;
  ASSERT_TRUE(writeXYZ(
                  [&text](std::string_view c) -> common::Status {
                    text.append(c);
                    return {};
                  },
                  cloud)
                  .ok());
  dir.Write("ours.xyz", text);
  Run("pcl_xyz2pcd", {"ours.xyz", "pcl_compressed.pcd"});
  // pcl_xyz2pcd writes the compressed form, which our loader refuses by name, so PCL itself must
  // convert it first.
  auto compressed = LoadPointCloudFile(dir.File("pcl_compressed.pcd"));
  ASSERT_FALSE(compressed.ok());
  EXPECT_NE(compressed.error().Message().find("binary_compressed"), std::string::npos);
  Run("pcl_convert_pcd_ascii_binary", {"pcl_compressed.pcd", "pcl_bin.pcd", "1"});
  Run("pcl_convert_pcd_ascii_binary", {"pcl_compressed.pcd", "pcl_ascii.pcd", "0"});
  ExpectClose(Load("pcl_bin.pcd"), cloud, 1e-5);
  ExpectClose(Load("pcl_ascii.pcd"), cloud, 1e-4);
  // Our own reading of the text lies 7000 mm higher, as headerless text does.
  auto lifted = Load("ours.xyz");
  ASSERT_EQ(lifted.size(), cloud.size());
  EXPECT_NEAR(lifted[5].Y, cloud[5].Y + 7000, 0.1);
}

}  // namespace
}  // namespace vantor
