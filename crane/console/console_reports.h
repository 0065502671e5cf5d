// console_reports.h: the console's fixed-layout reports: the command list,
// the set usage, the system status and the Modbus register view. They print
// through the reader's println/printf, change nothing, and leave out every
// section whose component is absent. Console input task only.
#pragma once

#include <string>
#include <vector>

namespace crane {

class ConsoleReader;

void printHelp(ConsoleReader& r);
void printSetUsage(ConsoleReader& r);
void printStatus(ConsoleReader& r);
// Needs the Modbus client; does nothing without one.
void printModbusData(ConsoleReader& r);

// Command entry points ("help", "status", "modbus"); words include the command word.
void cmdHelp(ConsoleReader& r, const std::vector<std::string>& words);
void cmdStatus(ConsoleReader& r, const std::vector<std::string>& words);
// Prints "[Modbus] Not initialized" without a Modbus client.
void cmdModbus(ConsoleReader& r, const std::vector<std::string>& words);

}  // namespace crane
