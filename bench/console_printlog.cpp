// The console's log path: how many log lines per second reach the screen,
// full screen on a pty (one write per wrapped chunk) and in line mode. The
// logger writes every line of every task through this path.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "crane/console/console.h"

namespace {

// Drains the pty master so the console never blocks on a full terminal.
struct Pty {
  Pty() {
    struct winsize ws = {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    openpty(&master, &slave, nullptr, nullptr, &ws);
    drain = std::thread([this] {
      char buf[65536];
      while (!stop) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~Pty() {
    stop = true;
    drain.join();
    close(master);
    close(slave);
  }
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
};

void BM_FullScreenLogLine(benchmark::State& state) {
  Pty pty;
  crane::ConsoleUI ui("crane> ", pty.slave, pty.slave);
  ui.Setup();
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) ui.PrintLog(line);
  state.SetItemsProcessed(state.iterations());
  ui.Close();
}
BENCHMARK(BM_FullScreenLogLine)->Arg(60)->Arg(300);

void BM_LineModeLogLine(benchmark::State& state) {
  int devnull = open("/dev/null", O_RDWR);
  crane::ConsoleUI ui("crane> ", devnull, devnull);
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) ui.PrintLog(line);
  state.SetItemsProcessed(state.iterations());
  ui.Close();
  close(devnull);
}
BENCHMARK(BM_LineModeLogLine)->Arg(60)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
