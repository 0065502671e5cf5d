// load_ports.cpp: the best-effort use of the hub and console slots shared by
// the grab manager and the load workflow.
#include "crane/workflows/load_ports.h"

#include "libcommon/gofmt.h"

namespace crane {

bool HubLinked(const std::optional<LoadHubPort>& port) {
  if (!port || !port->IsConnected) return false;
  try {
    return port->IsConnected();
  } catch (...) {
    return false;
  }
}

void SendChatIfLinked(const std::optional<LoadHubPort>& port, const std::string& text) {
  if (!HubLinked(port) || !port->SendChat) return;
  try {
    port->SendChat(text);
  } catch (...) {
  }
}

void PrintFormatted(const PrintFn& print, const char* fmt, va_list ap) {
  if (!print) return;
  std::string text = common::VSprintf(fmt, ap);
  try {
    print(text);
  } catch (...) {
  }
}

}  // namespace crane
