// console_commands_load.h: the console's "plan" and "load" commands, and the
// load start argument parser that the hub's remote load command shares.
//
// The handlers run on the console input task and print through the
// ConsoleReader; they keep no state of their own.
#pragma once

#include <string>
#include <vector>

#include "libcommon/error.h"

namespace crane {

class ConsoleReader;

struct LoadStartArgs {
  int startStep = 0;  // 0: resume at the first step not completed
  bool stepMode = false;
};

// The words after a load sub-command: "step" / "auto" choose the mode, a
// decimal integer >= 1 the start step; the last of each wins. Any other word
// fails with "invalid argument %q: ...", quoting it as it came. No side effects.
common::Result<LoadStartArgs> parseLoadStartArgs(const std::vector<std::string>& args,
                                                 bool defaultStepMode);

// `args` are the typed words, the command word included.
void handlePlanCommand(ConsoleReader& r, const std::vector<std::string>& args);
void handleLoadCommand(ConsoleReader& r, const std::vector<std::string>& args);
void printPlanUsage(ConsoleReader& r);
void printLoadUsage(ConsoleReader& r);

}  // namespace crane
