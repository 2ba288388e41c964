// Single-shot receiver events of the timeline: a missing PPS edge, a
// spurious one, a burst of garbage on the line; from the scenario text to
// what the receiver sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "receiver_support.h"
#include "sim/world/gnss_receiver.h"
#include "sim/world/scenario.h"

namespace {

using namespace sim::world;
using sim::kPsPerSecond;
using sim::TruePs;
using worldtest::Collector;
using worldtest::Line;

const UtcDateTime kStart{2024, 3, 10, 8, 0, 0};

TimelineEvent at(EventKind kind, double t) {
    TimelineEvent e;
    e.kind = kind;
    e.at = t;
    return e;
}

int64_t secondOf(TruePs t) { return (t + kPsPerSecond / 2) / kPsPerSecond; }

// ------------------------------------------------------------------ loader

TEST(ReceiverEventsLoader, ReadsTheNewEventTypes) {
    const LoadResult r = loadScenarioText(R"([[timeline]]
type = "pps_missing"
at = 4000
[[timeline]]
type = "pps_extra"
at = 4200.35
[[timeline]]
type = "garbage_burst"
at = 300.5
length = 2000
)",
                                          "e.toml");
    ASSERT_TRUE(r.ok) << r.error;
    const Timeline& tl = r.scenario.timeline;
    ASSERT_EQ(tl.size(), 3u);
    EXPECT_EQ(tl[0].kind, EventKind::PpsMissing);
    EXPECT_EQ(tl[0].at, 4000.0);
    EXPECT_EQ(tl[1].kind, EventKind::PpsExtra);
    EXPECT_EQ(tl[1].at, 4200.35);
    EXPECT_EQ(tl[2].kind, EventKind::GarbageBurst);
    EXPECT_EQ(tl[2].length, 2000);
    EXPECT_STREQ(eventKindName(EventKind::GarbageBurst), "garbage_burst");
    EXPECT_STREQ(eventKindName(EventKind::PpsMissing), "pps_missing");
    EXPECT_STREQ(eventKindName(EventKind::PpsExtra), "pps_extra");

    // The same through an override.
    Scenario s;
    const OverrideResult o = applyOverride(s, "timeline=[{ type = \"garbage_burst\", at = 10, length = 5 }]");
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(s.timeline.size(), 1u);
    EXPECT_EQ(s.timeline[0].length, 5);
}

TEST(ReceiverEventsLoader, RejectsMalformedEvents) {
    struct Bad {
        const char* text;
        std::vector<std::string> mustContain;
    };
    const Bad cases[] = {
        {"[[timeline]]\ntype = \"garbage_burst\"\nat = 5\n", {"bad.toml:1:", "timeline[1]", "needs a \"length\""}},
        {"[[timeline]]\ntype = \"garbage_burst\"\nat = 5\nlength = 0\n", {"bad.toml:4:", "\"length\"", "1 to 65536"}},
        {"[[timeline]]\ntype = \"garbage_burst\"\nat = 5\nlength = 70000\n", {"\"length\"", "1 to 65536"}},
        {"[[timeline]]\ntype = \"garbage_burst\"\nat = 5\nlength = 2.5\n", {"\"length\"", "expected an integer"}},
        {"[[timeline]]\ntype = \"garbage_burst\"\nat = 5\nlength = 9\nduration = 3\n",
         {"bad.toml:5:", "unknown key \"duration\""}},
        {"[[timeline]]\ntype = \"pps_missing\"\nat = 5\nduration = 3\n", {"unknown key \"duration\""}},
        {"[[timeline]]\ntype = \"pps_extra\"\nat = 5\nlength = 3\n", {"unknown key \"length\""}},
        {"[[timeline]]\ntype = \"pps_extra\"\n", {"needs \"at\""}},
        {"[[timeline]]\ntype = \"pps_missing\"\nat = -1\n", {"\"at\"", "0 to 1e+07"}},
        {"[[timeline]]\ntype = \"corruption\"\nat = 5\nduration = 3\nlength = 3\n", {"unknown key \"length\""}},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadResult r = loadScenarioText(c.text, "bad.toml");
        ASSERT_FALSE(r.ok);
        for (const std::string& part : c.mustContain) EXPECT_NE(r.error.find(part), std::string::npos) << r.error;
    }
}

