// The GNSS receiver model: PPS timing, sentences, commands, faults, replay.
#include "sim/world/gnss_receiver.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "receiver_support.h"

namespace {

using namespace sim::world;
using sim::kPsPerSecond;
using sim::TruePs;
using worldtest::Collector;
using worldtest::Line;

// Runs a simulated receiver through scripted stretches of time and compares its edges and bytes
// with values worked out in the test. A test sets ReceiverParams, may add timeline events, builds
// a GnssReceiver with a fixed random seed and moves it on with advanceTo while a Collector gathers
// the output. Collected times are picoseconds from the start of the run, event times and delays
// are seconds. An edge can fall just before or after its second, so edge times are rounded to the
// nearest one, while sentence starts, which follow the edge, are plainly divided.
const UtcDateTime kStart{2024, 3, 10, 8, 0, 0};

// Zeroes the bias and the random and daily error terms, so that what is left of an edge's offset
// comes from the receiver's clock grid. Tests then put back just the terms they measure. Other
// parameters, such as clockOffsetPpm, keep their defaults.
ReceiverParams quietPps() {
    ReceiverParams p;
    p.ppsBiasNs = 0;
    p.ppsJitterNs = 0;
    p.ppsWanderNs = 0;
    p.ppsDiurnalNs = 0;
    p.clockWanderPpm = 0;
    return p;
}

// Takes the parameters by value and sets the rate of every sentence type to 0, which leaves a long
// run with PPS events and no periodic sentences to collect.
ReceiverParams silent(ReceiverParams p) {
    p.rates.fill(0);
    return p;
}

// Offset of each edge from its true second, in ns.
std::vector<double> edgeOffsetsNs(const std::vector<TruePs>& rises) {
    std::vector<double> v;
    for (TruePs t : rises) {
        // Adding half a second before the division rounds to the nearest second, so early edges
        // get a negative offset. An edge 20 ns before second 5 gives k = 5 and -20.0; plain
        // division would give k = 4 and nearly a whole second.
        const TruePs k = (t + kPsPerSecond / 2) / kPsPerSecond;
        v.push_back(static_cast<double>(t - k * kPsPerSecond) / 1000.0);
    }
    return v;
}

// Times are in seconds from the start of the run. Kinds that need more, such as satellite counts
// or fault rates, have those fields set by the caller afterwards.
TimelineEvent event(EventKind kind, double at, double duration) {
    TimelineEvent e;
    e.kind = kind;
    e.at = at;
    e.duration = duration;
    return e;
}

// Field 0 is the address, such as GNRMC, so the data starts at index 1. An index past the end
// gives an empty string, which a caller cannot tell from a field that is present but empty.
std::string field(const std::string& line, size_t index) {
    const auto fields = nmeaFields(nmeaBody(line));
    return index < fields.size() ? std::string(fields[index]) : std::string();
}

// ------------------------------------------------------------------ PPS

TEST(ReceiverPps, JitterAndSawtoothGiveTheExpectedSpread) {
    ReceiverParams p = quietPps();
    p.ppsBiasNs = 25.0;
    p.ppsJitterNs = 3.0;
    p.clockWanderPpm = 0.05;
    GnssReceiver rx(silent(p), kStart, sim::Rng(21));
    Collector c;
    rx.advanceTo(3000 * kPsPerSecond, c);
    const auto off = edgeOffsetsNs(c.rises);
    ASSERT_GT(off.size(), 2900u);
    double mean = 0, sq = 0;
    for (double o : off) mean += o;
    mean /= off.size();
    for (double o : off) sq += (o - mean) * (o - mean);
    const double rms = std::sqrt(sq / off.size());
    const double period = 1e9 / 48e6;
    // Rounding to 48 MHz ticks gives an error spread evenly over one period of 20.83 ns, with
    // variance period * period / 12, about 36.2. The 3 ns jitter is independent and adds 9, so the
    // expected spread is sqrt(45.2), about 6.7 ns.
    const double expected = std::sqrt(period * period / 12.0 + 9.0);
    EXPECT_NEAR(mean, 25.0, 1.0);
    EXPECT_NEAR(rms, expected, 0.1 * expected);
    // Every edge is followed by its fall after the pulse width.
    ASSERT_EQ(c.falls.size() + 1 >= c.rises.size(), true);
    // Reading index 0 is covered by the checks above: with more than 2900 rises there are at least
    // as many falls less one. That one missing fall is allowed because the run may stop during a
    // pulse.
    EXPECT_EQ(c.falls[0] - c.rises[0], sim::seconds(0.1));
}

TEST(ReceiverPps, EdgesLieOnTheReceiverClockGrid) {
    ReceiverParams p = quietPps();
    // With 0.3 ppm a second lasts 48000014.4 ticks. The remainder of 0.4 tick moves the rounding
    // error on from one second to the next, which makes the sawtooth checked at the end.
    p.clockOffsetPpm = 0.3;
    GnssReceiver rx(silent(p), kStart, sim::Rng(4));
    Collector c;
    rx.advanceTo(400 * kPsPerSecond, c);
    ASSERT_GT(c.rises.size(), 300u);
    const double periodPs = 1e12 / (48e6 * (1.0 + 0.3e-6));
    const auto off = edgeOffsetsNs(c.rises);
    for (size_t i = 1; i < c.rises.size(); ++i) {
        // Distances are taken from the first edge because the phase of the grid is not known. They
        // must be whole numbers of ticks of the offset clock; the tolerance of 0.002 tick is about
        // 42 ps and leaves room for times held in whole picoseconds.
        const double ticks = static_cast<double>(c.rises[i] - c.rises[0]) / periodPs;
        ASSERT_NEAR(ticks, std::round(ticks), 2e-3) << "edge " << i;
    }
    // The sawtooth spans the grid, centred on the second.
    const double half = 0.5e9 / 48e6;
    const auto [lo, hi] = std::minmax_element(off.begin(), off.end());
    EXPECT_GE(*lo, -half - 0.01);
    EXPECT_LE(*hi, half + 0.01);
    // The two bounds above would also hold if every offset were zero. These two require the
    // offsets to reach well to both sides, at least 3.1 ns of the possible 10.4 ns.
    EXPECT_LT(*lo, -0.3 * half);
    EXPECT_GT(*hi, 0.3 * half);
}

// No edges before the first fix, during a PPS outage, during a loss of fix
// and while too few satellites are in use (one below the minimum of 4);
// they come back afterwards, with exactly the minimum in use.
TEST(ReceiverPps, NoEdgesWithoutFixOrDuringOutages) {
    ReceiverParams p;
    p.ttff = 30.0;
    p.reacquire = 2.0;
    Timeline tl;
    tl.push_back(event(EventKind::PpsOutage, 100.0, 20.0));
    tl.push_back(event(EventKind::FixLoss, 200.0, 10.0));
    TimelineEvent few = event(EventKind::Satellites, 300.0, 0.0);
    few.gps = 2;
    few.bds = 1;
    TimelineEvent back = event(EventKind::Satellites, 320.0, 0.0);
    back.gps = 3;  // 3 + 1: the minimum
    tl.push_back(few);
    tl.push_back(back);
    // The satellite counts above are chosen around this default. If it changes, the test stops
    // here instead of failing at seconds 300 to 321 for no visible reason.
    ASSERT_EQ(p.minSatellites, 4);
    GnssReceiver rx(p, kStart, sim::Rng(2), tl);
    Collector c;
    rx.advanceTo(400 * kPsPerSecond, c);
    std::set<int64_t> seconds;
    for (TruePs t : c.rises) seconds.insert((t + kPsPerSecond / 2) / kPsPerSecond);
    EXPECT_EQ(*seconds.begin(), 30);
    auto has = [&](int64_t k) { return seconds.count(k) == 1; };
    for (int64_t k = 30; k < 400; ++k) {
        // The PPS outage ends on time, at 100 + 20, because the fix was kept. The other two gaps
        // are longer by the reacquire time of 2 s: 200 + 10 + 2 = 212 and 320 + 2 = 322.
        const bool expected = !(k >= 100 && k < 120) && !(k >= 200 && k < 212) &&
                              !(k >= 300 && k < 322);
        EXPECT_EQ(has(k), expected) << "second " << k;
    }
    // The sentences went on through the PPS outage with a valid fix.
    bool validDuringOutage = false;
    for (const Line& l : c.lines()) {
        const int64_t k = l.start / kPsPerSecond;
        // The window leaves out the first and last second of the outage, so a sentence at its
        // border cannot decide the result.
        if (worldtest::typeOf(l.text) == "RMC" && k >= 101 && k < 119) {
            validDuringOutage |= field(l.text, 2) == "A";
        }
    }
    EXPECT_TRUE(validDuringOutage);
}

// ------------------------------------------------------------------ sentences

// Every sentence has a correct checksum; after the first fix every time
// field holds the UTC time of the edge before it; before the fix there is no
// edge and the sentences say "no fix" with empty time.
TEST(ReceiverNmea, ChecksumsAndTimeOfThePrecedingEdge) {
    ReceiverParams p;
    p.rates[static_cast<size_t>(NmeaType::ZDA)] = 1;
    p.ttff = 20.0;
    GnssReceiver rx(p, UtcDateTime{2023, 12, 31, 23, 59, 30}, sim::Rng(8));
    Collector c;
    rx.advanceTo(90 * kPsPerSecond, c);
    const auto lines = c.lines();
    ASSERT_GT(lines.size(), 500u);
    size_t checked = 0, noFix = 0;
    std::set<std::string> types;
    for (const Line& l : lines) {
        ASSERT_TRUE(nmeaChecksumValid(l.text)) << l.text;
        EXPECT_LE(l.text.size() + 2, 82u) << l.text;
        const std::string type = worldtest::typeOf(l.text);
        // Recorded before the skips below, so an unexpected sentence, even one too short to have a
        // type, shows up in the set compared at the end.
        types.insert(type);
        // Finds the first rise after the start of the line; the one before it is the edge the line
        // belongs to. If the result is begin(), no edge has come yet.
        auto edge = std::upper_bound(c.rises.begin(), c.rises.end(), l.start);
        std::string time;
        if (type == "RMC" || type == "GGA" || type == "ZDA") time = field(l.text, 1);
        if (type == "GLL") time = field(l.text, 5);
        // Types without a time field, such as GSA, have nothing to compare. RMC and GGA go on even
        // with an empty time, because that is what must be seen before the fix and must not be
        // seen after it.
        if (type.empty() || (time.empty() && type != "RMC" && type != "GGA")) continue;
        if (edge == c.rises.begin()) {
            // Before the first fix.
            EXPECT_TRUE(time.empty()) << l.text;
            if (type == "RMC") {
                EXPECT_EQ(field(l.text, 2), "V");
                ++noFix;
            }
            if (type == "GGA") {
                EXPECT_EQ(field(l.text, 6), "0");
            }
            continue;
        }
        const TruePs edgeAt = *std::prev(edge);
        const int64_t k = (edgeAt + kPsPerSecond / 2) / kPsPerSecond;
        const UtcDateTime u = rx.utcOfSecond(k);
        EXPECT_EQ(time, nmeaTime(u, 2)) << l.text;
        if (type == "RMC") {
            EXPECT_EQ(field(l.text, 9), nmeaDate(u)) << l.text;
        }
        if (type == "ZDA") {
            EXPECT_EQ(field(l.text, 4), std::to_string(u.year)) << l.text;
        }
        // The sentences of a second follow its edge within the second.
        EXPECT_LT(l.end - edgeAt, kPsPerSecond) << l.text;
        ++checked;
    }
    // Guards against a loop that skips nearly everything. From second 20 to 90 there are about 70
    // groups with four timed sentences each, some 280 checks.
    EXPECT_GT(checked, 250u);
    EXPECT_GT(noFix, 15u);
    EXPECT_EQ(types, (std::set<std::string>{"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA"}));
    // The run crossed into 2024: 23:59:30 + 30 s.
    EXPECT_EQ(rx.utcOfSecond(30), (UtcDateTime{2024, 1, 1, 0, 0, 0}));
    EXPECT_EQ(rx.stats().droppedSeconds, 0u);
}

TEST(ReceiverNmea, BytesAreBackToBackAtTheBaudRateAfterTheDelay) {
    ReceiverParams p = quietPps();
    p.nmeaDelay = 0.3;
    GnssReceiver rx(p, kStart, sim::Rng(3));
    Collector c;
    rx.advanceTo(60 * kPsPerSecond, c);
    ASSERT_FALSE(c.rises.empty());
    const TruePs edge = c.rises.back();
    // The first byte after the last edge starts nmeaDelay after it.
    auto first = std::find_if(c.bytes.begin(), c.bytes.end(),
                              [&](const Collector::Byte& b) { return b.start > edge; });
    ASSERT_NE(first, c.bytes.end());
    EXPECT_EQ(first->start, edge + sim::seconds(0.3));
    for (auto it = first; std::next(it) != c.bytes.end(); ++it) {
        // Ten bits at 9600 baud last 1041666666.67 ps, which is no whole number, so single bytes
        // may differ from bytePeriod() by one picosecond.
        EXPECT_LE(std::abs(it->end - it->start - rx.bytePeriod()), 1);
        EXPECT_EQ(std::next(it)->start, it->end);  // one continuous burst
    }
    // n bytes after the first start: n * 10 bits at 9600 baud, exactly.
    const auto n = static_cast<TruePs>(std::distance(first, c.bytes.end()) - 1);
    // The fractions must not add up over the burst: three byte periods are exactly 3125000000 ps.
    // The product is formed before the division for the same reason, as dividing first would lose
    // the fraction once per byte.
    EXPECT_EQ(c.bytes.back().start - first->start, n * 10 * kPsPerSecond / 9600);
}

TEST(ReceiverNmea, NothingBeforeBootAndGsvEmptyBeforeFix) {
    ReceiverParams p;
    p.bootDelay = 1.5;
    GnssReceiver rx(p, kStart, sim::Rng(3));
    Collector c;
    rx.advanceTo(3 * kPsPerSecond, c);
    const auto lines = c.lines();
    ASSERT_FALSE(lines.empty());
    // The boot delay ends at 1.5 s, in the middle of a second, and the first sentences wait for
    // the next whole second.
    EXPECT_GE(lines.front().start, 2 * kPsPerSecond);
    for (const Line& l : lines) {
        if (worldtest::typeOf(l.text) == "GSV") {
            EXPECT_EQ(field(l.text, 3), "00") << l.text;
        }
    }
}

// ------------------------------------------------------------------ commands

// The burst the firmware sends, byte for byte.
const char* const kBurst[] = {
    "$PCAS03,1,0,1,0,1,0,0,0*03\r\n",
    "$PCAS04,3*1A\r\n",
    "$PMTK256,0*2F\r\n",
    "$PMTK313,0*2F\r\n",
    "$PMTK286,0*22\r\n",
    "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n",
    "$PMTK353,1,1,1,1,1*2A\r\n",
    "$PMTK352,0*2A\r\n",
};

// One row of the table below: what is sent to which family and what must come back. The commands
// go out in order, complete with checksum and CR LF. Replies are listed without their checksum,
// and talkerAfter is compared with the last RMC sentence of the run.
struct CommandCase {
    std::string name;
    ReceiverFamily family;
    std::vector<std::string> commands;
    std::set<std::string> typesAfter;  // sentence types sent after the commands
    std::vector<std::string> acks;     // $PMTK001 replies in order
    std::string talkerAfter;
};

// Readable parameter names in test listings.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ReceiverCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ReceiverCommands, ObeysItsOwnFamilyOnly) {
    const CommandCase& cc = GetParam();
    ReceiverParams p;
    p.family = cc.family;
    p.ttff = 5.0;
    GnssReceiver rx(p, kStart, sim::Rng(17));
    Collector c;
    rx.advanceTo(10 * kPsPerSecond + sim::seconds(0.9), c);
    // Sending starts at the receiver's next event and each command continues at the end of the one
    // before, so the time passed to the model does not step back.
    TruePs t = rx.nextEventTime();
    for (const std::string& cmd : cc.commands) t = worldtest::sendText(rx, c, t, cmd);
    const TruePs sentAt = t;
    rx.advanceTo(20 * kPsPerSecond, c);

