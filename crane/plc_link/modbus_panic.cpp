// The panic log lines of the PLC link.
#include "crane/plc_link/modbus_panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "libcommon/logger.h"

namespace crane::modbus {

// Captures at most 32 frames, innermost first, so a deeper stack loses its outermost callers. The
// result is empty when backtrace_symbols cannot allocate its array.
std::string StackTrace() {
  void* frames[32];
  const int n = backtrace(frames, 32);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  // One malloc block holds the array and its strings; free it once, never per name.
  free(names);
  return out;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the current exception to sort it by type; with none active this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

void InvokeLogged(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    const std::string what = CurrentExceptionText();
    common::Logf("[Modbus] [PANIC] %s panicked: %s\n%s", name, what.c_str(), StackTrace().c_str());
  }
}

}  // namespace crane::modbus
