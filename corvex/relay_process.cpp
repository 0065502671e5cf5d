#include "corvex/relay_process.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "corvex/build_stamp.h"
#include "corvex/conf.h"
#include "libcommon/flags.h"
#include "libcommon/logger.h"
#include "libcommon/paths.h"
#include "libcommon/platform/os.h"
#include "libcommon/platform/signals.h"
#include "libfunc/console_windows.h"
#include "libfunc/libfunc.h"

namespace corvex {
namespace {

using common::Logf;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeptBufferMemory = 32u << 20;

void Log(const std::string& text) {
  common::Logger::Get().Line(text);
}

void PrintUsage(const char* argv0, const common::FlagSet& fs) {
  // -listen is parsed as a signed number so that a negative value can be
  // refused, but it is an unsigned switch and is listed as one.
  std::string defaults = fs.Defaults();
  const std::string as_int = "  -listen int\n";
  if (auto at = defaults.find(as_int); at != std::string::npos) {
    defaults.replace(at, as_int.size(), "  -listen uint\n");
  }
  fprintf(stderr, "Usage of %s:\n%s", argv0, defaults.c_str());
}

// The lines the batched writer still holds go out first.
[[noreturn]] void EndOnTermination() {
  common::Logger::Get().Flush();
  common::EndBySignal(common::ExitSignal::kTerminate);
}

// The orderly shutdown after Ctrl+C or the stop file, ending with the
// pause before the program ends. A termination request ends even this at
// once; a second Ctrl+C changes nothing.
void ShutDownInOrder(RelayServer& server, common::SignalQueue& signals) {
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done.load()) {
      auto sig = signals.Pop(std::chrono::hours(1));
      if (sig == common::ExitSignal::kTerminate) EndOnTermination();
    }
  });
  Logf("Shutting down....");
  ShutDownRelay(server);
  Logf("Bye");
  common::Logger::Get().Flush();  // the last lines are out before the pause
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done.store(true);
  signals.TryPush(common::ExitSignal::kInterrupt);  // wakes the watch
  watch.join();
}

}  // namespace

StopReason RunMainLoop(RelayServer& server, StopFileWatcher& watcher, common::SignalQueue& signals,
                       const std::string& stop_path, std::chrono::milliseconds period) {
  auto next_tick = Clock::now() + period;
  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      server.RequestTable();  // a request still pending is enough
      next_tick += period;
      if (next_tick <= now) next_tick = now + period;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count() + 1;
    common::Result<int> rc = common::WaitReadable({signals.fd(), watcher.fd()},
                                                  std::chrono::milliseconds(wait), "wait for stop");
    if (!rc.ok()) {
      Log(rc.error().Message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (auto sig = signals.TryPop()) {
      return *sig == common::ExitSignal::kTerminate ? StopReason::kTerminate
                                                    : StopReason::kInterrupt;
    }
    if (watcher.TakeRemovalOf(stop_path)) return StopReason::kStopFile;
  }
}

void ShutDownRelay(RelayServer& server) {
  server.BeginShutdown();
  int64_t n = server.TaskCount();
  while (n >= 1) {
    int64_t left = server.WaitTasks(std::chrono::seconds(1));
    server.RequestTable();
    Logf("waiting....%lld", static_cast<long long>(n));
    n = left;
  }
}

int RunCorvex(int argc, char** argv) {
  // Every read takes a fresh buffer, freed by the last writer that sent it:
  // a stream turns over its buffers many times a second. Kept rather than
  // handed back, they cost no page faults when they come round again.
  common::KeepFreedMemory(kKeptBufferMemory);
  common::Logger::Get().SetClock(common::LogClock::kSeconds);
  // Ctrl+C becomes a value the main loop polls for. Before any other task
  // starts; it stays blocked to the end, so a second Ctrl+C during the
  // shutdown is taken by nobody and changes nothing.
  auto signals = common::SignalQueue::Create(2);
  if (!signals) {
    Log(signals.error().Message());
    return 1;
  }
  // A termination request (how a parent stops it) still ends the program at
  // once, as it always did, but only once the log lines waiting in the
  // batched writer are out.
  if (auto st = (*signals)->Watch({common::ExitSignal::kInterrupt, common::ExitSignal::kTerminate});
      !st) {
    Log(st.error().Message());
    return 1;
  }
  // A relayed chunk logs a line; writing each one out on its own would cost
  // the sender's reader a system call per chunk. Started once Ctrl+C is
  // blocked, so the writer thread never takes it.
  common::Logger::Get().StartBatchedWriter();

  const std::string program = func::GetAppName();
  ConfigurationStruct conf = LoadConf(program, ".");

  bool hide = false, daemon = false, background = false, debug = false;
  int64_t listen = conf.Port;
  common::FlagSet fs(program);
  fs.Bool("hide", &hide, "run in background without terminal window");
  fs.Bool("daemon", &daemon, "run in background as daemon");
  fs.Bool("b", &background, "run in background");
  fs.Bool("debug", &debug, "debug mode: show terminal window");
  fs.Int("listen", &listen, "listen Port");
  const char* argv0 = argc > 0 ? argv[0] : "corvex";
  if (auto st = fs.Parse(argc, argv); !st) {
    if (common::FlagSet::IsHelp(st.error())) {
      PrintUsage(argv0, fs);
      return 0;
    }
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    PrintUsage(argv0, fs);
    return 2;
  }
  if (listen < 0) {
    fprintf(stderr, "invalid value \"%lld\" for flag -listen: parse error\n",
            static_cast<long long>(listen));
    PrintUsage(argv0, fs);
    return 2;
  }
  if (hide || daemon || background) conf.Hide = true;
  if (debug) {
    conf.Debug = true;
    conf.Hide = false;
  }
  conf.Port = static_cast<uint16_t>(static_cast<uint64_t>(listen) & 0xFFFF);

  if (conf.Hide) {
    func::HideConsole();
  } else {
    func::ShowConsole();
  }
  Logf("version_name=%s", kVersionName);
  Logf("version_code=%d", kVersionCode);
  Logf("build_time=%s", kBuildTime);

  auto watcher = StopFileWatcher::Create();
  if (!watcher) {
    Log(watcher.error().Message());
    return 1;
  }
  const std::string temp = common::TempDir();
  if (auto st = (*watcher)->Watch(temp); !st) {
    Log(st.error().Message());
    return 1;
  }
  const std::string stop_path = common::JoinPath(temp, kStopFileName);
  Log(stop_path);
  ShowConf(conf);
  Logf("listen on port %u", conf.Port);

  RelayServer server;
  if (auto st = server.Start(conf.Port); !st) {
    Log(st.error().Message());
    return 1;
  }

  if (RunMainLoop(server, **watcher, **signals, stop_path, kTablePeriod) ==
      StopReason::kTerminate) {
    EndOnTermination();
  }

  ShutDownInOrder(server, **signals);
  if (conf.Debug) func::ConsoleClose();
  return 0;
}

}  // namespace corvex
