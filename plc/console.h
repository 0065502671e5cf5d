// console.h: the simulator's console output. Event lines from the tick,
// connection and accept tasks and the dashboard redraws go through one queue
// to one writer thread, so each text appears whole and in order, and a
// console or pipe that stops reading never stalls the simulation: when the
// queue is full, texts are dropped. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace plc {

// Queues `text` and a line end for standard output.
void printOut(const std::string& text);
// Queues `text` and a line end for standard error.
void printErr(const std::string& text);
// Queues `text` as it is for standard output.
void writeOut(const std::string& text);
// Waits until everything queued so far is written, for at most `timeout`.
void flushConsole(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace plc
