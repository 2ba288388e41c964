// The analysis after the run on small, made-up runs: which seconds the
// window takes, the pull-in and the window's figures, the holdover and the
// relock time of an outage, the PPS gap in the stability tables.
#include "report/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/analysis/adev.h"
#include "sim/rng.h"

namespace app::report {
namespace {

// Modes per second from (mode, seconds) runs.
std::vector<int8_t> ladder(std::initializer_list<std::pair<int, int>> steps) {
    std::vector<int8_t> m;
    for (auto [mode, n] : steps) m.insert(m.end(), static_cast<size_t>(n), static_cast<int8_t>(mode));
    return m;
}

// The seconds come back as written, from any second on; a file that
// cannot take them says so instead of losing them quietly.
TEST(SecondsStore, ReadsBackAndReportsAFullDisk) {
    SecondsStore store;
    ASSERT_TRUE(store.open()) << store.error();
    for (int k = 1; k <= 10000; ++k) {
        SecondSample s;
        s.y = k;
        s.mode = k % 12;
        store.add(s);
    }
    EXPECT_EQ(store.count(), 10000u);
    std::vector<double> got;
    ASSERT_TRUE(store.read(9998, 20000, [&](int64_t k, const SecondSample& s) {
        EXPECT_EQ(s.y, static_cast<double>(k));
        got.push_back(s.y);
    }));
    EXPECT_EQ(got, (std::vector<double>{9998, 9999, 10000}));
    store.add(SecondSample{});  // appending goes on after a read
    EXPECT_EQ(store.count(), 10001u);

    SecondsStore full;
    std::FILE* f = std::fopen("/dev/full", "w+b");
    if (f == nullptr) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(full.open(f));
    for (int k = 0; k < 10000 && !full.failed(); ++k) full.add(SecondSample{});
    EXPECT_TRUE(full.failed());
    EXPECT_NE(full.error().find("No space left"), std::string::npos) << full.error();
    EXPECT_FALSE(full.read(1, 10, [](int64_t, const SecondSample&) {}));
}

TEST(AnalysisWindow, FromTheHighestModeReachedAndHeld) {
    struct Case {
        const char* name;
        std::vector<int8_t> modes;
        std::optional<int64_t> from;
        int64_t wantFrom;
        std::optional<int> wantMode;
        bool locked;
    };
    const Case cases[] = {
        {"climbs and holds", ladder({{-1, 10}, {0, 5}, {1, 5}, {2, 100}}), {}, 21, 2, false},
        // Mode 4 for 10 s (less than its 16 s run), then back to 3: held is 3.
        {"brief visit", ladder({{-1, 10}, {3, 20}, {4, 10}, {3, 200}}), {}, 11, 3, false},
        // A higher mode counts as holding a lower one.
        {"held through a climb", ladder({{6, 100}, {7, 50}, {8, 300}, {7, 500}}), {}, 151, 8, true},
        {"never reported", ladder({{-1, 300}}), {}, 1, std::nullopt, false},
        {"chosen", ladder({{-1, 10}, {2, 100}}), 50, 50, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnalysisWindow w = chooseWindow(c.modes, c.from);
        EXPECT_EQ(w.from, c.wantFrom);
        EXPECT_EQ(w.to, static_cast<int64_t>(c.modes.size()));
        EXPECT_EQ(w.mode, c.wantMode);
        EXPECT_EQ(w.locked, c.locked);
        EXPECT_EQ(w.chosen, c.from.has_value());
        EXPECT_FALSE(w.how.empty());
    }
}

// A run that climbs to mode 8 at 200 s, loses the PPS for 60 s at 1000 s,
// falls back to 5 at 1100 s and is in mode 8 again at 1400 s.
class MadeUpRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_.open());
        sim::Rng rng(4);
        for (int64_t k = 1; k <= 3000; ++k) {
            SecondSample s;
            s.freeY = 1e-8 + 1e-11 * rng.normal();
            s.y = k < 200 ? 1e-7 / static_cast<double>(k) : 2e-12 * rng.normal();
            s.timeErrorNs = k < 200 ? 500.0 - static_cast<double>(k) : 10.0 + 0.01 * static_cast<double>(k - 200);
            const bool outage = k >= 1000 && k < 1060;
            if (!outage) s.ppsX = 20e-9 * rng.normal();
            s.mode = k < 50 ? -1 : k < 200 ? 3 : k < 1100 ? 8 : k < 1400 ? 5 : 8;
            store_.add(s);
        }
        timeline_.push_back({});
        timeline_.back().kind = sim::world::EventKind::PpsOutage;
        timeline_.back().at = 999.5;
        timeline_.back().duration = 60;
        in_.timeline = &timeline_;
        in_.haveFree = in_.havePps = in_.haveFreq = true;
        in_.firstReached[3] = 50;
        in_.firstReached[8] = 200;
    }
    SecondsStore store_;
    sim::world::Timeline timeline_;
    AnalysisInput in_;
};

