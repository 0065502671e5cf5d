// plc: the 3-axis crane PLC simulator, a Modbus TCP server over a simulated
// process. Runs until interrupted; Ctrl+C takes the default action.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "libcommon/platform/signals.h"
#include "plc/command_line.h"
#include "plc/console.h"
#include "plc/dashboard.h"
#include "plc/modbus_server.h"
#include "plc/shared_state.h"
#include "plc/tick_loop.h"

namespace plc {
namespace {

// Returns only on a bind failure, with the error text.
std::string runSimulator(const std::vector<std::string>& args) {
  const std::string banner(56, '=');
  printOut(banner);
  printOut("     3-Axis Motor Closed-Loop PLC Simulator");
  printOut(banner);

  const Settings settings = parseCommandLine(args);
  const std::string address = "0.0.0.0:" + std::to_string(settings.port);

  auto shared = std::make_shared<SharedState>();
  // Lives until the process ends, like the tasks that read it.
  static std::atomic<int> shown_port{settings.port};

  try {
    std::thread(tickLoop, shared, settings.fast, std::stop_token{}).detach();
    std::thread(dashboardLoop, shared, std::cref(shown_port), settings.fast).detach();
  } catch (const std::system_error& e) {
    printErr(std::string("Failed building the Runtime: ") + e.what());
    flushConsole();
    std::exit(1);
  }

  std::string error;
  std::unique_ptr<Listener> listener = Listener::bind(settings.port, &error);
  if (!listener) {
    printErr("");
    printErr("[FATAL] Failed to bind to " + address + ": " + error);
    printErr(
        "Tip: A port below 1024 (such as 502) needs root or CAP_NET_BIND_SERVICE on Linux, or "
        "another process is using it.");
    printErr("You can specify another port using: plc --port 5020");
    printErr("");
    return "bind " + address + ": " + error;
  }
  // With port 0 the system picks one: show that one, so clients can find it.
  const uint16_t bound = listener->port();
  shown_port.store(bound);
  printOut("[PLC Modbus TCP] Listening on 0.0.0.0:" + std::to_string(bound));
  listener->acceptLoop(shared);
}

}  // namespace
}  // namespace plc

int main(int argc, char** argv) {
  // Replies to a vanished client fail as errors, not as a signal. Ctrl+C
  // keeps its default action: there is nothing to save.
  common::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error = plc::runSimulator(args);
  plc::printErr("Error: " + error);
  plc::flushConsole();
  return 1;
}
