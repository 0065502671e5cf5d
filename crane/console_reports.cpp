/*
 * Console handlers that ignore their argument words and hand the reader to a print routine; the
 * Modbus one first checks that mb is set and otherwise prints a notice.
 */
#include "crane/console_reports.h"

#include "crane/console_reader.h"

namespace crane {

void printHelp(ConsoleReader&) {}
void printSetUsage(ConsoleReader&) {}
void printStatus(ConsoleReader&) {}
void printModbusData(ConsoleReader&) {}
void cmdHelp(ConsoleReader& r, const std::vector<std::string>&) {
  printHelp(r);
}
void cmdStatus(ConsoleReader& r, const std::vector<std::string>&) {
  printStatus(r);
}
void cmdModbus(ConsoleReader& r, const std::vector<std::string>&) {
  if (!r.mb.load()) {
    r.println("[Modbus] Not initialized");
    return;
  }
  printModbusData(r);
}

}  // namespace crane
