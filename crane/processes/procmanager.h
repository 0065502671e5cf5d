// procmanager.h: ProcessManager starts crane's companion programs (corvex,
// pellor, vantor) and stops them again at shutdown.
//
// Each child is spawned from its executable (found beside crane's own, in the
// working directory, in bin/ or ../bin/), in a process group of its own, with
// stdin/stdout/stderr on /dev/null and exactly one argument, "-hide" or
// "-debug". Stopping asks politely (SIGTERM to the pid), and after the grace
// period kills the child's group and the child (SIGKILL). A child that ends is
// never restarted. Children are addressed by pid only, and only while their
// exit has not been seen, so a reused pid is never signalled.
//
// StartAll, StopAll and GetProcInfo exclude each other; any thread may call
// them. The destructor kills children still running and reaps them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/platform/process.h"

namespace crane {

struct ManagedProcess {
  std::string Name;     // "corvex", "pellor", "vantor"
  std::string ExeName;  // the executable's file name
  std::vector<std::string> Args;

  std::mutex mu;  // guards the fields below
  std::condition_variable exited;
  bool started = false;
  bool running = false;
  int pid = 0;
  std::unique_ptr<common::platform::Process> child;  // set once, before the waiter starts
  std::thread waiter;
};

struct ProcessManagerOptions {
  bool hideSub = true;
  std::string baseDir;  // empty: the folder of crane's executable
  std::vector<std::string> names{"corvex", "pellor", "vantor"};
  // Pause after starting the first child, and after each of the others.
  std::chrono::milliseconds firstPause{300};
  std::chrono::milliseconds pause{150};
  // How long a polite stop may take before the child is killed.
  std::chrono::milliseconds stopGrace{1000};
};

class ProcessManager {
 public:
  explicit ProcessManager(ProcessManagerOptions opts);
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Starts every child in order; a child that cannot start is logged and skipped.
  void StartAll();
  // Stops the running children in reverse order; returns when all are closed or killed.
  void StopAll();
  // "%-12s: %s" per child in start order: "RUNNING (PID: %d)" or "STOPPED".
  std::vector<std::string> GetProcInfo();

  // (executable path, working directory); the bare name and "." when not found.
  std::pair<std::string, std::string> findExe(const std::string& exeName) const;

 private:
  void waitFor(const std::shared_ptr<ManagedProcess>& p);

  std::mutex mu_;  // held for the whole of StartAll, StopAll and GetProcInfo
  ProcessManagerOptions opts_;
  std::string baseDir_;
  std::vector<std::shared_ptr<ManagedProcess>> procs_;
};

std::shared_ptr<ProcessManager> NewProcessManager(bool hideSub);

}  // namespace crane