    std::set<std::string> before, after;
    std::vector<std::string> acks;
    std::string talker;
    for (const Line& l : c.lines()) {
        EXPECT_TRUE(nmeaChecksumValid(l.text)) << l.text;
        const std::string type = worldtest::typeOf(l.text);
        if (l.text.rfind("$PMTK001,", 0) == 0) {
            // The checksum was tested above, so the reply is cut at the '*' to match the table,
            // which leaves it out.
            acks.push_back(l.text.substr(0, l.text.find('*')));
            // The limit lies before sentAt because a reply to an early command can start while
            // later ones are still being sent.
            EXPECT_GT(l.start, sentAt - 2 * kPsPerSecond);
            // Without this the reply would enter the sets of sentence types: typeOf takes three
            // characters from index 3, which gives TK0 for $PMTK001.
            continue;
        }
        // Whole seconds before and after the command window.
        if (l.start < 10 * kPsPerSecond) before.insert(type);
        // The full second after the last command lets a group that was begun with the old settings
        // run out before types are collected.
        if (l.start > sentAt + kPsPerSecond) {
            after.insert(type);
            if (type == "RMC") talker = l.text.substr(1, 2);
        }
    }
    EXPECT_EQ(before, (std::set<std::string>{"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}));
    EXPECT_EQ(after, cc.typesAfter);
    EXPECT_EQ(acks, cc.acks);
    EXPECT_EQ(talker, cc.talkerAfter);
}

std::vector<std::string> burst() { return {std::begin(kBurst), std::end(kBurst)}; }

// The same burst gives two results, as each family acts on its own prefix: the Casic case ends
// with three types and no reply, the MediaTek case with four types and one reply for each of the
// six PMTK lines. Empty PCAS03 fields keep the old rate: ",,0,,0,,0,1" turns off the second,
// fourth and sixth type and turns on the seventh. In the last case five commands give four
// replies, since the one with a wrong checksum is dropped silently, and -1 brings the default
// sentences back.
INSTANTIATE_TEST_SUITE_P(
    Families, ReceiverCommands,
    ::testing::Values(
        CommandCase{"casic_burst", ReceiverFamily::Casic, burst(), {"GGA", "GSA", "RMC"}, {}, "GN"},
        CommandCase{"mediatek_burst", ReceiverFamily::MediaTek, burst(), {"GGA", "GSA", "GSV", "RMC"},
                    {"$PMTK001,256,3", "$PMTK001,313,3", "$PMTK001,286,3", "$PMTK001,314,3",
                     "$PMTK001,353,3", "$PMTK001,352,3"},
                    "GN"},
        CommandCase{"casic_gps_only", ReceiverFamily::Casic, {nmeaSentence("PCAS04,1")},
                    {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}, {}, "GP"},
        CommandCase{"casic_bad_checksum_ignored", ReceiverFamily::Casic,
                    {"$PCAS03,1,0,1,0,1,0,0,0*04\r\n"}, {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}, {}, "GN"},
        CommandCase{"casic_empty_field_keeps_rate", ReceiverFamily::Casic,
                    {nmeaSentence("PCAS03,,0,,0,,0,1")}, {"GGA", "GSA", "RMC", "ZDA"}, {}, "GN"},
        CommandCase{"casic_ignores_pmtk", ReceiverFamily::Casic,
                    {"$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n"},
                    {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}, {}, "GN"},
        CommandCase{"mediatek_ignores_pcas", ReceiverFamily::MediaTek,
                    {"$PCAS03,1,0,1,0,1,0,0,0*03\r\n", "$PCAS04,1*18\r\n"},
                    {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}, {}, "GN"},
        CommandCase{"mediatek_unsupported_and_invalid", ReceiverFamily::MediaTek,
                    {nmeaSentence("PMTK999,1"), nmeaSentence("PMTK314,1,1"),
                     nmeaSentence("PMTK353,0,0,0,0,0"), nmeaSentence("PMTK314,-1"),
                     "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*29\r\n"},
                    {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"},
                    {"$PMTK001,999,1", "$PMTK001,314,0", "$PMTK001,353,2", "$PMTK001,314,3"},
                    "GN"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ faults

TEST(ReceiverFaults, CorruptionWindowDamagesOnlyItsSeconds) {
    ReceiverParams p;
    p.ttff = 5.0;
    TimelineEvent w = event(EventKind::Corruption, 100.0, 50.0);
    w.faults.corruptRate = 0.01;
    w.faults.dropRate = 0.005;
    w.faults.garbageRate = 0.5;
    TimelineEvent longOnes = event(EventKind::Corruption, 160.0, 20.0);
    longOnes.faults.overlongRate = 0.5;
    longOnes.faults.overlongLength = 300;
    // The two windows do not overlap, so damaged lines and overlong ones can be told apart by time
    // alone.
    GnssReceiver rx(p, kStart, sim::Rng(5), {w, longOnes});
    Collector c;
    rx.advanceTo(200 * kPsPerSecond, c);
    size_t badInside = 0, overlong = 0;
    for (const Line& l : c.lines()) {
        const double t = sim::toSeconds(l.start);
        // One second is added to the end at 100 + 50, so a damaged line that starts just after 150
        // s still counts as inside.
        const bool inside = t >= 100.0 && t < 151.0;
        if (!inside) {
            // This also covers the overlong lines of the second window, which lie outside the
            // first: they must be too long and still carry a correct checksum.
            EXPECT_TRUE(nmeaChecksumValid(l.text)) << "at " << t << ": " << l.text;
        } else if (!nmeaChecksumValid(l.text)) {
            ++badInside;
        }
        if (l.text.rfind("$GPTXT", 0) == 0) {
            EXPECT_GE(t, 160.0);
            EXPECT_LT(t, 181.0);
            // The configured length of 300 includes CR LF, which lines() has removed.
            EXPECT_EQ(l.text.size() + 2, 300u);
            ++overlong;
        }
    }
    EXPECT_GT(badInside, 20u);
    EXPECT_GT(overlong, 5u);
    EXPECT_GT(rx.stats().garbageBursts, 10u);
    EXPECT_GT(rx.stats().droppedBytes, 10u);
    EXPECT_GT(rx.stats().corruptedBytes, 10u);
}

// ------------------------------------------------------------------ replay, power

TEST(ReceiverReplay, SendsTheLogOneRmcGroupPerSecondWithSyntheticPps) {
    ReceiverParams p;
    p.ttff = 3.0;
    p.replayLines = {
        "$GPTXT,01,01,02,hello*2F",  // goes with the first group
        "$GPRMC,120000.00,A,4807.03800,N,01131.00000,E,0.00,0.00,010124,,,A*59",
        "$GPGGA,120000.00,4807.03800,N,01131.00000,E,1,08,1.00,520.0,M,47.0,M,,*50",
        "$GPRMC,120001.00,A,4807.03800,N,01131.00000,E,0.00,0.00,010124,,,A*58",
        "damaged line, sent as recorded*00",
        "",  // empty lines are skipped
        "$GPRMC,120002.00,A,4807.03800,N,01131.00000,E,0.00,0.00,010124,,,A*5B",
    };
    GnssReceiver rx(p, kStart, sim::Rng(5));
    Collector c;
    rx.advanceTo(8 * kPsPerSecond, c);
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 6u);
    // The empty entry at index 5 is never sent, so the sixth line received is entry 6. The damaged
    // line is compared like the others and must come through unchanged.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, p.replayLines[i < 5 ? i : i + 1]);
    // Groups at seconds 1, 2, 3 (after the boot delay of 1 s).
    EXPECT_EQ(lines[0].start / kPsPerSecond, 1);
    EXPECT_EQ(lines[2].start / kPsPerSecond, 1);
    EXPECT_EQ(lines[3].start / kPsPerSecond, 2);
    EXPECT_EQ(lines[4].start / kPsPerSecond, 2);
    EXPECT_EQ(lines[5].start / kPsPerSecond, 3);
    // The edges follow ttff and not the log: they start at second 3 although the log reports a fix
    // from its first RMC, and they go on after the log has run out.
    EXPECT_EQ(c.rises.size(), 5u);  // seconds 3 ... 7
}

TEST(ReceiverPower, PowerCycleSilencesAndRestartsAcquisition) {
    ReceiverParams p;
    p.ttff = 10.0;
    TimelineEvent cycle = event(EventKind::PowerCycle, 50.5, 5.0);
    GnssReceiver rx(p, kStart, sim::Rng(6), {cycle});
    Collector c;
    rx.advanceTo(30 * kPsPerSecond, c);
    // Leaves just the fifth type, RMC, switched on, so the check after the power cycle can tell
    // restored defaults from settings that survived.
    worldtest::sendText(rx, c, rx.nextEventTime(), "$PCAS03,0,0,0,0,1,0,0,0*03\r\n");
    rx.advanceTo(90 * kPsPerSecond, c);
    for (const auto& b : c.bytes) {
        // A byte breaks the rule if any part of it overlaps the time without power. One that ends
        // exactly at 50.5 s or starts exactly at 55.5 s is allowed.
        EXPECT_FALSE(b.end > sim::seconds(50.5) && b.start < sim::seconds(55.5));
    }
    std::set<int64_t> edges;
    for (TruePs t : c.rises) edges.insert((t + kPsPerSecond / 2) / kPsPerSecond);
    EXPECT_TRUE(edges.count(50));
    for (int64_t k = 51; k < 66; ++k) EXPECT_FALSE(edges.count(k)) << k;  // off, then ttff again
    // Power returns at 55.5 s and acquisition takes the full ttff of 10 s again, until 65.5 s. The
    // next whole second is 66.
    EXPECT_TRUE(edges.count(66));
    // The configuration is gone with the power: all default sentences again.
    std::set<std::string> types;
    for (const Line& l : c.lines()) {
        if (l.start > sim::seconds(70)) types.insert(worldtest::typeOf(l.text));
    }
    EXPECT_EQ(types, (std::set<std::string>{"GGA", "GLL", "GSA", "GSV", "RMC", "VTG"}));
    // A PPS pulse cut by the power loss ends with it.
    EXPECT_EQ(c.rises.size(), c.falls.size());
}

TEST(ReceiverDeterminism, SameSeedSameBytes) {
    ReceiverParams p;
    // Random corruption makes the bytes depend on the order of the random draws, so a draw that
    // depended on the step size would show up as a different byte.
    p.faults.corruptRate = 0.001;
    GnssReceiver a(p, kStart, sim::Rng(9)), b(p, kStart, sim::Rng(9));
    Collector ca, cb;
    // Different stepping, same result.
    a.advanceTo(120 * kPsPerSecond, ca);
    // 7 ms does not divide 120 s: the last step is at 119.994 s. The comparison therefore relies
    // on nothing being sent in the final 6 ms of the other run.
    for (TruePs t = 0; t <= 120 * kPsPerSecond; t += 7 * sim::kPsPerMs) b.advanceTo(t, cb);
    ASSERT_EQ(ca.bytes.size(), cb.bytes.size());
    for (size_t i = 0; i < ca.bytes.size(); ++i) {
        ASSERT_EQ(ca.bytes[i].value, cb.bytes[i].value);
        ASSERT_EQ(ca.bytes[i].start, cb.bytes[i].start);
    }
    EXPECT_EQ(ca.rises, cb.rises);
}

}  // namespace
