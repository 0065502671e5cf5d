// console_settings.h: the console's "set" command: PLC address, default and
// axis inverter frequencies, direct register/coil writes and axis
// destinations without a move. Console input task only.
#pragma once

#include <string>
#include <vector>

namespace crane {

class ConsoleReader;

// words: the typed line split at white space, the command word "set" first.
void cmdSet(ConsoleReader& r, const std::vector<std::string>& words);

}  // namespace crane