// ------------------------------------------------------------------ PPS

struct Sent {
    Collector c;
    GnssReceiver::Stats stats;
    std::vector<int64_t> edgeSeconds() const {
        std::vector<int64_t> v;
        for (TruePs t : c.rises) v.push_back(secondOf(t));
        return v;
    }
};

Sent send(const Timeline& tl, double until, ReceiverParams p = {}) {
    p.ttff = 5.0;
    GnssReceiver rx(p, kStart, sim::Rng(3), tl);
    Sent r;
    rx.advanceTo(sim::seconds(until), r.c);
    r.stats = rx.stats();
    return r;
}

// Exactly the edge of the first second at or after `at` is missing; the
// other edges are where they would have been, to the picosecond.
TEST(ReceiverEventsPps, MissingEdgeTakesOutOneSecond) {
    const Sent plain = send({}, 60);
    for (const double t : {30.0, 29.4, 29.9999}) {
        SCOPED_TRACE(t);
        const Sent r = send({at(EventKind::PpsMissing, t)}, 60);
        std::vector<TruePs> expected;
        for (TruePs e : plain.c.rises) {
            if (secondOf(e) != 30) expected.push_back(e);
        }
        EXPECT_EQ(r.c.rises, expected);
        EXPECT_EQ(r.c.falls.size(), expected.size());
        // The sentences are not touched.
        EXPECT_EQ(r.c.lines().size(), plain.c.lines().size());
    }
}

