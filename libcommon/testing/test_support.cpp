/*
 * Gives tests loopback ports, temporary folders, scoped environment changes and a child process
 * driven through its pipes. For the child, fill moves output into two strings per stream: a buffer
 * that the line readers consume and a record that keeps everything. Drain fills both streams
 * without consuming lines, and Wait calls it between checks so that the child can't stall on a
 * full pipe. Most of the helpers undo their effect in a destructor, so a test that leaves early is
 * tidied up too.
 */
#include "libcommon/testing/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libcommon/platform/file.h"
#include "libcommon/platform/io.h"
#include "libcommon/platform/os.h"
#include "libcommon/platform/tcp.h"

namespace common::testing {

namespace platform = common::platform;
using Clock = std::chrono::steady_clock;

// Lets the system pick a port, then closes the probe and returns the number, or -1 on failure.
// Nothing reserves the port afterwards, so use it soon; HeldPort keeps one taken.
int FreeTcpPort() {
  Result<platform::Listener> l = platform::ListenTcp("127.0.0.1", 0, 1);
  if (!l.ok()) return -1;
  (void)platform::Close(l->fd);
  return l->port;
}

HeldPort::HeldPort(int port) {
  Result<int> fd = platform::BindTcp("127.0.0.1", port);
  // Set only on success, and no failure is reported from here.
  if (fd.ok()) fd_ = *fd;
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) (void)platform::Close(fd_);
}

