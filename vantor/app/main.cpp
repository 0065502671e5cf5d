// vantor: the 3D scene program. With -analyze it analyses point files and
// exits; otherwise it runs live: hub link, scene document and web viewer.
#include <cstdio>
#include <string>
#include <vector>

#include "libcommon/error.h"
#include "libcommon/logger.h"
#include "libcommon/platform/os.h"
#include "libcommon/platform/signals.h"
#include "vantor/analysis/analysis.h"
#include "vantor/app/config.h"
#include "vantor/app/live.h"
#include "vantor/app/offline.h"

int main(int argc, char** argv) {
  common::KeepFreedMemory(vantor::kKeptAnalysisMemory);
  common::IgnoreBrokenPipe();
  common::Logger::Get().SetClock(common::LogClock::kMicroseconds);
  const vantor::Config cfg = vantor::LoadConfig();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  common::Result<vantor::CommandLine> cl = vantor::ParseCommandLine(cfg, args);
  if (!cl.ok()) {
    std::fprintf(stderr, "%s\n%s", cl.error().Message().c_str(), vantor::UsageText(cfg).c_str());
    return 2;
  }
  if (cl->help) {
    std::fputs(vantor::UsageText(cfg).c_str(), stderr);
    return 0;
  }
  if (cl->analyze) return vantor::runOfflineAnalysis(cl->files);
  return vantor::RunLive(*cl);
}
