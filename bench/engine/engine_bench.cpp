// Speed of the event loop and its time conversions alone, with no chip: the
// chip-side events of a running firmware (a 2 kHz stream, two 1 kHz ticks),
// after every event a look at the cycle count and a few busy waits, some
// passing inline and some ending in a wake, and the core's rate pulled a
// little ten times a second.  In simulated seconds per wall second.

#include <benchmark/benchmark.h>

#include "engine.h"

namespace {

struct Periodic {
    sim::Engine* engine;
    simport::Cycles period;
    simport::Cycles next;
    static void fire(void* self) {
        auto* p = static_cast<Periodic*>(self);
        p->next += p->period;
        p->engine->atCycle(p->next, &Periodic::fire, p);
    }
};

struct Core {
    sim::Engine* engine;
    uint64_t trips = 0;
    uint64_t seen = 0;
    static void afterEvent(void* self) {
        auto* c = static_cast<Core*>(self);
        sim::Engine& e = *c->engine;
        ++c->trips;
        c->seen += e.cycles();
        // A short bit-banged exchange: busy waits of a few hundred cycles,
        // the rough time at each edge, and every eighth trip a wait the
        // core sleeps through to its wake.
        for (int i = 0; i < 4; ++i) {
            if (!simport::advanceQuietly(e.quietAdvance(), 250) && !e.advanceBy(250)) break;
            c->seen += static_cast<uint64_t>(e.roughNow());
        }
        if (c->trips % 8 == 0) e.setCoreWake(e.cycles() + 3000);
    }
};

void BM_EngineChipEvents(benchmark::State& state) {
    sim::Engine engine;
    engine.setCoreRate(100e6 * (1 + 3.7e-7));
    Periodic stream{&engine, 50'000, 50'000}, tick{&engine, 100'000, 100'000}, timer{&engine, 100'000, 100'003};
    for (Periodic* p : {&stream, &tick, &timer}) engine.atCycle(p->next, &Periodic::fire, p);
    Core core{&engine};
    engine.setAfterEvent(&Core::afterEvent, &core);
    int step = 0;
    std::function<void()> pull = [&] {
        engine.setCoreRate(100e6 * (1 + 3.7e-7 + 1e-9 * (++step % 7)));
        engine.after(sim::kPsPerSecond / 10, pull);
    };
    engine.after(sim::kPsPerSecond / 10, pull);
    for (auto _ : state) {
        engine.runUntil(engine.now() + sim::kPsPerSecond);
    }
    benchmark::DoNotOptimize(core.seen);
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["events_per_sim_s"] =
        static_cast<double>(engine.eventsFired()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineChipEvents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