TempDir::TempDir() {
  Result<std::string> dir = platform::MakeTempFolder(
      std::filesystem::temp_directory_path().string() + "/crane-test-");
  // Throwing from the constructor means the destructor never runs for a folder that was not made.
  if (!dir.ok()) throw std::runtime_error("mkdtemp failed");
  path_ = *dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, a file that can't be removed does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = File(name);
  // Lets the name hold subfolders: "a/b.txt" creates "a" first. An existing file is replaced.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// A missing file reads as empty text, so a caller can poll for a log that is not there yet but
// can't tell it from an empty one.
std::string TempDir::Read(const std::string& name) const {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The old value is taken before the change. An unset variable leaves old_ empty, which the
  // destructor keeps apart from one set to empty text.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Changes nothing now: it records the value so a test may set the variable freely and have it put
// back.
ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedHome::ScopedHome(bool tmpdir) : home_("HOME", path()) {
  // Without tmpdir, TMPDIR is neither changed nor put back.
  if (tmpdir) tmp_.emplace("TMPDIR", path());
}

// Looks in BIN_DIR first, with an empty value counting as unset, then in the folder of the running
// program: from "/build/bin/some_test", "plc" becomes "/build/bin/plc". If that path can't be
// read, the bare name is returned.
std::string BinaryPath(const std::string& program) {
  const char* dir = std::getenv("BIN_DIR");
  if (dir != nullptr && dir[0] != '\0') return std::string(dir) + "/" + program;
  Result<std::string> self = ExecutableLink();
  if (!self.ok()) return program;
  return self->substr(0, self->rfind('/')) + "/" + program;
}

ChildProcess::ChildProcess(const std::string& path, Options opts) {
  common::platform::SpawnOptions so;
  so.args = std::move(opts.args);
  so.env = std::move(opts.env);
  so.cwd = std::move(opts.cwd);
  so.ownGroup = opts.own_group;
  so.in = so.out = common::platform::Stdio::kPipe;
  // Merged, both streams share one pipe, so error lines come out of ReadLine and not
  // WaitForErrLine.
  so.err = opts.merge_stderr ? common::platform::Stdio::kStdout : common::platform::Stdio::kPipe;
  auto p = common::platform::Process::Spawn(path, so);
  // A failed spawn leaves proc_ empty and does not throw; Wait then returns nothing and Signal
  // does nothing.
  if (!p.ok()) return;
  proc_ = std::move(*p);
  in_ = proc_->stdinFd();
  out_ = proc_->stdoutFd();
  err_ = proc_->stderrFd();
}

ChildProcess::~ChildProcess() {
  // Asks a child that is still running to end, and kills it if it has not done so within two
  // seconds.
  if (proc_ && !proc_->ExitStatus()) {
    proc_->Terminate();
    // Keep the pipes flowing so a chatty child can still reach its exit.
    if (!Wait(std::chrono::milliseconds(2000))) proc_->Kill();
  }
}

// Polls first so the read doesn't block, then takes one chunk. False covers a time-out, the end of
// the stream and an error alike, so the line readers poll again to tell them apart.
bool ChildProcess::fill(int fd, std::string& buf, std::string& all,
                        std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  platform::PollFd p{.fd = fd};
  const auto ms = std::chrono::milliseconds(std::max<int64_t>(0, timeout.count()));
  const platform::IoResult r = platform::Poll({&p, 1}, ms);
  if (!r.done() || r.count == 0) return false;
  char tmp[65536];
  const platform::IoResult n = platform::Read(fd, tmp, sizeof tmp);
  if (!n.done() || n.count == 0) return false;
  buf.append(tmp, n.count);
  all.append(tmp, n.count);
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock is looked at. From "ab\ncd" this returns "ab" and
    // keeps "cd" until its newline comes; a last piece without a newline is never returned as a
    // line.
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!fill(out_, out_buf_, out_all_, left)) {
      // EOF or time-out: poll once more only if time is left and data may come.
      if (Clock::now() >= deadline) return std::nullopt;
      platform::PollFd p{.fd = out_};
      const platform::IoResult r = platform::Poll({&p, 1}, std::chrono::milliseconds(0));
      // A hang-up with nothing left to read is the end. While data is still readable the loop goes
      // on, so output written just before the exit is not lost.
      if (r.done() && r.count > 0 && (p.hangup || p.error) && !p.readable) return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each round gets only what is left of the one deadline. Lines that don't match are consumed,
    // so a later wait won't see them, though out_all_ still holds them.
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::optional<std::string> ChildProcess::WaitForErrLine(const std::string& needle,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = err_buf_.find('\n');
    // Searches the lines already buffered before checking the time, so a zero timeout still finds
    // one that has arrived.
    while (nl != std::string::npos) {
      std::string line = err_buf_.substr(0, nl);
      err_buf_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
      nl = err_buf_.find('\n');
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!fill(err_, err_buf_, err_all_, left)) {
      platform::PollFd p{.fd = err_};
      if (err_ < 0) return std::nullopt;
      const platform::IoResult r = platform::Poll({&p, 1}, std::chrono::milliseconds(0));
      // An event without readable data means the stream has ended or failed, so waiting longer
      // would bring no line.
      if (r.done() && r.count > 0 && !p.readable) return std::nullopt;
    }
  }
}

// Stops at the first poll that brings nothing, or at the deadline while output keeps coming. What
// it reads stays buffered for ReadLine and WaitForErrLine.
void ChildProcess::Drain(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    platform::PollFd p[2] = {{.fd = out_}, {.fd = err_}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const platform::IoResult r =
        platform::Poll(p, std::chrono::milliseconds(std::max<int64_t>(0, left.count())));
    if (!r.done() || r.count == 0) return;
    bool any = false;
    // No wait is needed, as the poll above has just found data.
    if (p[0].readable) any |= fill(out_, out_buf_, out_all_, std::chrono::milliseconds(0));
    if (p[1].readable) any |= fill(err_, err_buf_, err_all_, std::chrono::milliseconds(0));
    if (!any) return;
  }
}

bool ChildProcess::WriteStdin(const std::string& data) {
  if (in_ < 0) return false;
  return platform::WriteAll(in_, data).done();
}

void ChildProcess::CloseStdin() {
  if (proc_) {
    int fd = proc_->TakeStdin();
    if (fd >= 0) (void)platform::Close(fd);
  }
  // Makes a later WriteStdin return false instead of writing to a closed descriptor.
  in_ = -1;
}

void ChildProcess::Signal(int sig) {
  if (proc_) proc_->Signal(sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!proc_) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so a zero timeout is a single check that doesn't wait. An empty
    // result means the child is still running or never started.
    if (auto s = proc_->Wait(std::chrono::milliseconds(0))) return s;
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes flowing so a chatty child can't block on a full pipe.
    Drain(std::chrono::milliseconds(10));
  }
}

}  // namespace common::testing
