// dashboard.h: the console dashboard that redraws the whole screen once a
// second from a copy of the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "plc/shared_state.h"

namespace plc {

// The whole screen for one redraw: clear screen and home cursor, the header
// with the port and mode, the axis table and the register legend.
std::string formatDashboard(const PlcState& s, int port, bool fast);

// Every second (first at once, late ticks skipped): copies the state under
// the lock, then formats and writes the screen with the lock released.
// `port` is read on every redraw, so it can show the bound port once known.
void dashboardLoop(SharedStatePtr shared, const std::atomic<int>& port, bool fast);

}  // namespace plc
