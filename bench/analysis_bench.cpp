// bench_analysis: the whole truck-bed analysis on synthetic truck clouds of
// 0.2, 1, 2 and 4 million points on 1 thread and on N threads (runs
// alternate, so both see the same machine load; medians of several runs),
// the time per phase on N threads, the region growth alone (by layers on 1
// and N threads, next to the plain sequential growth over cell lists), and
// the plane fit's work actually done: plane-point tests made and tile bounds
// worked out (the fit counts whole height bins of a tile without testing
// their points and drops candidates early, so n x iterations would overstate
// it), next to Open3D's segment_plane forced to run every iteration on the
// same points, measured in the same run (when python3-open3d is installed).
// Prints plain numbers and the load average at the start and the end; not a
// test.
//
//   bench_analysis [-sizes 0.2,1,2,4] [-threads N] [-runs 5] [-fitpoints N] [-open3d=false]
#include <algorithm>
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
#include "libcommon/platform/os.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/analysis/analysis.h"
#include "vantor/analysis/region.h"
#include "vantor/analysis/truck_bed.h"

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

// The 1, 5 and 15 minute load averages, as the kernel reports them.
std::string loadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!got) return "unknown";
  std::string s(buf);
  size_t cut = 0;
  for (int fields = 0; cut < s.size() && fields < 3; ++cut) fields += s[cut] == ' ';
  return s.substr(0, cut > 0 ? cut - 1 : 0);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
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

struct Phases {
  double spectrum = 0, ground = 0, deck = 0, rail = 0, head = 0;
};

