#include "libfunc/console_windows.h"

namespace func {
namespace {

bool console_attached = false;

// The streams already are the console the process was started with.
void attachConsoleIO() {
  if (console_attached) return;
  console_attached = true;
}

}  // namespace

bool HideConsole() {
  attachConsoleIO();
  return true;
}

bool ShowConsole() {
  return ConsoleOpen();
}

bool ConsoleOpen() {
  attachConsoleIO();
  return true;
}

void ConsoleClose() {
  console_attached = false;
}

bool ConsoleAttached() {
  return console_attached;
}

}  // namespace func
