// The disciplining loop against capture runs that go wrong in the world:
// a run abandoned half-way through its two capture streams, and a run with
// one PPS edge missing or one extra.  All on an exact world, so that any
// DAC step, fall-back or odd tick count is the loop's own doing.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_rig.h"

namespace {

using namespace faults;

struct Period {
    double time;
    long long measured, expected;
};

// The trace's "period T, E" lines.
std::vector<Period> periods(const Outcome& o) {
    std::vector<Period> p;
    for (const TraceLine& l : o.trace) {
        long long t = 0, e = 0;
        if (std::sscanf(l.text.c_str(), "period %lld, %lld", &t, &e) == 2) p.push_back(Period{l.time, t, e});
    }
    return p;
}

// The satellites drop to three just as a run's PPS stream has completed and
// its local pulse stream (half a second behind) has not: the run is
// abandoned with one of its two completion flags up.  The next run must
// not be taken for complete when only its pulse stream is.
TEST(LoopMends, RunAbandonedBetweenItsTwoStreamsLeavesNoHalfFinishedSnapshot) {
    const Outcome o = run("default.toml", 60,
                          exactWorld("[{ type = \"satellites\", at = 13.0, gps = 3, bds = 0 },"
                                     " { type = \"satellites\", at = 22.0, gps = 8, bds = 6 }]"));
    EXPECT_TRUE(o.resets.empty());
    ASSERT_GE(o.traced("capture fail PPS OK, STA 3", 13, 23), 5u) << "the runs were not abandoned";
    const std::vector<Period> p = periods(o);
    ASSERT_GE(p.size(), 5u);
    EXPECT_GT(p.back().time, 40) << "no run evaluated after the satellites came back";
    for (const Period& x : p) {
        EXPECT_EQ(x.measured, x.expected) << "run evaluated at " << x.time << " s";
    }
    EXPECT_EQ(o.traced("mode changed back"), 0u);
    EXPECT_EQ(o.traced("VCO-DAC", 13), 0u) << "a DAC step on an exact oscillator";
    EXPECT_EQ(o.modes(14).front(), 3) << "the abandoned mode-2 run was not measured again";
}

// A missing edge makes one interval of 2 s, an extra one two short ones.
// Such a run is not evaluated: one trace line, no record, no step, no mode
// change; the run is measured again in the same mode.  Both in a counted
// mode (16 s runs, where the error would have stepped the DAC) and in a
// phase mode (64 s runs, where it would have fallen back).
TEST(LoopMends, RunWithAMissingOrExtraPpsEdgeIsMeasuredAgainInTheSameMode) {
    struct Case {
        const char* event;
        double at;
        int mode;         // of the run the edge falls in
        double runStart;  // about when that run began
    };
    for (const Case c : {Case{"pps_missing", 32, 4, 23}, Case{"pps_extra", 32.35, 4, 23},
                         Case{"pps_missing", 100, 6, 76}, Case{"pps_extra", 100.62, 6, 76}}) {
        SCOPED_TRACE(std::string(c.event) + " at " + std::to_string(c.at));
        char timeline[96];
        std::snprintf(timeline, sizeof timeline, "[{ type = \"%s\", at = %g }]", c.event, c.at);
        const Outcome o = run("default.toml", c.mode == 4 ? 80 : 230, exactWorld(timeline));
        EXPECT_TRUE(o.resets.empty());
        ASSERT_EQ(o.traced("run not evaluated"), 1u);
        double dropped = 0;
        for (const TraceLine& l : o.trace) {
            if (l.text.find("run not evaluated") != std::string::npos) dropped = l.time;
        }
        EXPECT_GT(dropped, c.at);
        EXPECT_EQ(o.traced("mode changed back"), 0u);
        EXPECT_EQ(o.traced("VCO-DAC", c.runStart), 0u) << "a DAC step on an exact oscillator";
        EXPECT_TRUE(o.recordsIn(dropped - 0.5, dropped + 0.5).empty()) << "a record of the dropped run";
        for (const Period& x : periods(o)) {
            EXPECT_EQ(x.measured, x.expected) << "run evaluated at " << x.time << " s";
        }
        // Nothing between the last report before the drop and the first
        // after it: the same mode measured again, then the climb goes on.
        const std::vector<int> before = o.modes(c.runStart - 1, dropped);
        const std::vector<int> after = o.modes(dropped);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty()) << "the run was not measured again";
        EXPECT_EQ(before.back(), c.mode);
        EXPECT_EQ(after.front(), c.mode + 1);
    }
}

}  // namespace
