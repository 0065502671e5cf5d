// held_log.h: log lines of a pass that runs beside another pass, held back
// and written when the pass ends, so that the program's log reads as if the
// passes had run one after the other.
#pragma once

#include <string>
#include <vector>

namespace vantor {

class HeldLog {
 public:
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes the held lines to the program's logger, in order, and forgets them.
  void Flush();

 private:
  std::vector<std::string> lines_;
};

}  // namespace vantor
