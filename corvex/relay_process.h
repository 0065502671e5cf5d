// relay_process.h: the corvex program around the relay: settings, switches,
// console, stop file, listening, the main loop and the orderly shutdown.
// Everything here runs on the program's main task.
#pragma once

#include <chrono>
#include <string>

#include "corvex/relay_server.h"
#include "corvex/stop_file_watcher.h"
#include "libcommon/platform/signals.h"

namespace corvex {

inline constexpr const char* kStopFileName = "corvex.txt";
inline constexpr std::chrono::milliseconds kTablePeriod{10000};

enum class StopReason { kInterrupt, kStopFile, kTerminate };

// Waits for Ctrl+C (any value in `signals` but a termination request, which
// gives kTerminate) or the deletion of `stop_path`,
// asking `server` for a client table every `period`.
StopReason RunMainLoop(RelayServer& server, StopFileWatcher& watcher, common::SignalQueue& signals,
                       const std::string& stop_path, std::chrono::milliseconds period);

// Closes the listener, ends the manager and waits, logging once a second,
// until every relay task has ended.
void ShutDownRelay(RelayServer& server);

// The whole program; returns the exit status.
int RunCorvex(int argc, char** argv);

}  // namespace corvex
