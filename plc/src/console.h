// console.h: the simulator's console output. Event lines from the tick,
// connection and accept tasks and the dashboard redraw share one console, so
// each call writes its text whole and flushes it at once (stdout is a pipe
// in tests and under supervision). Safe from any thread.
#pragma once

#include <string>

namespace plc {

// Writes `text` followed by a line end on standard output.
void printOut(const std::string& text);
// Writes `text` followed by a line end on standard error.
void printErr(const std::string& text);
// Writes `text` as it is on standard output.
void writeOut(const std::string& text);

}  // namespace plc
