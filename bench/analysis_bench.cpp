// bench_analysis: the truck-bed analysis on synthetic clouds of 0.2, 1, 2
// and 4 million points (time per phase), and the plane fit's throughput in
// point-iterations per second per thread, next to Open3D's segment_plane
// forced to run every iteration on the same points (when python3-open3d is
// installed). Prints plain numbers; not a test.
//
//   bench_analysis [-sizes 0.2,1,2,4] [-threads N] [-fitpoints N] [-open3d=false]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/flags.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/analysis.h"
#include "vantor/truck_bed.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <typename F>
double timed(F&& f) {
  const auto t = Clock::now();
  f();
  return since(t);
}

// Seconds Open3D takes for `iters` iterations on one thread, or < 0.
double open3dSeconds(const std::string& script, const std::string& pcd, int iters) {
  const std::string cmd = "OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " plane " + pcd +
                          " 10 " + std::to_string(iters) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return -1;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("seconds")) return -1;
  return j["seconds"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "0.2,1,2,4";
  int64_t threads = 0, fitPoints = 400000;
  bool useOpen3d = true;
  common::FlagSet fs("bench_analysis");
  fs.String("sizes", &sizes, "cloud sizes in millions of points");
  fs.Int("threads", &threads, "analysis threads (0: all)");
  fs.Int("fitpoints", &fitPoints, "points of the plane-fit comparison");
  fs.Bool("open3d", &useOpen3d, "compare with Open3D when it is installed");
  if (!fs.Parse(argc, argv).ok()) {
    std::fprintf(stderr, "%s", fs.Defaults().c_str());
    return 2;
  }
  common::Logger::Get().SetSink([](const std::string&) {});  // timing, not logs
  vantor::SetAnalysisThreads(int(threads));
  std::printf("threads: %d of %u hardware threads\n\n", vantor::AnalysisThreads(),
              std::thread::hardware_concurrency());

  std::printf("%8s %9s %9s %9s %9s %9s %9s %9s  %s\n", "points", "spectrum", "ground", "deck",
              "railtop", "head", "phases", "analyze", "result");
  std::stringstream ss(sizes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    testtools::TruckSpec spec;
    spec.points = int(std::atof(item.c_str()) * 1e6);
    spec.yawDeg = 4;
    spec.centerX = 300;
    spec.centerZ = -800;
    const auto pts = testtools::MakeTruckCloud(spec);
    vantor::Scene s = vantor::NewScene();
    s.Dots = pts;
    double tSpec = timed([&] { s.AnalyzeHeightSpectrum(); });
    double tGround = timed([&] { s.fitGroundPlane(); });
    double tDeck = timed([&] { s.fitDeckPlane(); });
    float rail = 0;
    double tRail = timed([&] { rail = vantor::calculateRailTop(s, s.RectDeck, float(s.Deck)); });
    double tHead = timed(
        [&] { vantor::detectTruckHead(s, s.RectDeck, float(s.Ground), float(s.Deck), rail); });
    vantor::Scene whole = vantor::NewScene();
    whole.Dots = pts;
    bool ok = false;
    double tAll = timed([&] { ok = whole.AnalyzeTruckBed(); });
    std::printf("%8zu %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs %8.3fs  %s L=%.0f W=%.0f\n",
                pts.size(), tSpec, tGround, tDeck, tRail, tHead,
                tSpec + tGround + tDeck + tRail + tHead, tAll, ok ? "ok" : "FAILED",
                whole.Truck.Length, whole.Truck.Width);
  }

  // Plane fit: the ground band of a truck cloud.
  testtools::TruckSpec spec;
  spec.points = int(fitPoints * 1.25);
  std::vector<vantor::Point3D> band;
  for (const auto& p : testtools::MakeTruckCloud(spec)) {
    if (vantor::IsPointInBox(p) && std::abs(p.Y - spec.groundY) < 300) band.push_back(p);
  }
  const int n = int(band.size());
  const int iters = 2000;
  const double nominal = double(n) * iters;
  std::printf("\nplane fit: %d points x %d iterations = %.3g point-iterations\n", n, iters,
              nominal);
  for (int t : {1, vantor::AnalysisThreads()}) {
    vantor::SetAnalysisThreads(t);
    vantor::RansacStats st;
    const double sec = timed([&] { vantor::fitPlaneRansacStats(band, iters, 10, &st); });
    std::printf(
        "  ours, %2d thread(s): %.3fs, %.3g point-iterations/s per thread (%.3g tests "
        "made, %.3g/s per thread), inliers %d\n",
        st.threads, sec, nominal / sec / st.threads, double(st.pointTests),
        double(st.pointTests) / sec / st.threads, st.bestInliers);
    if (t == 1 && useOpen3d) {
      const std::string dir = common::TempDir();
      const std::string pcd = common::JoinPath(dir, "bench_analysis_band.pcd");
      const std::string script = std::string(SOURCE_DIR) + "/tests/tools/reference_geometry.py";
      if (testtools::WriteBinaryPcd(pcd, band)) {
        const double o = open3dSeconds(script, pcd, iters);
        std::remove(pcd.c_str());
        if (o > 0) {
          std::printf(
              "  Open3D segment_plane, 1 thread, every iteration: %.3fs, %.3g "
              "point-iterations/s per thread; ours/Open3D per thread = %.1fx\n",
              o, nominal / o, o / sec);
        } else {
          std::printf("  Open3D: not available (python3-open3d), ours alone\n");
        }
      }
    }
  }
  return 0;
}
