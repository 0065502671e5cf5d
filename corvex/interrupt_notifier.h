// interrupt_notifier.h: Ctrl+C (SIGINT) as something poll() can wait for.
// The handler only writes a byte into a pipe; the main task reads it.
// One instance per process, created on the main task before any other
// thread starts; it stays installed until the process ends, so a second
// Ctrl+C during shutdown is taken and does nothing.
#pragma once

#include "libcommon/error.h"

namespace corvex {

class InterruptNotifier {
 public:
  // Installs the handler. Also makes the process ignore SIGPIPE.
  static common::Status Install();
  // The read end to poll for an interrupt.
  static int fd();
  // Takes the pending notices without waiting; true when there was one.
  static bool Take();
  // Files a notice as Ctrl+C would (for tests).
  static void Notify();
};

}  // namespace corvex
