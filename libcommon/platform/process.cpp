/*
 * Starts a child with posix_spawn, keeps the parent's ends of its pipes and collects its exit
 * exactly once. Spawn prepares pipes, stream actions, signal settings, arguments and environment
 * before the call, then wraps the pid in a Process. Wait, Stop and the destructor all collect
 * through tryReap, which stores the result in status_ under mu_. Signal and Kill take the same
 * mutex and refuse once status_ is set, because from then on the system may give the pid to
 * another process.
 */
#include "libcommon/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace common::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends close on exec; the child gets its end through dup2 only, so a
// sibling spawned at the same time never holds our pipes open.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Passes ownership of one end to the caller; the -1 left behind keeps the destructor from
  // closing it.
  int release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". The map holds one
    // value per name, which lets `extra` replace an inherited one rather than add a second entry.
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

int exitCode(int status) {
  // An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(const std::string& path, const SpawnOptions& opts) {
  const std::string context = "start " + path;
  Pipe in, out, err;
  if (opts.in == Stdio::kPipe && ::pipe2(in.fd, O_CLOEXEC) != 0) {
    return Error::FromErrno(errno, context);
  }
  if (opts.out == Stdio::kPipe && ::pipe2(out.fd, O_CLOEXEC) != 0) {
    return Error::FromErrno(errno, context);
  }
  if (opts.err == Stdio::kPipe && ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return Error::FromErrno(errno, context);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Error::FromErrno(rc, context);
  if (int rc = posix_spawnattr_init(&at); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Error::FromErrno(rc, context);
  }
  auto stream = [&](int target, Stdio how, const Pipe& p, int childEnd, int nullMode) {
    switch (how) {
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", nullMode, 0);
        break;
      case Stdio::kPipe:
        posix_spawn_file_actions_adddup2(&fa, p.fd[childEnd], target);
        break;
      case Stdio::kStdout:
        posix_spawn_file_actions_adddup2(&fa, 1, target);
        break;
      case Stdio::kInherit:
        break;
    }
  };
  // kStdout has a meaning for stderr only, so for stdin and stdout it falls back to /dev/null.
  stream(0, opts.in == Stdio::kStdout ? Stdio::kNull : opts.in, in, 0, O_RDONLY);
  stream(1, opts.out == Stdio::kStdout ? Stdio::kNull : opts.out, out, 1, O_WRONLY);
  // File actions run in the order they were added: stdout is in place before stderr may copy
  // descriptor 1, and the close from 3 upwards comes last because the pipe ends are still needed
  // for dup2.
  stream(2, opts.err, err, 1, O_WRONLY);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Our handlers and mask are not the child's business.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGWINCH, SIGALRM, SIGUSR1,
                SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, s);
  }
  // Ignored signals and the blocked mask survive an exec, so both are reset here; otherwise a
  // child of a program that blocks SIGTERM would not react to Terminate.
  posix_spawnattr_setflags(&at, static_cast<short>((opts.ownGroup ? POSIX_SPAWN_SETPGROUP : 0) |
                                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // Group 0 means a new group whose id is the child's own pid, which is what lets Kill address the
  // group as -pid_. It takes effect only with the SETPGROUP flag.
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);

  std::vector<std::string> argvS;
  argvS.push_back(path);
  argvS.insert(argvS.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // The pointers refer into argvS, so it must be complete before this loop and stay unchanged
  // until the spawn; the same holds for envS below.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = environment(opts.env);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = opts.searchPath
               ? posix_spawnp(&pid, path.c_str(), &fa, &at, argv.data(), envp.data())
               : posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  // The posix_spawn functions return the error number instead of setting errno.
  if (rc != 0) return Error::FromErrno(rc, context);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // -1 on an old kernel: Wait polls instead. (glibc's wrapper lacks C linkage.)
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The parent keeps the write end of stdin and the read ends of the others. The child's ends stay
  // in the Pipe objects and close on return, so a reader sees the end of the stream once the
  // child's side has closed.
  if (opts.in == Stdio::kPipe) p->in_ = in.release(1);
  if (opts.out == Stdio::kPipe) p->out_ = out.release(0);
  if (opts.err == Stdio::kPipe) p->err_ = err.release(0);
  return p;
}

Process::~Process() {
  // Collecting the child first leaves no zombie behind; the descriptors are closed afterwards
  // because Wait still polls pidfd_.
  if (!ExitStatus()) {
    Kill();
    Wait(std::chrono::milliseconds(-1));
  }
  for (int fd : {pidfd_, in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

int Process::TakeStdin() {
  std::lock_guard lk(mu_);
  int fd = in_;
  in_ = -1;
  return fd;
}

bool Process::Terminate() {
  return Signal(SIGTERM);
}

bool Process::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (status_ || pid_ <= 0) return false;
  return ::kill(pid_, sig) == 0;
}

bool Process::Kill() {
  std::lock_guard lk(mu_);
  if (status_ || pid_ <= 0) return false;
  ::kill(-pid_, SIGKILL);
  return ::kill(pid_, SIGKILL) == 0;
}

std::optional<int> Process::ExitStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

std::optional<int> Process::tryReap() {
  std::lock_guard lk(mu_);
  if (status_) return status_;
  int st = 0;
  pid_t r;
  // WNOHANG keeps the time under the mutex short: a child still running gives 0, and status_ stays
  // empty.
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    status_ = exitCode(st);
  } else if (r < 0) {
    status_ = 128 + SIGKILL;  // collected elsewhere (ECHILD): it is gone either way
  }
  return status_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    // Checked before the deadline, so a time-out of 0 still collects a child that has already
    // ended.
    if (auto s = tryReap()) return s;
    int left = -1;
    if (!forever) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (ms.count() <= 0) return std::nullopt;
      left = static_cast<int>(ms.count());
    }
    // The mutex is not held during this wait, so another thread can signal the child meanwhile.
    // Without a pidfd the loop looks again every 2 ms, or sooner if less time is left.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 2 ? 2 : left));
    }
  }
}

int Process::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto s = Wait(grace)) return *s;
  Kill();
  // Waiting without end returns only with a status, so the dereference always has a value.
  return *Wait(std::chrono::milliseconds(-1));
}

}  // namespace common::platform
