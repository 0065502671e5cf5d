/*
 * Turns removal events of one folder into a yes or no for one path; Create opens the descriptor,
 * then Watch must succeed before TakeRemovalOf can match.
 */
#include "corvex/stop_file_watcher.h"

#include "libcommon/paths.h"
#include "libcommon/platform/file_watch.h"
#include "libcommon/platform/io.h"

namespace corvex {

namespace platform = common::platform;

common::Result<std::unique_ptr<StopFileWatcher>> StopFileWatcher::Create() {
  auto fd = platform::CreateRemovalWatcher("create folder watcher");
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<StopFileWatcher>(new StopFileWatcher(*fd));
}

StopFileWatcher::~StopFileWatcher() {
  if (fd_ >= 0) platform::Close(fd_);
}

common::Status StopFileWatcher::Watch(const std::string& folder) {
  // folder_ changes after success alone, so a failed Watch leaves the prefix used for matching as
  // it was.
  if (auto st = platform::WatchRemovals(fd_, folder, "watch " + folder); !st.ok()) return st;
  folder_ = folder;
  return common::OkStatus();
}

bool StopFileWatcher::TakeRemovalOf(const std::string& path) {
  bool hit = false;
  // Every pending event is taken, so none is left to wake the next poll.
  for (const std::string& name : platform::TakeRemovedNames(fd_)) {
    if (common::JoinPath(folder_, name) == path) hit = true;
  }
  return hit;
}

}  // namespace corvex
