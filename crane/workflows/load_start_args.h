// load_start_args.h: the words after a load start command, shared by the
// console's "load" command and the hub's remote load command. Pure, any thread.
#pragma once

#include <string>
#include <vector>

#include "libcommon/error.h"

namespace crane {

struct LoadStartArgs {
  int startStep = 0;  // 0: resume at the first step not completed
  bool stepMode = false;
};

// The words after a load sub-command: "step" / "auto" choose the mode, a
// decimal integer >= 1 the start step; the last of each wins. Any other word
// fails with "invalid argument %q: ...", quoting it as it came. No side effects.
common::Result<LoadStartArgs> parseLoadStartArgs(const std::vector<std::string>& args,
                                                 bool defaultStepMode);

}  // namespace crane
