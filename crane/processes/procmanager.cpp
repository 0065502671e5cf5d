/*
 * Starts the configured child programs one by one, watches each for its exit and stops them in
 * reverse order. StartAll locates and spawns a program, then gives it a waiter thread that blocks
 * in waitFor until the child exits and clears its running flag; StopAll and GetProcInfo go by that
 * flag. mu_ serialises StartAll, StopAll and GetProcInfo, and each process has its own lock for
 * its state, taken after mu_. The waiter takes only the process's lock, so StopAll can hold mu_
 * while it waits for an exit. The destructor kills what still runs and joins the waiters.
 */
#include "crane/processes/procmanager.h"

#include <filesystem>

#include "libcommon/error.h"
#include "libcommon/gofmt.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/platform/file.h"

namespace crane {

namespace {

// Starts path with one argument in dir: own process group, stdio on
// /dev/null, crane's other descriptors closed, signals at their defaults.
common::Result<std::unique_ptr<common::platform::Process>> spawnChild(const std::string& path,
                                                                       const std::string& arg,
                                                                       const std::string& dir,
                                                                       bool search_path) {
  common::platform::SpawnOptions o;
  o.args = {arg};
  o.cwd = dir;
  o.searchPath = search_path;
  o.out = common::platform::Stdio::kNull;
  // Standard error follows standard output, so it ends up on the null device too.
  o.err = common::platform::Stdio::kStdout;
  return common::platform::Process::Spawn(path, o);
}

// Log form of the arguments: -a and -b give "[-a b]" style text with single spaces and no quoting.
std::string formatArgs(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += " ";
    s += args[i];
  }
  return s + "]";
}

bool isFileNotDir(const std::string& path) {
  const auto type = common::platform::TypeOf(path);
  // A path that cannot be queried counts as not found. Whether the file can be executed is not
  // checked here, so that shows only at the spawn.
  return type.ok() && *type != common::platform::FileType::kDirectory;
}

}  // namespace

ProcessManager::ProcessManager(ProcessManagerOptions opts) : opts_(std::move(opts)) {
  baseDir_ = opts_.baseDir.empty() ? common::ExecutableDir() : opts_.baseDir;
  if (baseDir_.empty()) baseDir_ = ".";
  const std::string arg = opts_.hideSub ? "-hide" : "-debug";
  for (const auto& name : opts_.names) {
    // Shared, because the waiter thread keeps its own reference to the entry.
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
      if (p->running) p->child->Kill();
    }
    // Joined after p->mu is released: the waiter needs that lock to clear running, so joining
    // under it would deadlock. An entry that never started has no thread to join.
    if (p->waiter.joinable()) p->waiter.join();
  }
}

std::pair<std::string, std::string> ProcessManager::findExe(const std::string& exeName) const {
  namespace fs = std::filesystem;
  // Tried in this order and the first hit wins. The last three are relative to crane's current
  // directory, not to baseDir_.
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
    // Made absolute because the child gets another working directory, against which a relative
    // path could point elsewhere. From /a/b, ../bin/x becomes /a/bin/x. If that fails, the
    // candidate is used as it is.
    std::string path = ec ? c : abs.lexically_normal().string();
    std::string dir = fs::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    return {path, dir};
  }
  // The unchanged name tells StartAll that nothing was found.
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
      // The flag is not cleared when the child exits, so a second StartAll does not restart it. A
      // failed spawn leaves it unset and is tried again.
      if (p->started) continue;  // a child is started once only
    }
    auto [path, dir] = findExe(p->ExeName);
    common::Logf("[ProcMgr] Starting %s: %s %s (WorkDir: %s)", p->Name.c_str(), path.c_str(),
                 formatArgs(p->Args).c_str(), dir.c_str());
    // True only when findExe found nothing and the name has no slash; the spawn then searches for
    // the program by name.
    bool bare = path == p->ExeName && path.find('/') == std::string::npos;
    auto pid = spawnChild(path, p->Args.empty() ? std::string() : p->Args[0], dir, bare);
    if (!pid.ok()) {
      common::Logf("[ProcMgr] ERROR: Failed to start %s: %s", p->Name.c_str(),
                   pid.error().Message().c_str());
      // One program that fails to start does not hold up the rest, and no pause follows it.
      continue;
    }
    const int started = (*pid)->pid();
    {
      std::lock_guard plk(p->mu);
      p->started = true;
      p->running = true;
      p->pid = started;
      // The state is complete before the waiter starts, since waitFor reads pid and child at once.
      p->child = std::move(*pid);
    }
    common::Logf("[ProcMgr] %s started successfully (PID: %d)", p->Name.c_str(),
                 static_cast<int>(started));
    // The copy of p keeps the entry alive for the thread, and the join in the destructor keeps
    // this valid.
    p->waiter = std::thread([this, p] { waitFor(p); });
    std::this_thread::sleep_for(i == 0 ? opts_.firstPause : opts_.pause);
  }
}

