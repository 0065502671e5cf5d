/*
 * Paces the simulation on a steady clock: it sleeps until a boundary, steps the shared state under
 * its mutex and then prints the collected messages. Boundaries are counted from a fixed start
 * time, so small delays do not add up. The stop token is looked at once per round, before the
 * sleep.
 */
#include "plc/tick_loop.h"

#include <string>
#include <thread>
#include <vector>

#include "plc/console.h"

namespace plc {

double tickDt(bool fast) {
  return fast ? 0.1 : 0.01;
}

void tickLoop(SharedStatePtr shared, bool fast, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const double dt = tickDt(fast);
  std::vector<std::string> messages;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  while (!stop.stop_requested()) {
    std::this_thread::sleep_until(next);
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->state.tick(dt, messages);
    }
    for (const std::string& m : messages) printOut(m);
    messages.clear();

    next += kTickPeriod;
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      // Skip the missed boundaries.
      const auto periods = (now - start) / kTickPeriod + 1;
      // At 25 ms after the start the division gives 2, plus 1 makes 3, so the next tick is due at
      // 30 ms.
      next = start + periods * kTickPeriod;
    }
  }
}

}  // namespace plc
