// The viewer's snapshots over a 2 M point truck scan after its analysis: the
// points payload (classification and packing; the document lock is held for
// the classification only), the status and scene JSON. Prints milliseconds
// per call, best of five. Goal: the payload well under the 200 ms status
// period, so viewers never wait on it.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "libcommon/logger.h"
#include "tests/tools/truck_cloud.h"
#include "vantor/document/doc.h"
#include "vantor/document/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double BestMs(F f) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main() {
  common::Logger::Get().SetSink([](const std::string&) {});
  testtools::TruckSpec spec;
  spec.points = 2000000;
  vantor::Scene scene = vantor::NewScene();
  vantor::Doc doc(scene, "/dev/null/scans", false);
  doc.LoadPoints(testtools::MakeTruckCloud(spec), "bench");
  size_t bytes = 0;
  const double payload = BestMs([&] { bytes = doc.PointsBinary().size(); });
  const double status = BestMs([&] { (void)vantor::StatusToJson(doc.StatusSnapshot()).dump(); });
  const double sceneJson =
      BestMs([&] { (void)vantor::SceneDataToJson(doc.SceneSnapshot()).dump(); });
  std::printf("points payload: %.1f ms (%zu bytes)\n", payload, bytes);
  std::printf("status json:    %.3f ms\n", status);
  std::printf("scene json:     %.3f ms\n", sceneJson);
  return 0;
}
