// The first call of each step computation after start-up, which depends on
// the initial step sizes.  Its own executable, so that nothing has called
// them before.
#include <gtest/gtest.h>

#include "discipline/freq_ctrl.h"
#include "support/trace_capture.h"
#include "support_stubs.h"

namespace {

constexpr uint64_t SECOND = 100000000u;

TEST(FirstCall, FrequencyStepStartsAtTheModeLimit) {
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
