// The analysis after a run: the stability tables of one series (every
// deviation at every tau of the grid, with noise type, EDF and bounds), for
// records of a day to a month.  A run's analysis does this three times.
#include <benchmark/benchmark.h>

#include <vector>

#include "report/stability.h"
#include "sim/rng.h"

namespace {

void BM_StabilityTablesOfOneSeries(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    sim::Rng rng(1);
    std::vector<double> y(n);
    double walk = 0.0;
    for (auto& v : y) {
        walk += 1e-15 * rng.normal();
        v = 1e-7 + 2e-12 * rng.normal() + walk;
    }
    for (auto _ : state) {
        const auto segments = sim::analysis::phaseWithoutMean(y, 1.0);
        app::report::StabilityTable t;
        app::report::computeStability(t, segments, 1.0);
        benchmark::DoNotOptimize(t.points.data());
    }
    state.counters["seconds_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StabilityTablesOfOneSeries)->Arg(86400)->Arg(7 * 86400)->Arg(30 * 86400)->Unit(benchmark::kMillisecond);

}  // namespace
