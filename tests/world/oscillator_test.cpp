// The oscillator model: generated noise against the power-law formulas, and
// the deterministic terms (EFC, temperature through the oven, ageing,
// warm-up, retrace).
#include "sim/world/oscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "sim/analysis/adev.h"

namespace {

using namespace sim::world;
using sim::kPsPerSecond;
using sim::TruePs;

// Expected sigma_y(tau) for white FM, flicker FM, random-walk FM and a
// linear drift D (per second).
double powerLawAdev(const OscillatorParams& p, double tau) {
    const double pi2 = std::numbers::pi * std::numbers::pi;
    const double drift = p.agingPerDay / 86400.0;
    const double var = p.whiteFm / (2.0 * tau) + 2.0 * std::log(2.0) * p.flickerFm +
                       (2.0 * pi2 / 3.0) * p.randomWalkFm * tau + 0.5 * drift * drift * tau * tau;
    return std::sqrt(var);
}

OscillatorParams quiet() {
    OscillatorParams p;
    p.whiteFm = p.flickerFm = p.randomWalkFm = 0.0;
    p.agingPerDay = 0.0;
    p.retrace = 0.0;
    return p;
}

struct NoiseCase {
    std::string name;
    OscillatorParams params;
    uint64_t seed;
};

std::vector<NoiseCase> noiseCases() {
    std::vector<NoiseCase> cases;
    cases.push_back({"cheap", oscillatorPreset(OscillatorPreset::Cheap), 11});
    cases.push_back({"default", oscillatorPreset(OscillatorPreset::Default), 12});
    cases.push_back({"premium", oscillatorPreset(OscillatorPreset::Premium), 13});
    // Each noise type alone, so a fault in one generator cannot hide
    // behind the others.
    OscillatorParams white = quiet(), flicker = quiet(), walk = quiet();
    white.whiteFm = 1e-22;
    flicker.flickerFm = 1e-23;
    walk.randomWalkFm = 1e-26;
    cases.push_back({"white FM", white, 14});
    cases.push_back({"flicker FM", flicker, 15});
    cases.push_back({"random-walk FM", walk, 16});
    return cases;
}

// A free-running oscillator (constant control, constant temperature) over a
// long run, its phase read once per second, ADEV within 25 % of the formula
// from 1 s to 1000 s.
TEST(OscillatorNoise, FreeRunningAdevFollowsPowerLaw) {
    constexpr int kSeconds = 100000;
    for (const NoiseCase& c : noiseCases()) {
        SCOPED_TRACE(c.name);
        Profile ambient{c.params.tempRef, {}, 0.0, 86400.0};
        Oscillator osc(c.params, ambient, sim::Rng(c.seed));
        std::vector<double> x;
        x.reserve(kSeconds + 1);
        for (int s = 0; s <= kSeconds; ++s) {
            x.push_back(static_cast<double>(osc.phaseSeconds(s * kPsPerSecond)));
        }
        const std::vector<size_t> taus = {1, 10, 100, 1000};
        for (size_t m : taus) {
            const auto d = sim::analysis::deviation(sim::analysis::Deviation::Oadev, x, 1.0, m);
            const double expected = powerLawAdev(c.params, static_cast<double>(m));
            std::printf("%-16s tau %5zu  adev %.3e  formula %.3e  ratio %.3f\n", c.name.c_str(), m,
                        d.value, expected, d.value / expected);
            EXPECT_NEAR(d.value / expected, 1.0, 0.25) << "tau " << m << " adev " << d.value
                                                       << " expected " << expected;
        }
    }
}

TEST(OscillatorNoise, SameSeedSameFrequencies) {
    const OscillatorParams p = oscillatorPreset(OscillatorPreset::Cheap);
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator a(p, ambient, sim::Rng(5)), b(p, ambient, sim::Rng(5)), c(p, ambient, sim::Rng(6));
    bool differs = false;
    for (int i = 1; i <= 50; ++i) {
        const TruePs t = i * 137 * sim::kPsPerMs;
        a.advanceTo(t);
        b.advanceTo(t);
        c.advanceTo(t);
        EXPECT_EQ(a.frequencyHz(), b.frequencyHz());
        differs |= a.frequencyHz() != c.frequencyHz();
    }
    EXPECT_TRUE(differs);
}

// The frequency is constant within a step and the phase is its exact
// integral, also in the middle of a step.
TEST(OscillatorPhase, IsIntegralOfPiecewiseConstantFrequency) {
    const OscillatorParams p = oscillatorPreset(OscillatorPreset::Cheap);
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(3));
    long double x = 0.0L;
    TruePs t = 0;
    std::vector<double> ys;
    std::vector<long double> mids;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(osc.segmentStart(), t);
        const double y = osc.fractionalError();
        ys.push_back(y);
        const TruePs mid = t + 37 * sim::kPsPerMs;
        mids.push_back(osc.phaseSeconds(mid));
        EXPECT_NEAR(static_cast<double>(mids.back() - x), y * 0.037, 1e-22);
        EXPECT_EQ(osc.fractionalError(), y);
        x += static_cast<long double>(y) * 0.1L;
        t = osc.nextUpdate();
        EXPECT_EQ(t - osc.segmentStart(), 100 * sim::kPsPerMs);
        osc.advanceTo(t);
    }
    EXPECT_NEAR(static_cast<double>(osc.phaseSeconds(t) - x), 0.0, 1e-20);
    // The recent past is still known, exactly as it was on the way.
    const long double now = osc.phaseSeconds(t);
    EXPECT_NEAR(static_cast<double>(osc.phaseSeconds(t - 1) - (now - static_cast<long double>(ys.back()) * 1e-12L)),
                0.0, 1e-23);
    for (size_t back = 1; back <= 20; ++back) {
        EXPECT_EQ(osc.phaseSeconds(t - static_cast<TruePs>(back) * 100 * sim::kPsPerMs + 37 * sim::kPsPerMs),
                  mids[mids.size() - back]);
    }
    EXPECT_THROW(osc.phaseSeconds(t - 13 * sim::kPsPerSecond), std::invalid_argument);
}

