#include "crane/app/app_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace crane {

namespace {
sigset_t ExitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The operator's terminal closed: the same orderly shutdown as a terminate.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockExitSignals() {
  sigset_t set = ExitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return "signal " + std::to_string(sig);
}

ExitSignalWatcher::ExitSignalWatcher(std::shared_ptr<common::BoundedQueue<int>> queue) {
  task_ = std::jthread([queue = std::move(queue)](std::stop_token stop) {
    const sigset_t set = ExitSet();
    // Short waits so that the watcher notices its stop request promptly.
    const timespec wait{0, 200 * 1000 * 1000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) (void)queue->TryPush(sig);
    }
  });
}

ExitSignalWatcher::~ExitSignalWatcher() {
  task_.request_stop();
}

}  // namespace crane
