/*
 * Finds the program's folders and names from the environment, the user database and the
 * executable's link, and joins and creates paths. The lookups report no errors: they fall back to
 * a default or an empty string, and the data folder and program name build on them. Only the
 * folder creation returns a Status.
 */
#include "libcommon/paths.h"

#include <cstdlib>

#include "libcommon/platform/file.h"
#include "libcommon/platform/os.h"

namespace common {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty counts as unset.
  if (home != nullptr && home[0] != '\0') return home;
  return UserDatabaseHome();
}

std::string DataDir() {
  std::string home = HomeDir();
  if (home.empty()) return ".";
  return JoinPath(home, "crane.data");
}

std::string ExecutablePath() {
  Result<std::string> exe = ExecutableLink();
  return exe.ok() ? *exe : "";
}

std::string ExecutableDir() {
  std::string p = ExecutablePath();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/crane" the slash is at 0 and the cut would be empty, so the root is named outright.
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string ProgramName(const char* argv0) {
  std::string p = ExecutablePath();
  if (p.empty() && argv0 != nullptr) p = argv0;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] != '\0') return t;
  return "/tmp";
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // An absolute second part replaces the first: "/a" and "/b" give "/b".
  if (b.front() == '/') return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

bool FileExists(const std::string& path) {
  return platform::TypeOf(path).ok();
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return OkStatus();
  std::string cur;
  size_t i = 0;
  // Makes each prefix in turn: "/a/b" gives an empty one, which is skipped, then "/a", then
  // "/a/b".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    cur = path.substr(0, slash);
    i = slash + 1;
    if (cur.empty()) continue;
    if (Status st = platform::MakeFolder(cur, "mkdir " + cur); !st.ok()) return st;
  }
  // MakeFolder also accepts a name that already exists as a file, so the type of the full path is
  // checked here.
  Result<platform::FileType> type = platform::TypeOf(path);
  if (!type.ok() || *type != platform::FileType::kDirectory) {
    return Error("mkdir " + path + ": not a directory", ErrorKind::kIo);
  }
  return OkStatus();
}

}  // namespace common
