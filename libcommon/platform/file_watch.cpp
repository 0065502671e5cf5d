/*
 * Turns inotify deletion events into plain file names: one call makes the descriptor, a second
 * adds folders to it, and the last drains it until a read finds nothing more.
 */
#include "libcommon/platform/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::platform {

Result<int> CreateRemovalWatcher(const std::string& what) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, what);
  return fd;
}

Status WatchRemovals(int watcherFd, const std::string& folder, const std::string& what) {
  if (::inotify_add_watch(watcherFd, folder.c_str(), IN_DELETE) < 0) {
    return Error::FromErrno(errno, what);
  }
  return OkStatus();
}

std::vector<std::string> TakeRemovedNames(int watcherFd) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(watcherFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      if ((ev.mask & IN_DELETE) && ev.len > 0) names.emplace_back(name, strnlen(name, ev.len));
      // A record is a header plus `len` bytes of null-padded name, so with a 16-byte header and a
      // `len` of 16 the next record starts 32 bytes on.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
  return names;
}

}  // namespace common::platform
