// The peripheral models under the booted firmware: capture timestamps in
// units of the disciplined clock, DAC frame rates and the control value the
// oscillator sees, the watchdog on its own clock.
#include <cmath>

#include "boot_fixture.h"
#include "discipline/pll_state.h"

namespace boottest {
namespace {

struct ClockCase {
    double offset;
    uint32_t ppsTicks;  // TIM2 counts between two PPS edges
};

class Timestamps : public Booted, public ::testing::WithParamInterface<ClockCase> {};

// TIM2 counts the core clock (10 x the reference); the local pulse comes
// from the same clock, so its period is always 10^8 counts.
TEST_P(Timestamps, PpsIntervalCountsTheReferenceAndThePulseIsExact) {
    Options o;
    o.reference.offset = GetParam().offset;
    start(o);
    runUntil(3.5);  // the first run (edges at 2 s and 3 s) is in the snapshot
    const auto& ref = record<uint32_t[CAPTURE_BUF_LEN]>("ref_capture");
    const auto& gen = record<uint32_t[CAPTURE_BUF_LEN]>("gen_capture");
    EXPECT_EQ(record<gpsdoStatus_type>("gpsdoStatus").refCaptureNum, 1);
    EXPECT_EQ(ref[1] - ref[0], GetParam().ppsTicks);
    EXPECT_EQ(gen[1] - gen[0], 100000000u);
}

INSTANTIATE_TEST_SUITE_P(Reference, Timestamps,
                         ::testing::Values(ClockCase{0.0, 100000000u}, ClockCase{1e-6, 100000100u},
                                           ClockCase{-2.5e-7, 99999975u}));

class FrameRates : public Booted, public ::testing::WithParamInterface<double> {};

// Eight frames per buffer half; the frame rates follow from the PLLI2S and
// the dividers (8000.43 Hz and 7973.03 Hz with an exact reference) and
// scale with the reference.
TEST_P(FrameRates, BufferHalvesAtTheFrameRatesOfBothInterfaces) {
    Options o;
    o.reference.offset = GetParam();
    start(o);
    runUntil(2.0);
    const double scale = 1.0 + GetParam();
    const double i2s1Frame = 149e6 / (64.0 * 291.0) * scale;
    const double i2s2Frame = 149e6 / (256.0 * 73.0) * scale;
    for (const auto& [i2s, frame] : {std::pair<uint8_t, double>{1, i2s1Frame}, {2, i2s2Frame}}) {
        const auto& s = world->reference().stream(i2s);
        ASSERT_GT(s.halves, 1000u) << int(i2s);
        const double period = sim::toSeconds(s.last - s.first) / static_cast<double>(s.halves - 1);
        // Each boundary falls on a whole cycle: 10 ns of 2 s at the ends.
        EXPECT_NEAR(period * frame / 8.0, 1.0, 2e-8) << int(i2s);
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, FrameRates, ::testing::Values(0.0, 1e-4));

class ControlValue : public Booted, public ::testing::WithParamInterface<sim::world::DacPath> {};

// Both DACs carry dac32: the 16-bit pair summed 7:1, the 24-bit sample
// offset by half its range.
TEST_P(ControlValue, TheOscillatorSeesTheControlValueOfTheFirstStep) {
    Options o;
    o.reference.offset = 1e-7;
    o.reference.gainPerStep = 1e-6 / 262144.0;
    o.reference.path = GetParam();
    start(o);
    // Start-up words (A = B = 10000; 24-bit sample 0x123426) until the first
    // step after the first run.
    runUntil(1.5);
    const double startWords = GetParam() == sim::world::DacPath::Pair16 ? 80000.0 : 0x123426 / 16.0 - 262144.0;
    EXPECT_DOUBLE_EQ(world->reference().control(), startWords);
    runUntil(4.0);
    const int32_t dac = global<int32_t>("dac32");
    EXPECT_NE(dac, 0);
    EXPECT_DOUBLE_EQ(world->reference().control(), static_cast<double>(dac));
}

INSTANTIATE_TEST_SUITE_P(Path, ControlValue,
                         ::testing::Values(sim::world::DacPath::Pair16, sim::world::DacPath::Sample24));

struct WatchdogCase {
    double lsiHz;
    double resetPeriod;  // 100 ms HSE timeout + 1500 counts of LSI / 32
};

class Watchdog : public Booted, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, ExpiresOnItsOwnClock) {
    Options o;
    o.referencePresent = false;
    o.lsiHz = GetParam().lsiHz;
    start(o);
    runUntil(6.0);
    const auto& resets = world->watchdogResets();
    ASSERT_GE(resets.size(), 3u);
    EXPECT_NEAR(sim::toSeconds(resets[0]), GetParam().resetPeriod, 0.003);
    EXPECT_NEAR(sim::toSeconds(resets[2] - resets[1]), GetParam().resetPeriod, 0.003);
}

INSTANTIATE_TEST_SUITE_P(Lsi, Watchdog,
                         ::testing::Values(WatchdogCase{32000.0, 1.6}, WatchdogCase{30000.0, 1.7},
                                           WatchdogCase{40000.0, 1.3}));

// Every register and bit the firmware touches has a model: no access is
// reported as unmodelled (the receiver bursts at 10 s and 20 s included).
TEST_F(Booted, TheFirmwareTouchesOnlyModelledRegistersAndBits) {
    start(Options{});
    runUntil(25.0);
    for (const std::string& d : diagnostics) {
        EXPECT_EQ(d.find("not modelled"), std::string::npos) << d;
        EXPECT_EQ(d.find("outside the model"), std::string::npos) << d;
    }
}

}  // namespace
}  // namespace boottest
