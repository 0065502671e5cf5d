/*
 * Formats each line at once, so its arguments need not outlive the call, and keeps it until Flush
 * passes the lines on.
 */
#include "vantor/analysis/held_log.h"

#include <cstdarg>

#include "libcommon/gofmt.h"
#include "libcommon/logger.h"

namespace vantor {

void HeldLog::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  lines_.push_back(common::VSprintf(fmt, ap));
  va_end(ap);
}

void HeldLog::Flush() {
  common::Logger& logger = common::Logger::Get();
  for (const std::string& line : lines_) logger.Line(line);
  lines_.clear();
}

}  // namespace vantor
