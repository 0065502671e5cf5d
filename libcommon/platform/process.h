// process.h: starting and stopping a child program. The one place that
// spawns: crane's companion programs and the test kit's fixtures use it.
//
// A child is started from its executable with posix_spawn, in a process
// group of its own, each standard stream on /dev/null, a pipe or inherited,
// signals at their defaults and no descriptor of ours but the three streams.
// It is addressed by its pid only while its exit has not been collected, so a
// reused pid is never signalled; nothing is ever killed by name.
//
// Any thread may call any method; Wait may block on one thread while another
// signals. The destructor kills a child still running and collects it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/error.h"

namespace common::platform {

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the parent keeps
  kInherit,  // the parent's own stream
  kStdout,   // stderr only: the same file as stdout
};

struct SpawnOptions {
  std::vector<std::string> args;           // argv[1..]
  std::map<std::string, std::string> env;  // added to (or overriding) our environment
  std::string cwd;                         // empty: ours
  bool searchPath = false;                 // a bare name is looked up in $PATH
  bool ownGroup = true;                    // in a process group of its own
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
};

class Process {
 public:
  // Starts `path`; the error carries the path and errno's text.
  static Result<std::unique_ptr<Process>> Spawn(const std::string& path, const SpawnOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for, else -1. Owned by the
  // Process; TakeStdin hands the write end over (the caller closes it).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  int TakeStdin();

  // Sends sig to the child; false once its exit was collected.
  bool Signal(int sig);
  // The polite stop request (SIGTERM); false once its exit was collected.
  bool Terminate();
  // SIGKILL to the child's group (its own children go with it) and to the child.
  bool Kill();
  // Waits up to `timeout` (negative: without end) for the child to end and
  // collects it: the exit code, 128+signal, or nullopt at time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The exit status once collected.
  std::optional<int> ExitStatus();
  // SIGTERM, then SIGKILL if it has not ended within `grace`; collects it.
  int Stop(std::chrono::milliseconds grace);

 private:
  Process() = default;
  std::optional<int> tryReap();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child ended; -1 where the kernel has none
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mu_;  // held while reaping, so a signal never meets a reused pid
  std::optional<int> status_;
};

}  // namespace common::platform