TEST(OscillatorEfc, CurveAndFilter) {
    OscillatorParams p = quiet();
    p.offset = 0.0;
    p.efcGain = 1e-7;
    p.efcNonlinearity = 0.05;
    p.efcTau = 1.0;
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(1));
    // Mid control is 2 V, the ends 0 V and 4 V; the quadratic term adds 5 %
    // of the linear term at the ends.
    EXPECT_EQ(osc.efcFraction(0.0), 0.0);
    EXPECT_NEAR(osc.efcFraction(262144.0), 2e-7 * 1.05, 1e-20);
    EXPECT_NEAR(osc.efcFraction(-262144.0), -2e-7 * 0.95, 1e-20);
    EXPECT_NEAR(osc.efcFraction(131072.0), 1e-7 * 1.025, 1e-20);
    // Beyond the rails the voltage stays at the rail.
    EXPECT_EQ(osc.efcFraction(1e6), osc.efcFraction(262144.0));

    // A step of the control reaches the oscillator through the first-order
    // filter: 63 % after one time constant, all of it after ten.
    EXPECT_EQ(osc.fractionalError(), 0.0);
    osc.setControl(0, 131072.0);
    osc.advanceTo(sim::seconds(1.0));
    const double d = 1.0 - std::exp(-1.0);  // volts above mid after 1 s
    EXPECT_NEAR(osc.efcVolts(), 2.0 + d, 1e-9);
    EXPECT_NEAR(osc.fractionalError(), 1e-7 * d * (1.0 + 0.05 * d / 2.0), 1e-16);
    osc.advanceTo(sim::seconds(10.0));
    EXPECT_NEAR(osc.fractionalError(), 1.025e-7, 1e-11);
    EXPECT_NEAR(osc.efcVolts(), 3.0, 1e-4);
}

