// console_print.h: how workflows print into the operator's console.
// Start-up hands one of these to the scan workflow (printer), the grab manager
// and the load workflow (logFn). The text is already formatted; it may hold
// several lines and may end in a line feed. Callable from any task; never fails.
#pragma once

#include <functional>
#include <string>

namespace crane {

using PrintFn = std::function<void(const std::string& text)>;

}  // namespace crane
