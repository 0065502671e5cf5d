// Cost of the hub manager's motion callback on the Modbus poll task: at rest
// (comparisons under the lock only), moving (plus one framed pos chat), and
// with a hook change on every update (plus the hooks chat and its log line).
// The poll calls it every 80 to 200 ms, so anything in microseconds is fine.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "crane/hub/hub_manager.h"
#include "crane/plc_link/modbus_client.h"
#include "libcommon/logger.h"
#include "liblink/link_client.h"

namespace {

struct Rig {
  Rig() {
    crane::HubTiming t;
    t.link = &link;
    hub = std::make_unique<crane::HubManager>("127.0.0.1:1", 1, nullptr, nullptr, t);
    hub->sendFn = [this](const std::string& line) { bytes += line.size(); };
    hub->isConnFn = [] { return true; };
  }
  liblink::Link link;
  std::unique_ptr<crane::HubManager> hub;
  size_t bytes = 0;
};

void AtRest(benchmark::State& state) {
  Rig r;
  crane::MotionData m;
  crane::LimitsData l;
  for (auto _ : state) r.hub->OnMotionUpdate(m, l);
  state.counters["bytes_sent"] = static_cast<double>(r.bytes);
}

void Moving(benchmark::State& state) {
  Rig r;
  crane::MotionData m;
  m.X.Velocity = 500;
  crane::LimitsData l;
  l.X.Max = 100000;
  l.X.Min = -100000;
  for (auto _ : state) {
    m.X.Position++;
    r.hub->OnMotionUpdate(m, l);
  }
}

void HookChanges(benchmark::State& state) {
  common::Logger::Get().SetSink([](const std::string&) {});
  Rig r;
  crane::MotionData m;
  m.HasHooks = true;
  crane::LimitsData l;
  for (auto _ : state) {
    m.Hooks[0].Position = m.Hooks[0].Position == 0 ? 500 : 0;
    r.hub->OnMotionUpdate(m, l);
  }
  common::Logger::Get().SetSink(nullptr);
}

BENCHMARK(AtRest);
BENCHMARK(Moving);
BENCHMARK(HookChanges);

}  // namespace

BENCHMARK_MAIN();
