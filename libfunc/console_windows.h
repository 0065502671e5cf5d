// console_windows.h: the program's console window. Linux has no console
// windows, so hiding and showing change nothing and report success; binding
// the standard streams to "the console" keeps the process's own streams
// (a terminal, a pipe or /dev/null, whatever the parent gave us).
//
// Called from the main task during start-up and shutdown only; not locked.
#pragma once

namespace func {

// Hides the console window (none here) and binds the streams; true.
bool HideConsole();
// Shows the console window (none here: opens one, i.e. binds the streams); true.
bool ShowConsole();
// Gives the process a console of its own and binds the streams; true.
bool ConsoleOpen();
// Lets go of the console; the streams stay as they are.
void ConsoleClose();
// Whether the streams have been bound since start or the last ConsoleClose.
bool ConsoleAttached();

}  // namespace func