Phases timePhases(const std::vector<vantor::Point3D>& pts) {
  vantor::Scene s = vantor::NewScene();
  s.Dots = pts;
  Phases ph;
  ph.spectrum = timed([&] { AnalyzeHeightSpectrum(s); });
  ph.ground = timed([&] { fitGroundPlane(s); });
  ph.deck = timed([&] { fitDeckPlane(s); });
  float rail = 0;
  ph.rail = timed([&] { rail = vantor::calculateRailTop(s, s.RectDeck, float(s.Deck)); });
  ph.head = timed(
      [&] { vantor::detectTruckHead(s, s.RectDeck, float(s.Ground), float(s.Deck), rail); });
  return ph;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "0.2,1,2,4";
  int64_t threads = 8, fitPoints = 400000, runs = 5;
  bool useOpen3d = true;
  common::FlagSet fs("bench_analysis");
  fs.String("sizes", &sizes, "cloud sizes in millions of points");
  fs.Int("threads", &threads, "analysis threads of the N-thread runs (0: all)");
  fs.Int("runs", &runs, "runs per measurement (the median is printed)");
  fs.Int("fitpoints", &fitPoints, "points of the plane-fit comparison");
  fs.Bool("open3d", &useOpen3d, "compare with Open3D when it is installed");
  if (!fs.Parse(argc, argv).ok() || runs < 1) {
    std::fprintf(stderr, "%s", fs.Defaults().c_str());
    return 2;
  }
  common::Logger::Get().SetSink([](const std::string&) {});  // timing, not logs
  // The allocator set up as vantor sets it up.
  common::KeepFreedMemory(vantor::kKeptAnalysisMemory);
  vantor::SetAnalysisThreads(int(threads));
  const int nThreads = vantor::AnalysisThreads();
  std::printf("N = %d threads of %u hardware threads; medians of %d runs, 1 and N threads "
              "alternating; load average %s\n\n",
              nThreads, std::thread::hardware_concurrency(), int(runs), loadAverage().c_str());

  // Whole analysis, 1 thread against N threads.
  std::printf("%8s %10s %10s %8s %11s %11s  %s\n", "points", "1 thread", "N threads", "speedup",
              "1T s/Mpt", "NT s/Mpt", "result");
  struct Row {
    double mpts, one, many;
    Phases ph;
  };
  std::vector<Row> rows;
  std::stringstream ss(sizes);
  std::string item;
  while (std::getline(ss, item, ',')) {
    testtools::TruckSpec spec;
    spec.points = int(std::atof(item.c_str()) * 1e6);
    spec.yawDeg = 4;
    spec.centerX = 300;
    spec.centerZ = -800;
    const auto pts = testtools::MakeTruckCloud(spec);
    std::vector<double> one, many;
    std::vector<Phases> phs;
    bool ok = true;
    std::string report1, reportN;
    float length = 0, width = 0;
    for (int r = 0; r < runs; ++r) {
      // By turn, not by thread count: with -threads 1 both turns are one thread.
      for (const bool first : {true, false}) {
        const int t = first ? 1 : nThreads;
        vantor::SetAnalysisThreads(t);
        vantor::Scene whole = vantor::NewScene();
        whole.Dots = pts;
        bool good = false;
        const double sec = timed([&] { good = AnalyzeTruckBed(whole); });
        ok = ok && good;
        (first ? one : many).push_back(sec);
        (first ? report1 : reportN) = whole.ProcessResult;
        length = whole.Truck.Length;
        width = whole.Truck.Width;
      }
      phs.push_back(timePhases(pts));  // on N threads
    }
    Row row{double(pts.size()) / 1e6, median(one), median(many), {}};
    auto med = [&](double Phases::*f) {
      std::vector<double> v;
      for (const Phases& p : phs) v.push_back(p.*f);
      return median(v);
    };
    row.ph = {med(&Phases::spectrum), med(&Phases::ground), med(&Phases::deck),
              med(&Phases::rail), med(&Phases::head)};
    rows.push_back(row);
    std::printf("%8zu %9.3fs %9.3fs %7.2fx %11.3f %11.3f  %s L=%.0f W=%.0f%s\n", pts.size(),
                row.one, row.many, row.one / row.many, row.one / row.mpts, row.many / row.mpts,
                ok ? "ok" : "FAILED", length, width,
                report1 == reportN ? "" : "  REPORTS DIFFER between 1 and N threads");
  }
  if (!rows.empty()) {
    double lo = 1e30, hi = 0;
    for (const Row& r : rows) {
      lo = std::min(lo, r.many / r.mpts);
      hi = std::max(hi, r.many / r.mpts);
    }
    std::printf("N threads, time per million points: max/min over the sizes = %.2fx\n", hi / lo);
    std::printf("\nphases on N threads (medians, s):\n%8s %9s %9s %9s %9s %9s\n", "points",
                "spectrum", "ground", "deck", "railtop", "head");
    for (const Row& r : rows) {
      std::printf("%8.0f %9.3f %9.3f %9.3f %9.3f %9.3f\n", r.mpts * 1e6, r.ph.spectrum,
                  r.ph.ground, r.ph.deck, r.ph.rail, r.ph.head);
    }
  }

  // Region growth alone: the ground's refit set of a 2 M-point truck.
  {
    testtools::TruckSpec spec;
    spec.points = 2000000;
    spec.yawDeg = 4;
    vantor::Scene s = vantor::NewScene();
    s.Dots = testtools::MakeTruckCloud(spec);
    AnalyzeHeightSpectrum(s);
    fitGroundPlane(s);
    std::vector<vantor::Point3D> refit;
    for (const auto& p : s.Dots) {
      if (vantor::PlaneDistance(s.PlaneGround, p) < 10.0f) refit.push_back(p);
    }
    const int seed = vantor::centroidNearest(refit);
    std::vector<double> gSeq, g1, gN;
    size_t kept = 0;
    bool same = true;
    for (int r = 0; r < runs; ++r) {
      std::vector<int> order;
      std::vector<vantor::Point3D> a, b;
      gSeq.push_back(timed([&] {
        vantor::CellGrid grid(refit, 200);
        grid.Grow(seed, order);
      }));
      g1.push_back(timed([&] { a = vantor::regionGrowQuiet(refit, seed, 200, 1).region; }));
      gN.push_back(
          timed([&] { b = vantor::regionGrowQuiet(refit, seed, 200, nThreads).region; }));
      kept = a.size();
      same = same && a == b && order.size() == a.size();
      for (size_t i = 0; same && i < order.size(); ++i) same = refit[order[i]] == a[i];
    }
    std::printf("\nregion growth, %zu points, %zu kept:\n"
                "  sequential over cell lists: %.3fs\n"
                "  by layers,  1 thread : %.3fs\n"
                "  by layers, %2d threads: %.3fs, %.2fx the 1-thread layers%s\n",
                refit.size(), kept, median(gSeq), median(g1), nThreads, median(gN),
                median(g1) / median(gN), same ? "" : "  REGIONS DIFFER");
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
  std::string pcd, script;
  bool haveOpen3d = false;
  if (useOpen3d) {
    pcd = common::JoinPath(common::TempDir(), "bench_analysis_band.pcd");
    script = std::string(SOURCE_DIR) + "/tests/tools/reference_geometry.py";
    haveOpen3d = testtools::WriteBinaryPcd(pcd, band);
  }
  std::vector<double> sec1, secN, secO3d;
  int64_t tests = 0, tiles = 0, testsN = 0, tilesN = 0;
  int inliers = -1;
  for (int r = 0; r < runs; ++r) {
    for (int t : {1, nThreads}) {
      vantor::SetAnalysisThreads(t);
      vantor::RansacStats st;
      const double sec = timed([&] { vantor::fitPlaneRansacStats(band, iters, 10, &st); });
      (t == 1 ? sec1 : secN).push_back(sec);
      // Each thread count's own work: N threads may drop candidates a bit later.
      (t == 1 ? tests : testsN) = st.pointTests;
      (t == 1 ? tiles : tilesN) = st.tileBounds;
      inliers = st.bestInliers;
    }
    if (haveOpen3d) {
      const double o = open3dSeconds(script, pcd, iters);
      if (o > 0) {
        secO3d.push_back(o);
      } else {
        haveOpen3d = false;
      }
    }
  }
  if (!pcd.empty()) std::remove(pcd.c_str());
  const double s1 = median(sec1), sN = median(secN);
  std::printf("\nplane fit: %d points, %d iterations, inliers %d; work actually done, 1 thread: "
              "%.3g plane-point tests (%.2f%% of n x iterations) and %.3g tile bounds\n",
              n, iters, inliers, double(tests), 100.0 * double(tests) / (double(n) * iters),
              double(tiles));
  std::printf("  ours,  1 thread : %.4fs\n", s1);
  std::printf("  ours, %2d threads: %.4fs, %.2fx the 1-thread speed (%.3g tests, %.3g tile "
              "bounds)\n",
              nThreads, sN, s1 / sN, double(testsN), double(tilesN));
  if (!secO3d.empty()) {
    const double o = median(secO3d);
    std::printf("  Open3D segment_plane, 1 thread, every iteration: %.4fs, %.3g tests/s\n", o,
                double(n) * iters / o);
    std::printf("  1 thread, ours/Open3D: %.1fx the wall-clock speed (same points, iterations and threshold)\n",
                o / s1);
  } else if (useOpen3d) {
    std::printf("  Open3D: not available (python3-open3d), ours alone\n");
  }
  std::printf("\nload average at the end: %s\n", loadAverage().c_str());
  return 0;
}