TEST(ReceiverEventsPps, ExtraPulseRisesAtItsTimeAndMergesWithTheReceiversOwn) {
    const Sent plain = send({}, 60);
    struct Case {
        const char* name;
        double at;
        bool seen;  // a rise of its own
    };
    const Case cases[] = {
        {"mid-second", 40.5, true},
        {"just before the next edge, ending inside it", 40.95, true},
        {"inside the receiver's pulse", 40.05, false},
        {"before the first fix", 2.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent r = send({at(EventKind::PpsExtra, c.at)}, 60);
        const TruePs rise = sim::seconds(c.at);
        std::vector<TruePs> rises = r.c.rises;
        const auto it = std::find(rises.begin(), rises.end(), rise);
        EXPECT_EQ(it != rises.end(), c.seen);
        EXPECT_EQ(r.stats.extraEdges, 1u);
        if (it != rises.end()) rises.erase(it);
        // Every edge of the receiver's own is still there, except one that
        // rose while the spurious pulse held the line high.
        if (std::string(c.name).find("ending inside") != std::string::npos) {
            EXPECT_EQ(rises.size() + 1, plain.c.rises.size());
        } else {
            EXPECT_EQ(rises, plain.c.rises);
        }
        // Levels alternate: each rise has its fall, width 0.1 s unless merged.
        ASSERT_EQ(r.c.rises.size(), r.c.falls.size());
        for (size_t i = 0; i < r.c.rises.size(); ++i) {
            EXPECT_LT(r.c.rises[i], r.c.falls[i]);
            if (i + 1 < r.c.rises.size()) {
                EXPECT_LT(r.c.falls[i], r.c.rises[i + 1]);
            }
        }
        if (c.seen) {
            const size_t i = static_cast<size_t>(
                std::find(r.c.rises.begin(), r.c.rises.end(), rise) - r.c.rises.begin());
            EXPECT_GE(r.c.falls[i] - rise, sim::seconds(0.1));
        }
    }
}

TEST(ReceiverEventsPps, NoExtraPulseWhileTheReceiverIsOff) {
    TimelineEvent cycle = at(EventKind::PowerCycle, 20.0);
    cycle.duration = 10.0;
    const Sent r = send({cycle, at(EventKind::PpsExtra, 25.0)}, 60);
    EXPECT_EQ(r.stats.extraEdges, 0u);
    for (TruePs t : r.c.rises) EXPECT_FALSE(t >= sim::seconds(20) && t < sim::seconds(30)) << sim::toSeconds(t);
}

// ------------------------------------------------------------------ garbage burst

// The burst is one unbroken run of `length` bytes at the line's byte rate,
// with no line end in it; it starts at its time or when the line is free,
// never inside a sentence; every sentence around it is intact.
TEST(ReceiverEventsBurst, OneUnbrokenRunWithoutLineEnds) {
    for (const double t : {20.5, 20.05, 20.3}) {
        SCOPED_TRACE(t);
        TimelineEvent b = at(EventKind::GarbageBurst, t);
        b.length = 2000;
        const Sent r = send({b}, 40);
        EXPECT_EQ(r.stats.burstBytes, 2000u);
        const auto& bytes = r.c.bytes;
        // The burst: the first byte at or after t that follows a line end
        // and has no line end in the next 1000 bytes.
        auto lineEndWithin = [&](size_t i, size_t n) {
            for (size_t j = i; j < std::min(bytes.size(), i + n); ++j) {
                if (bytes[j].value == '\n' || bytes[j].value == '\r') return true;
            }
            return false;
        };
        size_t first = 1;
        while (first < bytes.size() &&
               (bytes[first].start < sim::seconds(t) || bytes[first - 1].value != '\n' || lineEndWithin(first, 1000))) {
            ++first;
        }
        ASSERT_LT(first + 2000, bytes.size());
        const TruePs period = kPsPerSecond * 10 / 9600;
        for (size_t i = first; i < first + 2000; ++i) {
            EXPECT_NE(bytes[i].value, '\r');
            EXPECT_NE(bytes[i].value, '\n');
            if (i > first) {
                EXPECT_NEAR(static_cast<double>(bytes[i].start - bytes[i - 1].end), 0.0, 1.0);
            }
            EXPECT_NEAR(static_cast<double>(bytes[i].end - bytes[i].start), static_cast<double>(period), 1.0);
        }
        EXPECT_EQ(bytes[first + 2000].value, '$') << "the next byte starts a sentence";
        // The line is busy for 2.1 s: the seconds that find it so are dropped.
        EXPECT_GE(r.stats.droppedSeconds, 1u);
        EXPECT_LE(r.stats.droppedSeconds, 3u);
        // Cut the burst out: what is left is whole, good sentences.
        Collector rest;
        rest.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first));
        rest.bytes.insert(rest.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first + 2000), bytes.end());
        size_t good = 0;
        for (const Line& l : rest.lines()) {
            EXPECT_TRUE(nmeaChecksumValid(l.text)) << l.text;
            ++good;
        }
        EXPECT_GT(good, 200u);
    }
}

// The burst draws from its own random stream: the PPS and the other line
// faults of the run are those of the run without it.
TEST(ReceiverEventsBurst, LeavesTheOtherRandomStreamsAlone) {
    ReceiverParams p;
    p.faults.garbageRate = 0.3;
    TimelineEvent b = at(EventKind::GarbageBurst, 12.0);
    b.length = 300;
    const Sent with = send({b}, 40, p);
    const Sent without = send({}, 40, p);
    EXPECT_EQ(with.c.rises, without.c.rises);
    EXPECT_EQ(with.stats.garbageBursts, without.stats.garbageBursts);
    EXPECT_EQ(with.stats.burstBytes, 300u);
    // Bursts at the same second, and one before the first decision, all go out.
    TimelineEvent early = at(EventKind::GarbageBurst, 0.2);
    early.length = 10;
    TimelineEvent b2 = b;
    b2.length = 7;
    const Sent several = send({b, early, b2}, 40);
    EXPECT_EQ(several.stats.burstBytes, 317u);
    // One while the receiver is off is lost.
    TimelineEvent cycle = at(EventKind::PowerCycle, 11.5);
    cycle.duration = 5.0;
    const Sent off = send({cycle, b, early}, 40);
    EXPECT_EQ(off.stats.burstBytes, 10u);
}

}  // namespace
