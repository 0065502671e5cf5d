// console_commands_place.h: the console's "place" command (the cargo layout on
// the truck bed and its three settings) and "truck" command (the last truck
// result and lowering it to the ground).
//
// The handlers run on the console input task and print through the
// ConsoleReader; they keep no state of their own.
#pragma once

#include <string>
#include <vector>

namespace crane {

class ConsoleReader;

// `args` are the typed words, the command word included.
void handlePlaceCommand(ConsoleReader& r, const std::vector<std::string>& args);
void handleTruckCommand(ConsoleReader& r, const std::vector<std::string>& args);
void handleDropCommand(ConsoleReader& r);
void printPlaceUsage(ConsoleReader& r);
void printTruckStatus(ConsoleReader& r);

}  // namespace crane
