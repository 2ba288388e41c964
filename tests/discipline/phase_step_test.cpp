// Phase step: significance of the fitted slope, agreement with the counted
// error, and the adaptive step size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "discipline/freq_ctrl.h"
#include "support/trace_capture.h"

namespace {

const char* const NOT_IN_RANGE = "* reg.r and reg.a are not in range\n";

reg_type fit(float r, float a, float ave = 100.0f) {
    reg_type reg{};
    reg.r = r;
    reg.a = a;
    reg.ave = ave;
    return reg;
}

class PhaseStep : public testing::Test {
protected:
    void SetUp() override {
        trace_capture::enable(true, true);
        // Known state whatever came before: a flat, non-significant fit in
        // the longest mode drops the step size to 0 and sets the polarity
        // to +1, so the next doubling yields the floor of 1.
        gpsdoStatus.mode = 11;
        adjustPhaseDiff(fit(0.01f, 0.0f));
        trace_capture::clear();
    }

    struct Call {
        uint8_t mode;
        float r;
        float a;
        int32_t freqDiff;
        int expected;
        bool reportsNotInRange;
    };

    void expectSequence(const std::vector<Call>& calls, float ave = 100.0f) {
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            trace_capture::clear();
            gpsdoStatus.mode = c.mode;
            gpsdoStatus.freqDiff = c.freqDiff;
            EXPECT_EQ(adjustPhaseDiff(fit(c.r, c.a, ave)), c.expected) << "call " << i;
            EXPECT_EQ(trace_capture::joined(), c.reportsNotInRange ? NOT_IN_RANGE : "")
                << "call " << i;
        }
    }
};

TEST_F(PhaseStep, StepSizeDoublesUpToTheModeLimitAndHalvesOnAFlip) {
    std::vector<Call> calls;
    // Slow by both measures, correlation of one sign: 1, 2, 4, ... 512.
    for (int size = 1; size <= 512; size *= 2) {
        calls.push_back({5, 0.5f, 0.02f, -3, size, false});
    }
    calls.push_back({5, 0.5f, 0.02f, -3, 512, false});   // mode 5 limit
    calls.push_back({7, 0.5f, 0.02f, -3, 256, false});   // mode 7 limit
    calls.push_back({7, -0.5f, -0.02f, 5, -128, false});  // flip, fast by both
    calls.push_back({7, -0.5f, -0.02f, 5, -256, false});
    expectSequence(calls);
}

TEST_F(PhaseStep, DisagreementHalvesAndGivesNoStep) {
    expectSequence({
        {6, 0.9f, 0.5f, -2, 1, false},
        {6, 0.9f, 0.5f, -2, 2, false},
        {6, 0.9f, 0.5f, -2, 4, false},
        // Phase says slow, count says fast: 8 halved to 4, no step.
        {6, 0.9f, 0.5f, +2, 0, false},
        // A zero counted error agrees with nothing: 8 halved to 4.
        {6, 0.9f, 0.5f, 0, 0, false},
        {6, 0.9f, 0.5f, -2, 8, false},
        // A NaN slope with a significant correlation: no step.
        {6, 0.9f, std::numeric_limits<float>::quiet_NaN(), -2, 0, false},
        {6, 0.9f, 0.5f, -2, 16, false},
    });
}

TEST_F(PhaseStep, SignificanceThreshold) {
    // N = 64, tCrit 1.998: r = 0.2 gives t = 1.607, r = 0.25 gives 2.033.
    expectSequence({
        {6, 0.2f, 0.01f, -1, 0, true},
        {6, 0.25f, 0.01f, -1, 2, false},  // the size grew meanwhile: 1 -> 2
        {6, -0.2f, -0.01f, 1, 0, true},   // flip: 2
        {6, -0.25f, -0.01f, 1, -2, false},
    });
}

TEST_F(PhaseStep, CorrelationAtAndBeyondOne) {
    expectSequence({
        // A perfect ramp rounded to just above 1: t is NaN, not significant.
        {5, 1.0000001f, 1.0f, -5, 0, true},
        // Exactly 1: t is infinite, significant.
        {5, 1.0f, 1.0f, -5, 2, false},
        {5, -1.0000001f, -1.0f, 5, 0, true},
        {5, std::numeric_limits<float>::quiet_NaN(), 1.0f, -5, 0, true},
    });
}

TEST_F(PhaseStep, LongRunsDropTheStepForAFlatPhase) {
    expectSequence({
        {11, 0.9f, 0.01f, -1, 1, false},
        {11, 0.9f, 0.01f, -1, 2, false},
        {11, 0.9f, 0.01f, -1, 4, false},
        {11, 0.9f, 0.01f, -1, 8, false},
        {11, 0.9f, 0.01f, -1, 16, false},
        // Not significant, |a| < 0.001 with size 16: size becomes 1.
        {11, 0.01f, 0.0005f, -1, 0, true},
        {11, 0.9f, 0.01f, -1, 2, false},
        {11, 0.9f, 0.01f, -1, 4, false},
        {11, 0.9f, 0.01f, -1, 8, false},
        // Not significant and |a| < 0.0001: size 0, so the next is 1.
        {11, 0.01f, 0.00005f, -1, 0, true},
        {11, 0.9f, 0.01f, -1, 1, false},
        // Significant but disagreeing with a flat slope: 0 as well.
        {11, 0.9f, 0.00005f, +1, 0, false},
        {11, 0.9f, 0.01f, -1, 1, false},
        // Mode 9 (N = 512) does not apply the flat-phase rules.
        {9, 0.9f, 0.01f, -1, 2, false},
        {9, 0.9f, 0.01f, -1, 4, false},
        {9, 0.01f, 0.00005f, -1, 0, true},
        {9, 0.9f, 0.01f, -1, 16, false},
    });
}

// While the local pulse is realigned (|mean phase| > 50000 ticks) no step
// is taken and the step size and polarity stay as they were, so the
// sequence carries on as if the call had not happened.
TEST_F(PhaseStep, NoStepWhileThePulseIsRealigned) {
    expectSequence({
        {7, 0.5f, 0.02f, -3, 1, false},
        {7, 0.5f, 0.02f, -3, 2, false},
    });
    const float aves[] = {60000.0f, -60000.0f, 50001.0f, std::numeric_limits<float>::infinity()};
    for (float ave : aves) {
        expectSequence({{7, -0.9f, -0.5f, +3, 0, false}, {7, 0.9f, 0.5f, -3, 0, false}}, ave);
    }
    expectSequence({
        {7, 0.5f, 0.02f, -3, 4, false},
        {7, 0.5f, 0.02f, -3, 8, false},
    });
    // 50000 itself is still evaluated.
    expectSequence({{7, 0.5f, 0.02f, -3, 16, false}}, -50000.0f);
}

}  // namespace
