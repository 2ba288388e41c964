// Cost of the pin-level bus models: a master toggling the wires of a bus
// with the LCD module or the sensor on it.  Reported per bus edge, the unit
// the firmware's bit-banging produces.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "bitbang_master.h"
#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"

namespace {

void BM_LcdExpanderWrites(benchmark::State& state) {
    testsupport::FakeClock clock;
    sim::I2cBus bus(clock, "lcd");
    sim::LcdModule lcd(bus, 0x27);
    testsupport::BitBangMaster master(bus, clock);
    const std::vector<uint8_t> nibble = {0x49, 0x4D, 0x49};
    for (auto _ : state) {
        master.write(0x27, nibble);
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(bus.edges()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LcdExpanderWrites);

void BM_SensorBurstRead(benchmark::State& state) {
    testsupport::FakeClock clock;
    sim::I2cBus bus(clock, "sensor");
    sim::Bme280Model sensor(bus);
    testsupport::BitBangMaster master(bus, clock);
    master.writeRegister(0x76, 0xF2, 0x04);
    master.writeRegister(0x76, 0xF5, 0x64);
    master.writeRegister(0x76, 0xF4, 0x93);
    for (auto _ : state) {
        clock.advance(sim::kPsPerSecond);  // one measurement and more per read, as the firmware reads
        benchmark::DoNotOptimize(master.readRegisters(0x76, 0xF7, 8));
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(bus.edges()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SensorBurstRead);

void BM_ExpanderWritesWithVcd(benchmark::State& state) {
    testsupport::FakeClock clock;
    sim::I2cBus bus(clock, "lcd");
    sim::LcdModule lcd(bus, 0x27);
    std::ostringstream sink;
    sim::VcdWriter vcd(sink, clock);
    vcd.watch(bus);
    testsupport::BitBangMaster master(bus, clock);
    for (auto _ : state) {
        master.write(0x27, {0x08});
        if (sink.tellp() > (1 << 24)) sink.str("");
    }
    state.counters["edges/s"] = benchmark::Counter(static_cast<double>(bus.edges()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpanderWritesWithVcd);

}  // namespace

BENCHMARK_MAIN();
