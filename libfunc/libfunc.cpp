#include "libfunc/libfunc.h"

#include <unistd.h>

#include <cerrno>

#include "libcommon/error.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"

namespace func {

std::string AppNameFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string GetAppName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    int err = n < 0 ? errno : ENAMETOOLONG;
    common::Logger::Get().Line(common::Error::FromErrno(err, "readlink /proc/self/exe").Message());
    return "error";
  }
  return AppNameFromPath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string GetHomeDir() {
  return common::HomeDir();
}

}  // namespace func
