// Speed of the booted firmware in the bench world: simulated seconds per
// wall second, with and without the LCD module and the sensor on their
// buses (the two-wire buses are bit-banged by the firmware).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "board.h"
#include "engine.h"
#include "sim/bench_world/bench_world.h"

namespace {

const std::string kImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so";

void BM_BootedFirmware(benchmark::State& state) {
    const bool peripherals = state.range(0) != 0;
    constexpr double kSeconds = 60.0;
    double simulated = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        sim::Engine engine;
        sim::Board board(engine);
        sim::bench::BenchWorld::Options o;
        o.reference.offset = 1e-7;
        o.reference.gainPerStep = 1e-6 / 262144.0;
        o.peripherals = peripherals;
        sim::bench::BenchWorld world(engine, board, o);
        board.setImage(sim::sharedObjectImage(kImage));
        if (!board.powerOn()) {
            state.SkipWithError(board.error().c_str());
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        engine.runUntil(sim::seconds(kSeconds));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        simulated += kSeconds;
    }
    state.counters["sim_s_per_wall_s"] = simulated / wall;
}
BENCHMARK(BM_BootedFirmware)->Arg(0)->Arg(1)->ArgName("peripherals")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
