// stop_file_watcher.h: notice of files deleted in one folder.
// The relay stops when its stop file there is deleted by anyone.
// One owner thread; fd() is for poll().
#pragma once

#include <memory>
#include <string>

#include "libcommon/error.h"

namespace corvex {

class StopFileWatcher {
 public:
  static common::Result<std::unique_ptr<StopFileWatcher>> Create();
  ~StopFileWatcher();
  StopFileWatcher(const StopFileWatcher&) = delete;
  StopFileWatcher& operator=(const StopFileWatcher&) = delete;

  // Watches `folder` for deletions.
  common::Status Watch(const std::string& folder);
  int fd() const { return fd_; }
  // Reads the pending events without waiting; true when one of them was
  // the deletion of exactly `path` (folder joined with the file name).
  bool TakeRemovalOf(const std::string& path);

 private:
  explicit StopFileWatcher(int fd) : fd_(fd) {}
  int fd_;
  std::string folder_;
};

}  // namespace corvex
