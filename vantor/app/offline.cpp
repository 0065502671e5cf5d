/*
 * Analyses the given point files one after another, each in a new scene, and prints the outcome of
 * each; a file that fails to load or analyse turns the exit status to 1 without stopping the rest.
 */
#include "vantor/app/offline.h"

#include <chrono>

#include "libcommon/gofmt.h"
#include "vantor/analysis/truck_bed.h"
#include "vantor/scene/pcd.h"
#include "vantor/scene/scene.h"

namespace vantor {

int runOfflineAnalysis(const std::vector<std::string>& files, std::FILE* out, std::FILE* err) {
  if (files.empty()) {
    std::fputs("usage: vantor -analyze file1.pcd [file2.txt ...]\n", err);
    return 2;
  }
  bool failed = false;
  for (const std::string& path : files) {
    auto points = LoadPointCloudFile(path);
    if (!points.ok()) {
      std::fprintf(out, "%s: %s\n", path.c_str(), points.error().Message().c_str());
      // Flushed per file, so finished results show at once even when the output is a pipe.
      std::fflush(out);
      failed = true;
      continue;
    }
    Scene scene = NewScene();
    scene.Dots = std::move(points.value());
    scene.DotsChanged();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = AnalyzeTruckBed(scene);
    const auto took =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(out, "\n##### %s  (%d points, %s)\n%s\n", path.c_str(),
                 static_cast<int>(scene.Dots.size()), common::FormatDuration(took).c_str(),
                 scene.ProcessResult.c_str());
    std::fflush(out);
    // The block is printed either way, as ProcessResult also carries the text of a failed
    // analysis.
    if (!ok) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace vantor
