// offline.h: the offline mode of the scene program: analyse point files,
// print one report block per file and give the exit status. Opens no network
// connection and writes no file; runs on the calling task with scenes of
// its own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vantor {

// 0 when every file loaded and its truck-bed analysis succeeded, 1 when any
// failed, 2 (with the usage line on `err`) when there are no files.
int runOfflineAnalysis(const std::vector<std::string>& files, std::FILE* out = stdout,
                       std::FILE* err = stderr);

}  // namespace vantor
