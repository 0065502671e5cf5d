// test_support.h: helpers for tests that use real processes, sockets and
// files. Test code only; never linked into a program.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/platform/process.h"

namespace common::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to 0, read it
// back, close). Prefer letting the server bind 0 and report its port.
int FreeTcpPort();

// Holds a port of 127.0.0.1 that a test's server has let go: no other
// test's server can take it and answer in its place, and connections to it
// are refused while this lives.
class HeldPort {
 public:
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // False when the port was taken already.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets one environment variable (nullopt: unsets it) and puts the old
// value back on destruction. Tests only: setenv is not thread-safe, so set
// it before starting the threads that read it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  // Changes nothing now; only puts the current value back.
  explicit ScopedEnv(std::string name);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder that HOME (and, when asked, TMPDIR) names while
// it lives: the programs' data folders land in it and go with it.
class ScopedHome : public TempDir {
 public:
  explicit ScopedHome(bool tmpdir = false);

 private:
  ScopedEnv home_;
  std::optional<ScopedEnv> tmp_;
};

// A built program: $BIN_DIR/<program> when BIN_DIR is set, else the
// program beside the running test executable (all land in <build>/bin).
std::string BinaryPath(const std::string& program);

// A child process with stdin, stdout and stderr piped. Stopped (SIGTERM,
// then SIGKILL after 2 s) and reaped on destruction, so no child is left
// behind on any test path.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // argv[1..]
    std::map<std::string, std::string> env;  // added to (or overriding) the environment
    std::string cwd;                         // empty: inherit
    bool merge_stderr = false;               // stderr into the stdout pipe
    // A group of its own also takes the child's children at a forced stop;
    // off by default, as a child that starts a session (setsid) must lead it.
    bool own_group = false;
  };
  ChildProcess(const std::string& path, Options opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return proc_ != nullptr; }
  int pid() const { return proc_ ? proc_->pid() : -1; }

  // Next whole line of stdout (without '\n'), or nullopt at time-out or EOF.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; returns it. Lines read on the
  // way are kept in Output().
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);
  // Same for stderr.
  std::optional<std::string> WaitForErrLine(const std::string& needle,
                                            std::chrono::milliseconds timeout);
  // Everything read from stdout / stderr so far.
  const std::string& Output() const { return out_all_; }
  const std::string& ErrOutput() const { return err_all_; }
  // Reads what is available on both pipes for up to `timeout`.
  void Drain(std::chrono::milliseconds timeout);

  bool WriteStdin(const std::string& data);
  void CloseStdin();
  void Signal(int sig);
  // Waits for exit; the exit code, 128+signal, or nullopt at time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool fill(int fd, std::string& buf, std::string& all, std::chrono::milliseconds timeout);
  std::unique_ptr<common::platform::Process> proc_;
  int in_ = -1, out_ = -1, err_ = -1;  // owned by proc_
  std::string out_buf_, err_buf_, out_all_, err_all_;
};

}  // namespace common::testing