TEST(OscillatorEfc, StreamWordsThroughTheConfiguredPath) {
    for (DacPath path : {DacPath::Pair16, DacPath::Sample24}) {
        OscillatorParams p = quiet();
        p.offset = 0.0;
        p.efcNonlinearity = 0.0;
        p.efcTau = 0.0;
        p.dac = path;
        Profile ambient{20.0, {}, 0.0, 86400.0};
        Oscillator osc(p, ambient, sim::Rng(1));
        // Control value 131072 on both streams.
        const uint16_t i2s1[] = {16384, 16384, 16384, 16384};
        const uint32_t bk = (131072u + 262144u) * 16u;
        const uint16_t w0 = static_cast<uint16_t>(bk >> 8), w1 = static_cast<uint16_t>((bk & 0xFF) << 8);
        const uint16_t i2s2[] = {w0, w1, 0x2B19, 0x8F00};
        if (path == DacPath::Pair16) {
            osc.setControlFromStream(0, i2s1, 4);
        } else {
            osc.setControlFromStream(0, i2s2, 4);
        }
        EXPECT_EQ(osc.control(), 131072.0);
        osc.advanceTo(sim::seconds(0.1));
        EXPECT_NEAR(osc.fractionalError(), 1e-7, 1e-15);
    }
}

// A step of 10 K in the ambient reaches the crystal through the oven's lag.
TEST(OscillatorTemperature, StepThroughOvenLag) {
    OscillatorParams p = quiet();
    p.offset = 0.0;
    p.tempco = 1e-11;
    p.ovenLag = 900.0;
    Profile ambient{20.0, {{100.0, 30.0, Shape::Step}}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(1));
    osc.advanceTo(sim::seconds(99.0));
    EXPECT_EQ(osc.fractionalError(), 0.0);
    osc.advanceTo(sim::seconds(1000.0));
    EXPECT_NEAR(osc.fractionalError(), 1e-10 * (1.0 - std::exp(-1.0)), 1e-12);
    EXPECT_NEAR(osc.breakdown().temperature, osc.fractionalError(), 1e-25);
    osc.advanceTo(sim::seconds(100.0 + 9000.0));
    EXPECT_NEAR(osc.fractionalError(), 1e-10, 1e-14);
    EXPECT_NEAR(osc.ovenTemperature(), 30.0, 1e-3);
}

TEST(OscillatorAging, LinearPerDay) {
    OscillatorParams p = quiet();
    p.offset = 1e-8;
    p.agingPerDay = 3e-11;
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(1));
    osc.advanceTo(sim::seconds(2 * 86400.0));
    EXPECT_NEAR(osc.fractionalError(), 1e-8 + 6e-11, 1e-18);
}

TEST(OscillatorWarmup, ColdStartSettlesAndPowerCycleRetraces) {
    OscillatorParams p = quiet();
    p.offset = 0.0;
    p.warmStart = false;
    p.warmupOffset = -1e-6;
    p.warmupTau = 180.0;
    p.coolingTau = 600.0;
    p.retrace = 1e-8;
    Profile ambient{20.0, {}, 0.0, 86400.0};
    Oscillator osc(p, ambient, sim::Rng(9));
    EXPECT_EQ(osc.fractionalError(), -1e-6);
    osc.advanceTo(sim::seconds(180.0));
    EXPECT_NEAR(osc.fractionalError(), -1e-6 * std::exp(-1.0), 1e-12);
    osc.advanceTo(sim::seconds(3600.0));
    EXPECT_NEAR(osc.fractionalError(), 0.0, 1e-13);

    // Off for 600 s: the oven loses 63 % of its heat; on again it warms up
    // once more and settles at a slightly different frequency (retrace).
    osc.setPowered(sim::seconds(3600.0), false);
    osc.setPowered(sim::seconds(4200.0), true);
    EXPECT_NEAR(osc.breakdown().warmup, -1e-6 * (1.0 - std::exp(-1.0)), 1e-11);
    osc.advanceTo(sim::seconds(4200.0 + 7200.0));
    const double retrace = osc.fractionalError();
    EXPECT_NE(retrace, 0.0);
    EXPECT_LT(std::abs(retrace), 5e-8);
    EXPECT_NEAR(osc.breakdown().offset, retrace, 1e-14);
}

}  // namespace
