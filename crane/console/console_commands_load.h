// console_commands_load.h: the console's "plan" and "load" commands.
//
// The handlers run on the console input task and print through the
// ConsoleReader; they keep no state of their own.
#pragma once

#include <string>
#include <vector>

namespace crane {

class ConsoleReader;

// `args` are the typed words, the command word included.
void handlePlanCommand(ConsoleReader& r, const std::vector<std::string>& args);
void handleLoadCommand(ConsoleReader& r, const std::vector<std::string>& args);
void printPlanUsage(ConsoleReader& r);
void printLoadUsage(ConsoleReader& r);

}  // namespace crane
