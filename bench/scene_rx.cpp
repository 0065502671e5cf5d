// RxScanData throughput while a scan builds a 4.5 M point cloud: 2000 slices
// of 2250 samples, a crane position every 4 frames (one 10 mm slice per
// position), first with decoded frames and then with whole hub lines
// (Base64 + zlib + placement). Prints points per second and the multiple of
// a lidar's real rate of 50 frames/s x 4500 samples.
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/base64.h"
#include "vantor/document/protocol.h"
#include "vantor/scene/scene.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSlices = 2000;
constexpr int kSamples = 2250;
constexpr int kFramesPerPos = 4;
constexpr double kLidarRate = 50.0 * 4500.0;  // points per second

std::string Frame(int n) {
  std::string f;
  const int64_t send = 1000 + 20LL * n;
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(send >> (8 * i)));
  for (int i = 3; i >= 0; --i)
    f.push_back(static_cast<char>(static_cast<uint32_t>(n + 1) >> (8 * i)));
  const int16_t angle = 9000;
  f.push_back(static_cast<char>(static_cast<uint16_t>(angle) >> 8));
  f.push_back(static_cast<char>(angle & 0xFF));
  f += std::string(2, '\0');
  for (int i = 0; i < kSamples; ++i) {
    const uint16_t r = static_cast<uint16_t>(3000 + 500 * std::sin(i * 0.01 + n * 0.1));
    f.push_back(static_cast<char>(r >> 8));
    f.push_back(static_cast<char>(r & 0xFF));
  }
  return f;
}

std::string Line(const std::string& frame) {
  uLongf n = compressBound(frame.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(frame.data()),
           frame.size());
  z.resize(n);
  return "00000464 " + common::Base64Encode(z);
}

struct Run {
  double seconds = 0;
  double firstTenth = 0, lastTenth = 0;  // seconds for the first and last 200 slices
  size_t cloud = 0;
};

template <typename Place>
Run Scan(Place place) {
  vantor::Scene s = vantor::NewScene();
  Run r;
  const auto start = Clock::now();
  auto sliceStart = start;
  int frame = 0;
  for (int slice = 0; slice < kSlices; ++slice) {
    if (slice == kSlices / 10)
      r.firstTenth = std::chrono::duration<double>(Clock::now() - start).count();
    if (slice == kSlices - kSlices / 10) sliceStart = Clock::now();
    s.SetRealtimeTarget(0, 0, -10000.0f + slice * 10.0f);
    for (int k = 0; k < kFramesPerPos; ++k) place(s, frame++);
  }
  const auto end = Clock::now();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.lastTenth = std::chrono::duration<double>(end - sliceStart).count();
  r.cloud = s.Dots.size();
  return r;
}

void Report(const char* what, const Run& r) {
  const double placed = static_cast<double>(kSlices) * kFramesPerPos * kSamples;
  const double pps = placed / r.seconds;
  std::printf(
      "%-28s %7.3f s  cloud=%zu  %.1f M points/s  = %.0fx real rate (goal >= 100x)"
      "  first/last 10%% of slices: %.3f s / %.3f s\n",
      what, r.seconds, r.cloud, pps / 1e6, pps / kLidarRate, r.firstTenth, r.lastTenth);
}

}  // namespace

int main() {
  std::vector<std::string> frames, lines;
  for (int i = 0; i < 64; ++i) {
    frames.push_back(Frame(i));
    lines.push_back(Line(frames.back()));
  }
  Report("RxScanData (frames)",
         Scan([&](vantor::Scene& s, int n) { s.RxScanData(frames[n % 64]); }));
  Report("DecodeLine + RxScanData", Scan([&](vantor::Scene& s, int n) {
           const auto d = vantor::DecodeLine(lines[n % 64]);
           s.RxScanData(d.payload);
         }));
  return 0;
}
