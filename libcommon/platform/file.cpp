/*
 * Wraps single POSIX file calls so that a failure comes back as an error value built from errno
 * and a text, either the caller's own wording or the path. Nothing is kept between calls, and an
 * opened descriptor is the caller's to close.
 */
#include "libcommon/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace common::platform {

Result<int> OpenForReading(const std::string& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, what);
  return fd;
}

Result<int> CreateForWriting(const std::string& path, unsigned mode, const std::string& what) {
  // O_TRUNC empties a file left by an earlier run; `mode` counts only when the file is new.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno(errno, what);
  return fd;
}

Status SyncFile(int fd, const std::string& what) {
  if (::fsync(fd) != 0) return Error::FromErrno(errno, what);
  return OkStatus();
}

Status RenameFile(const std::string& from, const std::string& to, const std::string& what) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, what);
  return OkStatus();
}

Status RemoveFile(const std::string& path, const std::string& what) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, what);
  return OkStatus();
}

Result<FileType> TypeOf(const std::string& path, Links links) {
  struct stat st;
  // With lstat a symbolic link is judged itself and comes out as kOther; stat judges its target
  // and fails if that is missing.
  const int rc = links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Error::FromErrno(errno, path);
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  return S_ISREG(st.st_mode) ? FileType::kRegular : FileType::kOther;
}

Status CheckWritableFolder(const std::string& path) {
  // Creating an entry in a folder takes both write and search permission.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return Error::FromErrno(errno, path);
  return OkStatus();
}

Status MakeFolder(const std::string& path, const std::string& what) {
  // An existing name counts as success, so a folder that another process makes at the same moment
  // is no failure.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno(errno, what);
  return OkStatus();
}

Result<std::string> MakeTempFolder(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(prefix.begin(), prefix.end());
  for (char c : std::string("XXXXXX")) buf.push_back(c);
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp " + prefix);
  return std::string(buf.data());
}

}  // namespace common::platform
