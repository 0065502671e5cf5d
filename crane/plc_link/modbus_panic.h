// modbus_panic.h: how the PLC link survives a failing callback: the failure
// is logged as a panic line with the thread's stack and the caller goes on.
#pragma once

#include <functional>
#include <string>

namespace crane::modbus {

// This thread's stack, one frame a line.
std::string StackTrace();
// The text of the exception being handled; call inside a catch block only.
std::string CurrentExceptionText();
// Runs fn; a failure is logged as "[Modbus] [PANIC] <name> panicked: ...".
void InvokeLogged(const char* name, const std::function<void()>& fn);

}  // namespace crane::modbus
