// file_watch.h: notice of files removed from folders (inotify).
//
// A watcher is a plain non-blocking descriptor the caller owns (closed with
// io.h's Close) and waits on with io.h's Poll. A failure is an Error worded
// as Error::FromErrno does, "<what>: <reason>", with the caller's `what`.
// One thread reads a watcher at a time.
#pragma once

#include <string>
#include <vector>

#include "libcommon/error.h"

namespace common::platform {

// A new watcher, watching nothing yet.
Result<int> CreateRemovalWatcher(const std::string& what);
// Adds `folder` to what `watcherFd` watches: files deleted from it.
Status WatchRemovals(int watcherFd, const std::string& folder, const std::string& what);
// Reads the events pending on `watcherFd` without waiting: the names (no
// folder) of the files deleted since the last call, from any watched folder.
std::vector<std::string> TakeRemovedNames(int watcherFd);

}  // namespace common::platform