TEST_F(MadeUpRun, WindowPullInAndOutage) {
    const RunAnalysis a = analyseRun(store_, in_);
    ASSERT_TRUE(a.error.empty()) << a.error;
    EXPECT_EQ(a.window.from, 200);
    EXPECT_EQ(a.window.mode, 8);
    EXPECT_TRUE(a.window.locked);
    EXPECT_EQ(a.pullInEnd, 199);
    EXPECT_DOUBLE_EQ(a.pullInFreq.worst, 1e-7);
    EXPECT_EQ(a.pullInFreq.worstAt, 1);
    EXPECT_EQ(a.pullInTimeNs.n, 199u);
    EXPECT_EQ(a.freq.n, 2801u);
    EXPECT_LT(a.freq.worst, 2e-11);
    EXPECT_EQ(a.fallbacksInWindow, 1);

    ASSERT_EQ(a.outages.size(), 1u);
    const Outage& o = a.outages[0];
    EXPECT_EQ(o.modeBefore, 8);
    EXPECT_EQ(o.lowestMode, 5);
    EXPECT_EQ(o.ppsBackAt, 1060);
    // Edges of seconds 1000 ... 1059 missing: the time error from 999 to 1059.
    ASSERT_TRUE(o.timeErrorBeforeNs && o.timeErrorEndNs);
    EXPECT_NEAR(o.timeErrorDriftNs(), 0.01 * 60, 1e-9);
    EXPECT_EQ(o.freq.n, 60u);
    ASSERT_TRUE(o.relockAfter.has_value());
    EXPECT_DOUBLE_EQ(*o.relockAfter, 1400.0 - 1059.0);
    ASSERT_EQ(a.timeline.size(), 1u);
    EXPECT_EQ(a.timeline[0].type, "pps_outage");

    // The verdicts a reader looks for.
    auto verdict = [&](const std::string& id) -> const Verdict* {
        for (const auto& v : a.verdicts) {
            if (v.id == id) return &v;
        }
        return nullptr;
    };
    ASSERT_NE(verdict("top_mode"), nullptr);
    EXPECT_EQ(verdict("top_mode")->ok, false);
    EXPECT_EQ(verdict("fallbacks_after_lock")->ok, false);
    EXPECT_EQ(verdict("mode_bounds")->ok, false);  // modes 0 ... 11 not all reached
    EXPECT_EQ(verdict("outage_1")->ok, true);
    EXPECT_NE(verdict("outage_1")->text.find("back in mode 8 341 s after its end"), std::string::npos)
        << verdict("outage_1")->text;
}

// The PPS series in the window has the outage's 60 seconds missing: its
// tables use complete terms only, exactly as the estimator on the record
// with those seconds unknown.
TEST_F(MadeUpRun, PpsGapFromCompleteTermsOnly) {
    const RunAnalysis a = analyseRun(store_, in_);
    const StabilityTable& pps = a.stability[1];
    ASSERT_TRUE(pps.available);
    EXPECT_EQ(pps.missing, 60u);
    std::vector<double> x;
    ASSERT_TRUE(store_.read(200, 3000, [&](int64_t, const SecondSample& s) { x.push_back(s.ppsX); }));
    for (sim::analysis::Deviation kind : kTableDeviations) {
        for (size_t m : {1u, 10u, 100u}) {
            const StabilityPoint* p = pps.at(kind, static_cast<double>(m));
            ASSERT_NE(p, nullptr);
            const auto want = sim::analysis::deviation(kind, x, 1.0, m);
            EXPECT_EQ(p->terms, want.terms);
            EXPECT_DOUBLE_EQ(p->value, want.value);
        }
    }
    // Fewer terms than the same window without the gap.
    EXPECT_LT(pps.at(sim::analysis::Deviation::Oadev, 100)->terms, 2801u - 200u);
}

// A fix that comes back after the event: the outage lasts until the first
// edge, and its figures run to there.
TEST_F(MadeUpRun, OutageLastsUntilThePpsIsBack) {
    timeline_.back().kind = sim::world::EventKind::FixLoss;
    timeline_.back().duration = 30;  // the edges stay away 30 s longer
    const RunAnalysis a = analyseRun(store_, in_);
    ASSERT_EQ(a.outages.size(), 1u);
    EXPECT_EQ(a.outages[0].type, "fix_loss");
    EXPECT_EQ(a.outages[0].ppsBackAt, 1060);
    EXPECT_EQ(a.outages[0].freq.n, 60u);
    EXPECT_DOUBLE_EQ(*a.outages[0].relockAfter, 1400.0 - 1059.0);
}

// Too few satellites is an outage while the PPS stays away; a change of
// the count that leaves the fix does not count.
TEST_F(MadeUpRun, SatelliteDropAsAnOutage) {
    timeline_.back().kind = sim::world::EventKind::Satellites;
    timeline_.back().at = 1000;
    timeline_.push_back(timeline_.back());
    timeline_.back().at = 1030;  // back to enough, but the fix takes until 1060: the same outage
    timeline_.push_back(timeline_.back());
    timeline_.back().at = 2000;  // the PPS goes on there
    const RunAnalysis a = analyseRun(store_, in_);
    ASSERT_EQ(a.timeline.size(), 3u);
    ASSERT_EQ(a.outages.size(), 1u);
    EXPECT_EQ(a.outages[0].type, "satellites");
    EXPECT_DOUBLE_EQ(a.outages[0].duration, 60.0);
    EXPECT_EQ(a.outages[0].ppsBackAt, 1060);
}

TEST_F(MadeUpRun, ChosenWindow) {
    in_.from = 1500;
    const RunAnalysis a = analyseRun(store_, in_);
    EXPECT_EQ(a.window.from, 1500);
    EXPECT_TRUE(a.window.chosen);
    EXPECT_EQ(a.freq.n, 1501u);
    EXPECT_EQ(a.fallbacksInWindow, 0);
    EXPECT_EQ(a.stability[1].missing, 0u);  // the outage is before it
    EXPECT_EQ(a.pullInEnd, 1499);
}

}  // namespace
}  // namespace app::report
