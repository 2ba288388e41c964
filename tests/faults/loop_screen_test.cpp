// What the disciplining loop puts on the screen and the trace as its modes
// change, on an exact world (see exactWorld) where the mode ladder is
// climbed one rung per run: the run progress field, the source of the
// frequency shown and its format, and the report of a step of 0.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_rig.h"

namespace {

using namespace faults;

// Modes of the exact world: 5 from 41.6 s, 6 from 75.6 s, 7 from 141 s.
TEST(LoopScreen, RunProgressAndFrequencySourceFollowTheMode) {
    struct Probe {
        double t;
        int mode;
        const char* total;  // "%4d/%4d": the new mode's run length after the slash
        char source;        // 'c' counted (modes 0 to 6), 'p' from the phase slope (7 to 11)
    };
    const Probe probes[] = {{45.7, 5, "/  32", 'c'}, {80.7, 6, "/  64", 'c'}, {145.7, 7, "/ 128", 'p'}};
    std::vector<double> at;
    for (const Probe& p : probes) at.push_back(p.t);
    const Outcome o = run("default.toml", 146, exactWorld(), at);
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.t);
        ASSERT_FALSE(o.modes(0, p.t).empty());
        ASSERT_EQ(o.modes(0, p.t).back(), p.mode) << "the exact world climbs differently";
        EXPECT_EQ(o.screen(p.t, 3, 0, 3), "M0" + std::to_string(p.mode));
        EXPECT_EQ(o.screen(p.t, 1, 15, 5), p.total);
        EXPECT_EQ(o.screen(p.t, 2, 18, 1), std::string(1, p.source));
        EXPECT_EQ(o.screen(p.t, 2, 0, 16), "F:10000000.00000");
    }
}

// In modes 0 to 4 the phase step is the frequency step: a run within the
// advance limit steps by 0, and both are reported as 0.
TEST(LoopScreen, ZeroStepInTheCountedModesIsReportedWithBothValuesZero) {
    // Modes 1 to 5 are reported from 3.5 s to some 42 s, the exact instants
    // depending on when the boot ends against the first PPS edge; up to 43 s
    // holds them all, and the next report comes a 32 s run of mode 5 later.
    const Outcome o = run("default.toml", 45, exactWorld());
    const std::vector<int> modes = o.modes(0, 43);
    ASSERT_EQ(modes, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(o.traced("** compVcoDac 0, compPhaseDac 0, DAC not adjusted", 0, 43), modes.size());
    EXPECT_EQ(o.traced("DAC not adjusted", 0, 43), modes.size());
    EXPECT_EQ(o.traced("VCO-DAC"), 0u);
}

// The frequency field: "F: %13s" below 10 MHz (13 characters of text),
// "F:%13s" from 10 MHz up (14), the source at column 18 either way.  The
// oscillator is 1e-7 off and cannot be steered, so the loop stays in mode 0.
TEST(LoopScreen, FrequencyTextBelowAndAbove10MHz) {
    struct Case {
        const char* offset;
        const char* row;
    };
    for (const Case c : {Case{"oscillator.offset=-1e-7", "F: 9999999.00000  c"},
                         Case{"oscillator.offset=1e-7", "F:10000001.00000  c"}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::string> world = exactWorld();
        world.push_back(c.offset);
        const Outcome o = run("default.toml", 31, world, {30.7});
        EXPECT_EQ(o.screen(30.7, 2, 0, 19), c.row);
        EXPECT_EQ(o.modes(20, 31).back(), 0);
    }
}

}  // namespace
