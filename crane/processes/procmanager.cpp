#include "crane/processes/procmanager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "libcommon/error.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"

extern char** environ;

namespace crane {

namespace {

// Starts path with one argument in dir: own process group, stdio on
// /dev/null, crane's other descriptors closed, signals at their defaults.
common::Result<pid_t> spawnChild(const std::string& path, const std::string& arg,
                                 const std::string& dir, bool search_path) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
    return common::Error::FromErrno(rc, "start " + path);
  }
  if (int rc = posix_spawnattr_init(&at); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return common::Error::FromErrno(rc, "start " + path);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGWINCH, SIGALRM, SIGUSR1,
                SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setflags(&at,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);

  std::string arg0 = path;
  std::string arg1 = arg;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, path.c_str(), &fa, &at, argv, environ)
                       : posix_spawn(&pid, path.c_str(), &fa, &at, argv, environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return common::Error::FromErrno(rc, "start " + path);
  return pid;
}

std::string formatArgs(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += " ";
    s += args[i];
  }
  return s + "]";
}

bool isFileNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

ProcessManager::ProcessManager(ProcessManagerOptions opts) : opts_(std::move(opts)) {
  baseDir_ = opts_.baseDir.empty() ? common::ExecutableDir() : opts_.baseDir;
  if (baseDir_.empty()) baseDir_ = ".";
  const std::string arg = opts_.hideSub ? "-hide" : "-debug";
  for (const auto& name : opts_.names) {
    auto p = std::make_shared<ManagedProcess>();
    p->Name = name;
    p->ExeName = name;
    p->Args = {arg};
    procs_.push_back(std::move(p));
  }
}

std::shared_ptr<ProcessManager> NewProcessManager(bool hideSub) {
  ProcessManagerOptions opts;
  opts.hideSub = hideSub;
  return std::make_shared<ProcessManager>(std::move(opts));
}

ProcessManager::~ProcessManager() {
  // Never leave a child behind: kill what still runs, then reap.
  for (auto& p : procs_) {
    {
      std::lock_guard lk(p->mu);
      if (p->running) {
        ::kill(-p->pid, SIGKILL);
        ::kill(p->pid, SIGKILL);
      }
    }
    if (p->waiter.joinable()) p->waiter.join();
  }
}

std::pair<std::string, std::string> ProcessManager::findExe(const std::string& exeName) const {
  namespace fs = std::filesystem;
  const std::string candidates[] = {
      common::JoinPath(baseDir_, exeName),
      common::JoinPath(".", exeName),
      common::JoinPath("bin", exeName),
      common::JoinPath(common::JoinPath("..", "bin"), exeName),
  };
  for (const auto& c : candidates) {
    if (!isFileNotDir(c)) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(c), ec);
    std::string path = ec ? c : abs.lexically_normal().string();
    std::string dir = fs::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    return {path, dir};
  }
  return {exeName, "."};
}

void ProcessManager::StartAll() {
  std::lock_guard lk(mu_);
  common::Logf("[ProcMgr] Starting child processes in %s mode...",
               opts_.hideSub ? "BACKGROUND (hidden terminal)" : "DEBUG (visible terminal)");
  for (size_t i = 0; i < procs_.size(); ++i) {
    auto& p = procs_[i];
    {
      std::lock_guard plk(p->mu);
      if (p->started) continue;  // a child is started once only
    }
    auto [path, dir] = findExe(p->ExeName);
    common::Logf("[ProcMgr] Starting %s: %s %s (WorkDir: %s)", p->Name.c_str(), path.c_str(),
                 formatArgs(p->Args).c_str(), dir.c_str());
    bool bare = path == p->ExeName && path.find('/') == std::string::npos;
    auto pid = spawnChild(path, p->Args.empty() ? std::string() : p->Args[0], dir, bare);
    if (!pid.ok()) {
      common::Logf("[ProcMgr] ERROR: Failed to start %s: %s", p->Name.c_str(),
                   pid.error().Message().c_str());
      continue;
    }
    {
      std::lock_guard plk(p->mu);
      p->started = true;
      p->running = true;
      p->pid = *pid;
    }
    common::Logf("[ProcMgr] %s started successfully (PID: %d)", p->Name.c_str(),
                 static_cast<int>(*pid));
    p->waiter = std::thread([this, p] { waitFor(p); });
    std::this_thread::sleep_for(i == 0 ? opts_.firstPause : opts_.pause);
  }
}

void ProcessManager::waitFor(const std::shared_ptr<ManagedProcess>& p) {
  pid_t pid;
  {
    std::lock_guard lk(p->mu);
    pid = p->pid;
  }
  // Wait without reaping, so the pid stays ours until running is false and
  // StopAll can never signal a reused pid.
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(p->mu);
    p->running = false;
  }
  p->exited.notify_all();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  common::Logf("[ProcMgr] %s (PID: %d) exited", p->Name.c_str(), static_cast<int>(pid));
}

void ProcessManager::StopAll() {
  std::lock_guard lk(mu_);
  common::Logf("[ProcMgr] Shutting down child processes...");
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    auto& p = *it;
    pid_t pid;
    {
      std::lock_guard plk(p->mu);
      if (!p->started || !p->running) continue;
      pid = p->pid;
    }
    common::Logf("[ProcMgr] Closing %s (PID: %d)...", p->Name.c_str(), static_cast<int>(pid));
    bool closed;
    {
      std::unique_lock plk(p->mu);
      if (p->running) ::kill(pid, SIGTERM);
      closed = p->exited.wait_for(plk, opts_.stopGrace, [&] { return !p->running; });
    }
    if (closed) {
      common::Logf("[ProcMgr] %s closed cleanly.", p->Name.c_str());
      continue;
    }
    common::Logf("[ProcMgr] Force killing %s (PID: %d)...", p->Name.c_str(), static_cast<int>(pid));
    std::lock_guard plk(p->mu);
    if (p->running) {
      ::kill(-pid, SIGKILL);  // the child's own group: its children go with it
      ::kill(pid, SIGKILL);
    }
  }
  common::Logf("[ProcMgr] All child processes closed.");
}

std::vector<std::string> ProcessManager::GetProcInfo() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& p : procs_) {
    std::lock_guard plk(p->mu);
    std::string status =
        p->running ? "RUNNING (PID: " + std::to_string(p->pid) + ")" : std::string("STOPPED");
    out.push_back(common::Sprintf("%-12s: %s", p->ExeName.c_str(), status.c_str()));
  }
  return out;
}

}  // namespace crane
