// file.h: files and folders by path: open, sync, rename and remove files,
// what a path names, folders made one level at a time, temporary folders.
//
// Thin wrappers of one system call each. A failure is an Error worded as
// Error::FromErrno does, "<what>: <reason>", with the caller's `what`, and
// of kind kNotFound when the path does not exist. Reads and writes of an
// open file go through io.h. Any thread may call any function.
#pragma once

#include <string>

#include "libcommon/error.h"

namespace common::platform {

// Opens an existing file for reading; the descriptor is the caller's to close.
Result<int> OpenForReading(const std::string& path, const std::string& what);
// Creates (or empties) a file for writing with `mode`, less the umask.
Result<int> CreateForWriting(const std::string& path, unsigned mode, const std::string& what);
// Flushes what was written to `fd` to the disk.
Status SyncFile(int fd, const std::string& what);
// Renames `from` over `to` in one step (both in the same file system).
Status RenameFile(const std::string& from, const std::string& to, const std::string& what);
// Removes a file or a symbolic link (never a folder).
Status RemoveFile(const std::string& path, const std::string& what);

enum class FileType { kDirectory, kRegular, kOther };
enum class Links { kFollow, kNoFollow };
// What `path` names (with kNoFollow, a symbolic link is kOther whatever it
// points at); the error's `what` is the path.
Result<FileType> TypeOf(const std::string& path, Links links = Links::kFollow);
// Whether this process may create and remove entries in folder `path`.
Status CheckWritableFolder(const std::string& path);
// Makes one folder with mode 0755, less the umask; one that exists already
// (of any type) is no failure.
Status MakeFolder(const std::string& path, const std::string& what);
// A new folder, mode 0700, named `prefix` plus six random characters.
Result<std::string> MakeTempFolder(const std::string& prefix);

}  // namespace common::platform