void ProcessManager::waitFor(const std::shared_ptr<ManagedProcess>& p) {
  int pid;
  common::platform::Process* child;
  {
    std::lock_guard lk(p->mu);
    pid = p->pid;
    // The pointer is taken out so that Wait can block without p->mu; holding it would keep StopAll
    // from signalling the child. The entry keeps the child object after the exit, so the pointer
    // stays good.
    child = p->child.get();
  }
  // The child signals only while its exit is uncollected, so StopAll can
  // never signal a reused pid.
  child->Wait(std::chrono::milliseconds(-1));
  {
    std::lock_guard lk(p->mu);
    // Set under the lock before the notify, so StopAll cannot miss the change between its check
    // and its wait.
    p->running = false;
  }
  p->exited.notify_all();
  common::Logf("[ProcMgr] %s (PID: %d) exited", p->Name.c_str(), static_cast<int>(pid));
}

void ProcessManager::StopAll() {
  std::lock_guard lk(mu_);
  common::Logf("[ProcMgr] Shutting down child processes...");
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    auto& p = *it;
    int pid;
    {
      std::lock_guard plk(p->mu);
      if (!p->started || !p->running) continue;
      pid = p->pid;
    }
    common::Logf("[ProcMgr] Closing %s (PID: %d)...", p->Name.c_str(), static_cast<int>(pid));
    bool closed;
    {
      std::unique_lock plk(p->mu);
      // Checked again because the child may have exited while the lock was released for the log
      // line.
      if (p->running) p->child->Terminate();
      // The wait releases p->mu, which lets the waiter clear running. The result is false if the
      // child still runs when stopGrace is over.
      closed = p->exited.wait_for(plk, opts_.stopGrace, [&] { return !p->running; });
    }
    if (closed) {
      common::Logf("[ProcMgr] %s closed cleanly.", p->Name.c_str());
      continue;
    }
    common::Logf("[ProcMgr] Force killing %s (PID: %d)...", p->Name.c_str(), static_cast<int>(pid));
    std::lock_guard plk(p->mu);
    // The child may have exited between the time-out and this lock, so running decides once more.
    if (p->running) p->child->Kill();  // the child's own group: its children go with it
  }
  common::Logf("[ProcMgr] All child processes closed.");
}

std::vector<std::string> ProcessManager::GetProcInfo() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& p : procs_) {
    std::lock_guard plk(p->mu);
    // STOPPED stands both for a child that has exited and for one that was never started.
    std::string status =
        p->running ? "RUNNING (PID: " + std::to_string(p->pid) + ")" : std::string("STOPPED");
    // Names are padded to 12 characters to line up the column; longer ones are not cut.
    out.push_back(common::Sprintf("%-12s: %s", p->ExeName.c_str(), status.c_str()));
  }
  return out;
}

}  // namespace crane
