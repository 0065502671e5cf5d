// paths.h: where things live on disk.
#pragma once

#include <string>

#include "libcommon/error.h"

namespace common {

// $HOME, else the password database; empty when neither knows.
std::string HomeDir();
// <home>/crane.data, or "." when the home folder is unknown.
std::string DataDir();
// The running executable's full path and folder (/proc/self/exe).
std::string ExecutablePath();
std::string ExecutableDir();
// Program name without folder, from /proc/self/exe (argv[0] as fallback).
std::string ProgramName(const char* argv0 = nullptr);
// $TMPDIR, else /tmp.
std::string TempDir();
std::string JoinPath(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);
// mkdir -p with mode 0755.
Status MakeDirs(const std::string& path);

}  // namespace common
