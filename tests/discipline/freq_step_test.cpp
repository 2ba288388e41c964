// Frequency step: counting a run's ticks, the adaptive step size and the
// mode ladder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "discipline/freq_ctrl.h"
#include "support/trace_capture.h"
#include "support_stubs.h"

namespace {

constexpr uint64_t SECOND = 100000000u;

class FreqStep : public testing::Test {
protected:
    void SetUp() override {
        trace_capture::enable(true, true);
        // Whatever earlier runs left, a large error in mode 0 leaves the
        // step size at 256 and the polarity at +1.
        gpsdoStatus.mode = 0;
        adjustFreq2(SECOND + 100, SECOND, 0);
        trace_capture::clear();
        lcdPosts().clear();
    }

    // One run of the mode in gpsdoStatus with error d ticks.
    int run(int64_t d) {
        const uint8_t mode = gpsdoStatus.mode;
        const uint64_t expected = getAdjustParameter(mode).captureNum * SECOND;
        return adjustFreq2(expected + static_cast<uint64_t>(d), expected, mode);
    }
};

struct Run {
    int64_t d;
    int step;          // returned S
    uint8_t modeAfter;
    const char* trace;
};

void expectSequence(const std::vector<Run>& runs, const std::function<int(int64_t)>& run) {
    for (size_t i = 0; i < runs.size(); ++i) {
        trace_capture::clear();
        lcdPosts().clear();
        const Run& r = runs[i];
        EXPECT_EQ(run(r.d), r.step) << "run " << i;
        EXPECT_EQ(gpsdoStatus.mode, r.modeAfter) << "run " << i;
        EXPECT_EQ(gpsdoStatus.freqDiff, static_cast<int32_t>(r.d)) << "run " << i;
        EXPECT_EQ(trace_capture::joined(), r.trace) << "run " << i;
        char lcd[8];
        snprintf(lcd, sizeof lcd, "M%02d", r.modeAfter);
        ASSERT_EQ(lcdPosts().size(), 1u) << "run " << i;
        EXPECT_EQ(lcdPosts()[0], (LcdPost{lcd, 3, 0})) << "run " << i;
    }
}

TEST_F(FreqStep, ModeZeroResetsTheStepAfterLargeErrors) {
    expectSequence(
        {
            {+60, -4352, 0, "mode 0, diff 60\n"},   // 256 + 16384/4, then back to 256
            {-60, +128, 0, "mode 0, diff -60\n"},   // sign flip: 256 / 2
            {-60, +4352, 0, "mode 0, diff -60\n"},  // same sign again
            {+5, -128, 0, "mode 0, diff 5\n"},
        },
        [this](int64_t d) { return run(d); });
}

TEST_F(FreqStep, ClimbsTheLadderAndFallsBack) {
    expectSequence(
        {
            {+2, 0, 1, "mode 1, diff 2\n"},   // within 2: advance, no step (size 256 + 4096)
            {-1, 0, 2, "mode 2, diff -1\n"},  // flip: 4352 / 2 = 2176
            {0, 0, 3, "mode 3, diff 0\n"},    // 2176 + 512, capped at 2048
            {+3, -2048, 3, "mode 3, diff 3\n"},  // between the limits: step, mode kept
            {-3, +1024, 3, "mode 3, diff -3\n"},
            // Beyond the fall-back limit: the step uses the size before it
            // doubles.
            {-5, +1536, 2, "mode changed back to 2, diff -5\nmode 2, diff -5\n"},
            // 3072 + 512 = 3584, capped at mode 2's 2048.
            {-4, +2048, 2, "mode 2, diff -4\n"},
            {+9, -1024, 1, "mode changed back to 1, diff 9\nmode 1, diff 9\n"},
            // 2048 + 1024 = 3072 (mode 1 allows 4096).
            {+4, -3072, 1, "mode 1, diff 4\n"},
            {+5, -4096, 0, "mode changed back to 0, diff 5\nmode 0, diff 5\n"},
            // 8192 + 4096; mode 0 then resets the size to 256.
            {+5, -12288, 0, "mode 0, diff 5\n"},
        },
        [this](int64_t d) { return run(d); });
}

TEST_F(FreqStep, StepsIntoTheTopModeAndStaysThere) {
    gpsdoStatus.mode = 10;  // limits 1 and 8
    expectSequence(
        {
            {+1, 0, 11, "mode 11, diff 1\n"},  // within mode 10's limit: up to the top
            // The top mode's advance limit is 0: only an exact count is
            // within it, and there is no mode above.
            {0, 0, 11, "mode 11, diff 0\n"},
            {+1, -16, 11, "mode 11, diff 1\n"},  // size capped at mode 11's 16
            {-6, +8, 11, "mode 11, diff -6\n"},
            {-7, +12, 10, "mode changed back to 10, diff -7\nmode 10, diff -7\n"},
        },
        [this](int64_t d) { return run(d); });
}

TEST_F(FreqStep, ZeroErrorCountsAsPositivePolarity) {
    gpsdoStatus.mode = 3;  // limits 2 and 4
    expectSequence(
        {
            {-3, +128, 3, "mode 3, diff -3\n"},  // flip from +1: 256 / 2
            {0, 0, 4, "mode 4, diff 0\n"},       // same as before: grows to 640
            // After d = 0 the polarity is +1: a positive error keeps it
            // (640 + 256 = 896) rather than halving.
            {+3, -896, 4, "mode 4, diff 3\n"},
        },
        [this](int64_t d) { return run(d); });
}

TEST_F(FreqStep, ErrorBeyond32BitsKeepsItsLowWord) {
    // A run whose ticks exceed the nominal by 5e9 (impossible for a locked
    // loop, but the arithmetic must hold): freqDiff is the low 32 bits.
    gpsdoStatus.mode = 5;
    const uint64_t expected = 32 * SECOND;
    const int s = adjustFreq2(expected + 5000000000ull, expected, 5);
    EXPECT_EQ(gpsdoStatus.freqDiff, 705032704);
    EXPECT_EQ(gpsdoStatus.mode, 4);
    EXPECT_LT(s, 0);
    EXPECT_EQ(trace_capture::joined(),
              "mode changed back to 4, diff 705032704\nmode 4, diff 705032704\n");
    // Slow by far more than 2^31 ticks: a positive step.
    gpsdoStatus.mode = 5;
    EXPECT_GT(adjustFreq2(expected, expected + 5000000000ull, 5), 0);
}

class CountRun : public FreqStep {
protected:
    void fill(uint32_t start, const std::vector<int32_t>& periodErrors) {
        ref_capture[0] = start;
        for (size_t i = 0; i < periodErrors.size(); ++i) {
            ref_capture[i + 1] = ref_capture[i] + static_cast<uint32_t>(SECOND + periodErrors[i]);
        }
        gpsdoStatus.refCaptureNum = static_cast<uint16_t>(periodErrors.size());
        bkOk = 1;
    }
    void TearDown() override { bkOk = 0; }
};

TEST_F(CountRun, NothingWaiting) {
    bkOk = 0;
    gpsdoStatus.countFreq = 1.5;
    EXPECT_EQ(freqVcoAdjust(0), 0);
    EXPECT_EQ(trace_capture::bytes(), "");
    EXPECT_EQ(gpsdoStatus.countFreq, 1.5);
}

TEST_F(CountRun, PeriodsAcrossTheTimerWrap) {
    gpsdoStatus.mode = 2;  // captureNum 4
    // Starts 1.5 s before the wrap: the second period ends numerically
    // below its start.
    fill(0xFFFFFFFFu - 150000000u, {+3, -2, +5, 0});
    const int s = freqVcoAdjust(2);
    EXPECT_EQ(trace_capture::joined(),
              "capture num  4\n"
              "freq_max: 100000005\n"
              "freq_min: 99999998\n"
              "freq_ave: 100000001\n"
              "period 400000006, 400000000\n"
              "mode changed back to 1, diff 6\n"
              "mode 1, diff 6\n");
    EXPECT_DOUBLE_EQ(gpsdoStatus.countFreq, 400000006.0 / 40.0);
    EXPECT_EQ(gpsdoStatus.freqDiff, 6);
    EXPECT_EQ(s, -768);  // 256 + 2048/4; fall-back limit 4 exceeded: mode 2 -> 1
    EXPECT_EQ(gpsdoStatus.mode, 1);
}

TEST_F(CountRun, LongRunTotalsAreWrittenInFull) {
    gpsdoStatus.mode = 11;
    std::vector<int32_t> errors(2048, 0);
    errors[100] = -1;
    errors[2000] = +2;
    fill(12345u, errors);
    freqVcoAdjust(11);
    const std::string trace = trace_capture::joined();
    EXPECT_NE(trace.find("capture num  2048\nfreq_max: 100000002\nfreq_min: 99999999\n"
                         "freq_ave: 100000000\nperiod 204800000001, 204800000000\n"),
              std::string::npos)
        << trace;
    EXPECT_DOUBLE_EQ(gpsdoStatus.countFreq, 204800000001.0 / 20480.0);
    EXPECT_EQ(gpsdoStatus.freqDiff, 1);
    EXPECT_EQ(gpsdoStatus.mode, 11);  // 1 > advance limit 0, within fall-back limit 6
    EXPECT_NE(trace.find("mode 11, diff 1\n"), std::string::npos);
}

TEST_F(CountRun, EmptyRun) {
    gpsdoStatus.refCaptureNum = 0;
    bkOk = 1;
    freqVcoAdjust(0);
    EXPECT_EQ(trace_capture::joined(),
              "capture num  0\nfreq_max: 0\nfreq_min: 0\nfreq_ave: 0\nperiod 0, 0\n"
              "mode 0, diff -100000000\n");
    EXPECT_TRUE(std::isnan(gpsdoStatus.countFreq));
}

}  // namespace
