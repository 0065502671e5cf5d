/*
 * Answers the set command by printing its usage, whatever words were typed.
 */
#include "crane/console_settings.h"

#include "crane/console_reader.h"
#include "crane/console_reports.h"

namespace crane {

void cmdSet(ConsoleReader& r, const std::vector<std::string>&) {
  printSetUsage(r);
}

}  // namespace crane
