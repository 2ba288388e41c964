// Speed of the whole simulator: the firmware on the default scenario with
// every model on (pin-level buses included), in simulated seconds per wall
// second, after the boot and the receiver's configuration are done.

#include <benchmark/benchmark.h>

#include <string>

#include "board.h"
#include "engine.h"
#include "sim/devices/i2c_bus.h"
#include "world_rig.h"

namespace {

void BM_DefaultScenario(benchmark::State& state) {
    auto loaded = sim::world::loadScenario(std::string(GPSDO_SOURCE_DIR) + "/scenarios/default.toml");
    if (!loaded.ok) {
        state.SkipWithError(loaded.error.c_str());
        return;
    }
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so"));
    sim::rig::WorldRig rig(engine, board, loaded.scenario);
    board.onDiagnostic([](sim::TruePs, const std::string&) {});
    if (!board.powerOn()) {
        state.SkipWithError(board.error().c_str());
        return;
    }
    engine.runUntil(sim::seconds(60));
    const uint64_t edges0 = rig.lcdBus()->edges() + rig.sensorBus()->edges();
    const uint64_t events0 = engine.eventsFired();
    for (auto _ : state) {
        engine.runUntil(engine.now() + sim::seconds(10));
    }
    const double simSeconds = 10.0 * static_cast<double>(state.iterations());
    state.counters["bus_edges_per_sim_s"] =
        static_cast<double>(rig.lcdBus()->edges() + rig.sensorBus()->edges() - edges0) / simSeconds;
    state.counters["events_per_sim_s"] = static_cast<double>(engine.eventsFired() - events0) / simSeconds;
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefaultScenario)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
