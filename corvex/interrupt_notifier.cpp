/*
 * Turns SIGINT into bytes in a process-wide pipe: the handler writes one, a poll on fd() sees it,
 * and Take empties the pipe, so several interrupts may count as one. Install has to create the
 * pipe first.
 */
#include "corvex/interrupt_notifier.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace corvex {
namespace {

int pipe_fds[2] = {-1, -1};

void OnInterrupt(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  char b = 1;
  ssize_t ignored = write(pipe_fds[1], &b, 1);  // full pipe: a notice is pending anyway
  (void)ignored;
  errno = saved;
}

}  // namespace

common::Status InterruptNotifier::Install() {
  signal(SIGPIPE, SIG_IGN);
  if (pipe_fds[0] >= 0) return common::OkStatus();
  // Non-blocking at both ends: the handler can't hang on a full pipe, and Take's loop ends once
  // the pipe is empty.
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return common::Error::FromErrno(errno, "interrupt notice pipe");
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, nullptr) != 0) {
    return common::Error::FromErrno(errno, "install interrupt handler");
  }
  return common::OkStatus();
}

int InterruptNotifier::fd() {
  return pipe_fds[0];
}

bool InterruptNotifier::Take() {
  bool any = false;
  char buf[64];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

void InterruptNotifier::Notify() {
  OnInterrupt(SIGINT);
}

}  // namespace corvex
