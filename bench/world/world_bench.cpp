// Cost of the world models per simulated second.
#include <benchmark/benchmark.h>

#include "sim/world/gnss_receiver.h"
#include "sim/world/oscillator.h"

namespace {

using namespace sim::world;

// One simulated second of the default oscillator (10 steps of 100 ms).
void BM_OscillatorSecond(benchmark::State& state) {
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(oscillatorPreset(OscillatorPreset::Default), ambient, sim::Rng(1));
    sim::TruePs t = 0;
    for (auto _ : state) {
        t += sim::kPsPerSecond;
        osc.advanceTo(t);
        benchmark::DoNotOptimize(osc.fractionalError());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OscillatorSecond);

class CountingSink : public GnssReceiver::Sink {
public:
    void ppsLevel(sim::TruePs, bool) override { ++edges; }
    void nmeaByte(sim::TruePs, sim::TruePs, uint8_t b) override { sum += b; }
    uint64_t edges = 0, sum = 0;
};

// One simulated second of the receiver with its default sentences, driven
// event by event as the event loop does.
void BM_ReceiverSecond(benchmark::State& state) {
    ReceiverParams p;
    p.ttff = 1.0;
    GnssReceiver rx(p, UtcDateTime{}, sim::Rng(1));
    CountingSink sink;
    sim::TruePs horizon = 0;
    for (auto _ : state) {
        horizon += sim::kPsPerSecond;
        for (sim::TruePs t = rx.nextEventTime(); t <= horizon; t = rx.nextEventTime()) {
            rx.advanceTo(t, sink);
        }
    }
    benchmark::DoNotOptimize(sink.sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiverSecond);

}  // namespace
