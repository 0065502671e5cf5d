// console_commands_ref.h: the console's "ref" command (the reference point
// over the ground marker) and "scan" command (start, stop and report scans,
// arrival tolerances).
//
// The handlers run on the console input task and print through the
// ConsoleReader; a scan started here runs on the scan workflow's own task.
#pragma once

#include <string>
#include <vector>

namespace crane {

class ConsoleReader;

// `args` are the typed words, the command word included.
void handleRefCommand(ConsoleReader& r, const std::vector<std::string>& args);
void handleScanCommand(ConsoleReader& r, const std::vector<std::string>& args);

}  // namespace crane
