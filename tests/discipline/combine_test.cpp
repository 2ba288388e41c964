// How one evaluation's frequency step F and phase step P become the DAC
// step, as in modes 5 and 6 where both methods steer (and in modes 0 to 4,
// where P is F, and 7 to 11, where F is P).
#include <gtest/gtest.h>

#include <string>

#include "discipline/freq_ctrl.h"
#include "support/trace_capture.h"

namespace {

TEST(CombineSteps, LargerStepOfTheCommonDirectionOrNoneAndOnlyAZeroIsReported) {
    struct Case {
        int32_t f, p;
        int16_t step;
        const char* trace;  // "" for none
    };
    const Case cases[] = {
        {300, 512, 512, ""},
        {512, 300, 512, ""},
        {300, -512, 0, ""},  // the two disagree: no step, no message
        {-300, 512, 0, ""},
        {-300, -16, -300, ""},
        {-16, -300, -300, ""},
        {7, 7, 7, ""},
        {0, 0, 0, "** compVcoDac 0, compPhaseDac 0, DAC not adjusted\n"},  // modes 0 to 4: P is F
        {0, 24, 0, "** compVcoDac 0, compPhaseDac 24, DAC not adjusted\n"},
        {-1024, 0, 0, "** compVcoDac -1024, compPhaseDac 0, DAC not adjusted\n"},
        {32767, 1, 32767, ""},
        {-32768, -1, -32768, ""},
    };
    trace_capture::enable(true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.f) + " / " + std::to_string(c.p));
        trace_capture::clear();
        EXPECT_EQ(combineSteps(c.f, c.p), c.step);
        EXPECT_EQ(trace_capture::joined(), c.trace);
    }
}

}  // namespace
