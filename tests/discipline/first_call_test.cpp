// The first call of each step computation after start-up, which depends on
// the initial step sizes, and the start-up values of the shared state.
// Each of these runs alone in a new process, so that nothing has called or
// changed them before.
#include <gtest/gtest.h>

#include "discipline/freq_ctrl.h"
#include "fresh_process.h"
#include "support/trace_capture.h"
#include "support_stubs.h"

namespace {

constexpr uint64_t SECOND = 100000000u;

// Before anything has run: the start-up values of the shared state.
TEST(FreshState, StartUpValues) {
    if (!testsupport::inFreshProcess()) return;
    EXPECT_EQ(gpsdoStatus.mode, 0);
    EXPECT_EQ(gpsdoStatus.refCaptureNum, 0);
    EXPECT_EQ(gpsdoStatus.genCaptureNum, 0);
    EXPECT_EQ(gpsdoStatus.ppsOk, 0);
    EXPECT_STREQ(gpsdoStatus.freqStr, "");
    EXPECT_EQ(gpsdoParam.refBuf, ref_capture_raw);
    EXPECT_EQ(gpsdoParam.genBuf, gen_capture_raw);
    EXPECT_EQ(dac32, 0);
    EXPECT_EQ(dacVco[0], 10000);
    EXPECT_EQ(dacVco[1], 10000);
    const int16_t words24[4] = {0x1234, 0x2678, 0x1345, 0x3456};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dacVco24[i], words24[i]);
    EXPECT_EQ(dacVco24bk, 0x12342678);
    EXPECT_EQ(dacVcoPrev[0] | dacVcoPrev[1] | dacVco24PrevCpt[0] | dacVco24PrevCpt[1], 0);
    EXPECT_EQ(bkOk | rcnt | gcnt | refCaptureStatus | genCaptureStatus | resetTim3CntEnb, 0);
    EXPECT_EQ(captureRemain, 0);
}

TEST(LoopParameters, TableAndAccessor) {
    const struct {
        uint16_t captureNum;
        int16_t advance, fallback;
        uint8_t freqCtrl, phaseCtrl, dacCh;
        uint16_t maxStep;
        double tCrit;
    } rows[ADJUST_MODES] = {
        {1, 2, 4, 1, 0, 3, 16384, 12.706},   {2, 2, 4, 1, 0, 3, 4096, 4.303},
        {4, 2, 4, 1, 0, 3, 2048, 2.776},     {8, 2, 4, 1, 0, 3, 2048, 2.306},
        {16, 2, 4, 1, 0, 3, 1024, 2.120},    {32, 2, 10, 1, 1, 3, 512, 2.037},
        {64, 2, 12, 1, 1, 3, 512, 1.998},    {128, 2, 16, 0, 1, 3, 256, 1.979},
        {256, 2, 15, 0, 1, 3, 256, 1.969},   {512, 2, 15, 0, 1, 2, 128, 1.965},
        {1024, 1, 8, 0, 1, 2, 32, 1.962},    {2048, 0, 6, 0, 1, 2, 16, 1.962},
    };
    for (unsigned m = 0; m < ADJUST_MODES; ++m) {
        const adjust_type r = getAdjustParameter(m);
        EXPECT_EQ(r.captureNum, rows[m].captureNum) << m;
        EXPECT_EQ(r.advanceLimit, rows[m].advance) << m;
        EXPECT_EQ(r.fallbackLimit, rows[m].fallback) << m;
        EXPECT_EQ(r.freqCtrl, rows[m].freqCtrl) << m;
        EXPECT_EQ(r.phaseCtrl, rows[m].phaseCtrl) << m;
        EXPECT_EQ(r.dacCh, rows[m].dacCh) << m;
        EXPECT_EQ(r.maxStep, rows[m].maxStep) << m;
        EXPECT_EQ(r.tCrit, static_cast<float>(rows[m].tCrit)) << m;
    }
    for (unsigned index : {12u, 13u, 255u, 65535u}) {
        const adjust_type r = getAdjustParameter(index);
        EXPECT_EQ(r.captureNum, 2048) << index;
        EXPECT_EQ(r.maxStep, 16) << index;
    }
}

TEST(FirstCall, FrequencyStepStartsAtTheModeLimit) {
    if (!testsupport::inFreshProcess()) return;
    trace_capture::enable(true, true);
    trace_capture::clear();
    lcdPosts().clear();
    gpsdoStatus.mode = 0;
    // 32766 + 4096, limited to 16384; then reset to 256 by the large error.
    EXPECT_EQ(adjustFreq2(SECOND + 100, SECOND, 0), -16384);
    EXPECT_EQ(trace_capture::joined(), "mode 0, diff 100\n");
    ASSERT_EQ(lcdPosts().size(), 1u);
    EXPECT_EQ(lcdPosts()[0], (LcdPost{"M00", 3, 0}));
    EXPECT_EQ(adjustFreq2(SECOND + 60, SECOND, 0), -4352);
}

TEST(FirstCall, PhaseStepStartsAtOne) {
    if (!testsupport::inFreshProcess()) return;
    trace_capture::enable(true, true);
    trace_capture::clear();
    gpsdoStatus.mode = 5;
    gpsdoStatus.freqDiff = -3;
    reg_type reg{};
    reg.r = 0.5f;  // t = 0.5 sqrt(30) / sqrt(0.75) = 3.16 > 2.037
    reg.a = 0.02f;
    reg.ave = 100.0f;
    EXPECT_EQ(adjustPhaseDiff(reg), 2);
    // The same with the count disagreeing: 4 halved to 2, no step; the
    // next agreeing call doubles from 2.
    gpsdoStatus.freqDiff = +3;
    EXPECT_EQ(adjustPhaseDiff(reg), 0);
    gpsdoStatus.freqDiff = -3;
    EXPECT_EQ(adjustPhaseDiff(reg), 4);
    EXPECT_EQ(trace_capture::joined(), "");
}

}  // namespace
