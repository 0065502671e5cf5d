// console_reader.h: ConsoleReader, the operator command interpreter object.
//
// It holds references only: main builds it once, starts it early and fills
// the members one by one while commands may already run, so every member is
// a guarded reference (a command sees no object or the finished one) and
// every command tests the member it uses. println/printf are the console
// output of every command handler and of the workflows; any task may call
// them. Start, Stop and handleCommand live in console_interpreter.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "crane/console/console.h"
#include "crane/workflows/console_print.h"
#include "crane/plc_link/modbus_client.h"
#include "crane/machine/statemachine.h"
#include "libcommon/platform/signals.h"

namespace crane {

class HubManager;
class ScanWorkflow;
class GrabManager;
class LoadWorkflow;
class ProcessManager;

// A reference any task may read while main sets or clears it. A plain
// mutex, not std::atomic<std::shared_ptr>: the standard library guards that
// with a lock bit in the pointer and lets go of it unordered after a load, so
// the thread checker sees no order between a load and a later store (it
// reported the console being cleared while a grab task printed through it).
template <typename T>
class SharedRef {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  // The old object is let go outside the lock: its end may print through
  // this reader.
  void store(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    std::swap(p_, p);
  }
  void operator=(std::shared_ptr<T> p) { store(std::move(p)); }
  operator std::shared_ptr<T>() const { return load(); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// The exit-request queue (sigExit): the system's notifications and quit.
using ExitQueue = common::SignalQueue;

class ConsoleReader {
 public:
  ConsoleReader() = default;
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  SharedRef<StateMachine> sm;
  SharedRef<ModbusClient> mb;
  SharedRef<HubManager> hub;
  SharedRef<ProcessManager> pm;  // absent without child programs
  SharedRef<ConsoleUI> ui;
  SharedRef<ScanWorkflow> scanWf;
  SharedRef<GrabManager> grabMgr;
  SharedRef<LoadWorkflow> loadWf;
  // stopChan: set once by Stop.
  std::atomic<bool> stopChan{false};
  // The main task's exit-request queue (2 slots).
  std::shared_ptr<ExitQueue> sigExit;
  // The console input task (console_interpreter.cpp starts it).
  std::jthread inputTask;

  // Console output: one log line per LF, trailing line ends dropped. Without
  // a console, println writes the text and a line end to stdout and printf
  // the formatted text unchanged.
  void println(const std::string& text);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // printf of an already formatted text (no format characters interpreted).
  void print(const std::string& text);
  // print as the workflows' console output.
  PrintFn Printer();

  // console_interpreter.cpp: Setup, logger into the console, input task.
  void Start();
  // console_interpreter.cpp: once; closes the console, logger back to stderr.
  void Stop();
  // console_interpreter.cpp: one typed line.
  void handleCommand(const std::string& line);
};

}  // namespace crane
