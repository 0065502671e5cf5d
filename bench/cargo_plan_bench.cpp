// Grab planning speed: a full 64-bag layer (lines only, and with squares) and
// a 128-bag job of two such layers. A search that visited every subset of a
// layer's bags could not finish here, so the times show that the search
// stays bounded. Prints the time per plan; the goal is well under 1 ms per layer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "crane/planner/cargo_layout.h"
#include "crane/planner/plan.h"

namespace {

// 370 mm bags on the default 12 m x 2.4 m bed: 32 rows of two, 64 per layer.
crane::CargoPlan layout(int count, double center_gap) {
  auto p = crane::ComputeCargoPlacementWithOptions(crane::TruckResult{}, count, 370, 1000,
                                                   crane::kAlignNegative, 50, center_gap, {});
  if (!p.ok()) {
    std::fprintf(stderr, "layout: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return *p;
}

void planBench(benchmark::State& state, int count, double center_gap) {
  const crane::CargoPlan cargo = layout(count, center_gap);
  int steps = 0;
  for (auto _ : state) {
    auto plan = crane::ComputeLoadingPlanWithOptions(&cargo, 300, 200, {});
    if (!plan.ok()) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    steps = plan->TotalSteps;
    benchmark::DoNotOptimize(plan->Steps.data());
  }
  state.counters["bags"] = count;
  state.counters["grabs"] = steps;
  state.counters["layers"] = cargo.Layers;
}

void BM_Layer64Lines(benchmark::State& state) {
  planBench(state, 64, 100);
}
void BM_Layer64Squares(benchmark::State& state) {
  planBench(state, 64, 0);
}
void BM_Job128TwoLayers(benchmark::State& state) {
  planBench(state, 128, 100);
}

void BM_Layout128(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(layout(128, 100).Cylinders.data());
}

BENCHMARK(BM_Layer64Lines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Layer64Squares)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Job128TwoLayers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Layout128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
