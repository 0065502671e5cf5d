// The load start arguments, shared by the console and the hub's remote load command.
#include "crane/workflows/load_start_args.h"

#include <climits>

#include "crane/machine/command_words.h"
#include "libcommon/gofmt.h"
#include "libcommon/text.h"

namespace crane {

// Folds the words from left to right into one result that starts from the caller's default mode
// and start step 0, and stops at the first word it can't accept. With {"auto", "5", "STEP"} the
// result is step mode from step 5.
common::Result<LoadStartArgs> parseLoadStartArgs(const std::vector<std::string>& args,
                                                 bool defaultStepMode) {
  LoadStartArgs out;
  out.stepMode = defaultStepMode;
  for (const auto& raw : args) {
    std::string w = ToLowerAscii(common::TrimAscii(raw));
    // Blank words are skipped, so stray spaces are no error.
    if (w.empty()) continue;
    if (w == "auto") {
      out.stepMode = false;
    } else if (w == "step") {
      out.stepMode = true;
    } else if (auto n = ParseDecimalInt(w, 1, INT_MAX)) {
      // The range passed to the parser ends at INT_MAX, so the cast can't lose digits.
      out.startStep = static_cast<int>(*n);
    } else {
      return common::Error(common::Sprintf(
          "invalid argument %s: allowed modes are 'step'/'auto', or starting step number (>= 1)",
          common::Quote(raw).c_str()));
    }
  }
  return out;
}

}  // namespace crane
