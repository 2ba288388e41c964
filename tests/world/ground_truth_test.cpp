// Ground truth per true second and the oscillator's own power cycles.
#include "sim/world/ground_truth.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sim::world;
using sim::kPsPerSecond;
using sim::TruePs;

// Checks the sign and range of pulse time errors, the per-second truth records and what a timeline
// power cut does to the oscillator. steady() switches off noise and ageing, so expected values
// follow from closed formulas. The recording test shares one oscillator with GroundTruth and, for
// each second, calls onSecond, feeds local pulse edges, then drains takeReady 0.6 s into the
// second.
OscillatorParams steady(double offset) {
    OscillatorParams p;
    p.whiteFm = p.flickerFm = p.randomWalkFm = 0.0;
    p.agingPerDay = 0.0;
    p.offset = offset;
    return p;
}

TEST(GroundTruth, PulseTimeErrorIsSignedToTheNearestSecond) {
    // The range is half open: 1 ps short of the half second still counts as late, while the exact
    // half belongs to the next second and gives -0.5.
    const std::pair<TruePs, double> cases[] = {
        {5 * kPsPerSecond, 0.0},
        {5 * kPsPerSecond + 1500, 1.5e-9},
        {5 * kPsPerSecond - 20'000, -2e-8},
        {5 * kPsPerSecond + kPsPerSecond / 2 - 1, 0.5 - 1e-12},
        {5 * kPsPerSecond + kPsPerSecond / 2, -0.5},
        {-200, -2e-10},
    };
    for (const auto& [edge, err] : cases) EXPECT_NEAR(pulseTimeError(edge), err, 1e-15) << edge;
}

TEST(GroundTruth, RecordsFrequencyPhaseAndPulsePerSecond) {
    const Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(steady(1e-7), ambient, sim::Rng(1));
    GroundTruth truth(osc);
    std::vector<TruthSecond> out;
    for (int64_t k = 0; k <= 10; ++k) {
        truth.onSecond(k);
        // Local pulse edges 30 ns early (arriving before their second's
        // record) on even seconds, 40 ns late on odd ones; none at 7.
        if (k + 1 != 7 && (k + 1) % 2 == 0) truth.onLocalPulse((k + 1) * kPsPerSecond - 30'000);
        if (k % 2 == 1 && k != 7) truth.onLocalPulse(k * kPsPerSecond + 40'000);
        while (auto r = truth.takeReady(k * kPsPerSecond + kPsPerSecond * 6 / 10)) out.push_back(*r);
    }
    ASSERT_EQ(out.size(), 11u);
    for (const TruthSecond& r : out) {
        SCOPED_TRACE(r.second);
        EXPECT_NEAR(static_cast<double>(r.phase), 1e-7 * r.second, 1e-18);
        EXPECT_NEAR(r.meanFractionalError, 1e-7, 1e-15);
        EXPECT_EQ(r.fractionalError, 1e-7);
        // Second 0 has no pulse because the first edges fed belong to seconds 1 and 2.
        if (r.second == 7 || r.second == 0) {
            EXPECT_FALSE(r.pulseError);
        } else {
            ASSERT_TRUE(r.pulseError);
            EXPECT_NEAR(*r.pulseError, r.second % 2 ? 4e-8 : -3e-8, 1e-15);
        }
    }
}

TEST(OscillatorTimeline, PowerCycleCoolsTheOvenAndRetraces) {
    OscillatorParams p = steady(0.0);
    p.warmupOffset = -1e-6;
    p.coolingTau = 600.0;
    p.warmupTau = 180.0;
    p.retrace = 1e-8;
    TimelineEvent cycle;
    cycle.kind = EventKind::PowerCycle;
    cycle.at = 100.0;
    cycle.duration = 600.0;
    const Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(2), {cycle});
    osc.advanceTo(sim::seconds(99.95));
    EXPECT_TRUE(osc.powered());
    EXPECT_EQ(osc.fractionalError(), 0.0);
    osc.advanceTo(sim::seconds(400.0));
    EXPECT_FALSE(osc.powered());
    osc.advanceTo(sim::seconds(700.0));
    EXPECT_TRUE(osc.powered());
    // The frequency of the step that begins at power-on still has the
    // deficit reached while off; the next ones warm up.
    osc.advanceTo(sim::seconds(700.1));
    // Off for one cooling time constant, the oven loses 1 - 1/e of its heat, about -6.32e-7 here.
    // A 0.1 s step of warm-up would change that by only about 3.5e-10, inside the tolerance.
    EXPECT_NEAR(osc.breakdown().warmup, -1e-6 * (1.0 - std::exp(-1.0)), 1e-9);
    // The offset was set to 0, so a non-zero value comes from the retrace.
    EXPECT_NE(osc.breakdown().offset, 0.0);
}

}  // namespace
