/*
 * Derives the program's name from the path of its executable and passes on the home directory
 * lookup.
 */
#include "libfunc/libfunc.h"

#include "libcommon/error.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/platform/os.h"

namespace func {

std::string AppNameFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching after the slash was cut off keeps dots in folder names out of it: "/x/a.b.c" gives
  // "a.b", while ".profile" gives an empty name.
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string GetAppName() {
  common::Result<std::string> exe = common::ExecutableLink();
  if (!exe.ok()) {
    common::Logger::Get().Line(exe.error().Message());
    return "error";
  }
  return AppNameFromPath(*exe);
}

std::string GetHomeDir() {
  return common::HomeDir();
}

}  // namespace func
