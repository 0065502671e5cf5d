#include "corvex/stop_file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/paths.h"

namespace corvex {

common::Result<std::unique_ptr<StopFileWatcher>> StopFileWatcher::Create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return common::Error::FromErrno(errno, "create folder watcher");
  return std::unique_ptr<StopFileWatcher>(new StopFileWatcher(fd));
}

StopFileWatcher::~StopFileWatcher() {
  if (fd_ >= 0) close(fd_);
}

common::Status StopFileWatcher::Watch(const std::string& folder) {
  if (inotify_add_watch(fd_, folder.c_str(), IN_DELETE) < 0) {
    return common::Error::FromErrno(errno, "watch " + folder);
  }
  folder_ = folder;
  return common::OkStatus();
}

bool StopFileWatcher::TakeRemovalOf(const std::string& path) {
  bool hit = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      if ((ev.mask & IN_DELETE) && ev.len > 0 &&
          common::JoinPath(folder_, std::string(name, strnlen(name, ev.len))) == path) {
        hit = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
  return hit;
}

}  // namespace corvex
