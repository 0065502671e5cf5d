// tick_loop.h: the task that advances the process model every 10 ms.
#pragma once

#include <chrono>
#include <stop_token>

#include "plc/shared_state.h"

namespace plc {

inline constexpr std::chrono::milliseconds kTickPeriod{10};

// Model seconds per tick: 0.01, or 0.1 in fast mode (simulated time runs ten
// times faster than the wall clock).
double tickDt(bool fast);

// Ticks on every period boundary, the first one at once. A late tick is not
// made up: the next one comes at the next boundary and each advances the
// model by exactly one dt, so a busy machine slows simulated time rather than
// making it jump. Sequence event lines are printed after the lock is
// released. Runs until `stop` is requested (the program never requests it).
void tickLoop(SharedStatePtr shared, bool fast, std::stop_token stop = {});

}  // namespace plc
