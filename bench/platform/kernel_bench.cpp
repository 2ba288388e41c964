// Speed of the host kernel: a bare fiber switch, and six tasks doing the
// firmware's typical waits with a 1 kHz interrupt, in simulated seconds per
// wall second.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "board.h"
#include "chip/host_chip.h"
#include "engine.h"
#include "fiber.h"
#include "six_tasks.h"

namespace {

host::Fiber* pingFiber = nullptr;
host::Fiber* mainFiber = nullptr;
void pingEntry(void*) {
    for (;;) pingFiber->switchTo(*mainFiber);
}

void BM_FiberSwitch(benchmark::State& state) {
    host::Fiber main;
    host::Fiber f;
    pingFiber = &f;
    mainFiber = &main;
    f.create(&pingEntry, nullptr, 64 * 1024);
    for (auto _ : state) {
        main.switchTo(f);  // two switches: in and back
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FiberSwitch);

class InProcessImage final : public sim::ChipImage {
public:
    explicit InProcessImage(void (*entry)(void)) : entry_(entry) {}
    simport::ChipPort* load(simport::HostPort& host, std::string&) override { return host::createHostChip(host, entry_); }
    void unload() override { host::destroyHostChip(); }

private:
    void (*entry_)(void);
};

void runSimulatedSeconds(benchmark::State& state, std::unique_ptr<sim::ChipImage> image) {
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(std::move(image));
    if (!board.powerOn()) {
        state.SkipWithError(board.error().c_str());
        return;
    }
    for (auto _ : state) {
        engine.runUntil(engine.now() + sim::kPsPerSecond);
    }
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    board.powerOff();
}

// The firmware linked into this program (no link-time optimisation; the
// figure compares with earlier builds of this benchmark).
void BM_SixTasksSimulatedSecond(benchmark::State& state) {
    runSimulatedSeconds(state, std::make_unique<InProcessImage>(&sixTaskMain));
}
BENCHMARK(BM_SixTasksSimulatedSecond)->Unit(benchmark::kMicrosecond);

// The same firmware as a chip image, built and loaded as the simulator
// builds and loads the firmware's (the kernel's figure as the simulator
// runs it).
void BM_SixTasksSimulatedSecondImage(benchmark::State& state) {
    runSimulatedSeconds(state, sim::sharedObjectImage(std::string(GPSDO_BINARY_DIR) + "/chip/bench_six_tasks_chip.so"));
}
BENCHMARK(BM_SixTasksSimulatedSecondImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
