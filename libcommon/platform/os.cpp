/*
 * Asks the system about the host, user, executable and descriptor limit, tunes the allocator and
 * waits for input. The functions share no state and can be called in any order.
 */
#include "libcommon/platform/os.h"

#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace common {

Result<std::string> HostName() {
  char buf[256] = {0};
  // The last byte of the zeroed buffer is held back, so the name is terminated even if it fills
  // the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Error::FromErrno(errno, "gethostname");
  return std::string(buf);
}

std::string UserDatabaseHome() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    // pw_dir points into `buf`, so the path is copied into the returned string before the buffer
    // goes.
    return res->pw_dir;
  }
  return "";
}

Result<std::string> ExecutableLink() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither terminates nor reports a cut, so a full buffer counts as too long: 4095 bytes
  // is the longest path accepted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return Error::FromErrno(n < 0 ? errno : ENAMETOOLONG, "readlink /proc/self/exe");
  }
  return std::string(buf, static_cast<size_t>(n));
}

size_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

void KeepFreedMemory(size_t bytes) {
  constexpr size_t kLargestHeapBlock = 32u << 20;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, 1u << 30)));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min(bytes, kLargestHeapBlock)));
}

Result<int> WaitReadable(std::initializer_list<int> fds, std::chrono::milliseconds timeout,
                         const char* what) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
  // A negative time-out becomes 0 and returns at once, unlike io.h's Poll, where it waits without
  // end.
  const auto ms = std::clamp<int64_t>(timeout.count(), 0, 1 << 30);
  const int rc = ::poll(p.data(), p.size(), static_cast<int>(ms));
  if (rc >= 0) return rc;
  if (errno == EINTR) return 0;
  return Error::FromErrno(errno, what);
}

}  // namespace common
