// More faults of the world, each from its shipped scenario file, run for a
// few simulated minutes on the world rig: what the firmware shows during
// the fault and afterwards (console records, trace, the LCD as the module
// shows it, resets).

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_rig.h"
#include "sim/world/civil_time.h"

namespace {

using namespace faults;

// Local time (UTC + 9 h, as the clock shows it) of true second k of a run
// that starts at 2024-01-15 12:00:00 UTC, as "hh:mm:ss".
std::string localTime(int64_t k) {
    const sim::world::UtcDateTime u =
        sim::world::fromUnixSeconds(sim::world::toUnixSeconds(sim::world::UtcDateTime{2024, 1, 15, 12, 0, 0}) + k + 9 * 3600);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", u.hour, u.minute, u.second);
    return buf;
}

void expectNoResetNoDiagnostic(const Outcome& o) {
    EXPECT_TRUE(o.resets.empty()) << o.resets.size() << " resets, the first at " << o.resets.front() << " s";
    EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
}

// ------------------------------------------------------------------ satellites

// Three satellites in use for ten minutes: no fix, no PPS, and the receiver
// reports 0 satellites in use while it has no fix.  The runs restart every
// ~1.1 s, the first by the satellite check ("OK": the PPS flag is still
// up), then for the missing PPS ("NG", the flag drops 2.3 s after the last
// edge), all with the satellite minimum 0; the mode does not move and no run
// is evaluated; the LCD shows 00 satellites and status v.  Afterwards the
// fix and the PPS come back and the same mode's runs are evaluated again.
TEST(FaultsMore, ThreeSatellitesForTenMinutesRestartRunsAndKeepTheMode) {
    const Outcome o = run("three-satellites.toml", 0, {}, {590.7, 900.7, 1290.7});
    expectNoResetNoDiagnostic(o);

    const std::vector<int> before = o.modes(0, 600);
    ASSERT_FALSE(before.empty());
    const int mode = before.back();
    EXPECT_GE(mode, 5) << "the loop had not climbed before the fault";

    // While the sky is closed: restarts about every 1.1 s, no evaluation.
    const size_t ng = o.traced("capture fail PPS NG, STA 0 ", 600, 1203);
    EXPECT_GE(ng, 500u);
    EXPECT_LE(ng, 560u);
    EXPECT_EQ(o.traced("capture fail PPS NG", 600, 1203), ng) << "a restart that saw satellites";
    // Before the PPS flag drops the satellite check restarts the run ("OK").
    EXPECT_GE(o.traced("capture fail PPS OK, STA 0 ", 600, 603), 1u);
    EXPECT_LE(o.traced("capture fail PPS OK", 600, 1203), 3u);
    // (The run armed before the first fix is restarted once the same way.)
    EXPECT_EQ(o.traced("capture fail", 40, 600), 0u);
    EXPECT_EQ(o.traced("capture fail", 1210, 1e9), 0u) << "restarts after the fix came back";
    EXPECT_TRUE(o.modes(603, 1203).empty()) << "a run was evaluated without PPS";
    EXPECT_EQ(o.traced("mode changed back", 600, 1e9), 0u);
    EXPECT_TRUE(o.recordsIn(603, 1203).empty());

    // The receiver status on the LCD: satellites in use, then A or v.
    EXPECT_EQ(o.screen(590.7, 1, 5, 2) + o.screen(590.7, 1, 8, 1), "14A");
    EXPECT_EQ(o.screen(900.7, 1, 5, 2) + o.screen(900.7, 1, 8, 1), "00v");
    EXPECT_EQ(o.screen(1290.7, 1, 5, 2) + o.screen(1290.7, 1, 8, 1), "14A");

    // Afterwards: runs of the same mode (or higher) are evaluated again.
    const std::vector<int> after = o.modes(1203, 1e9);
    ASSERT_FALSE(after.empty()) << "no run evaluated after the fix came back";
    EXPECT_GE(after.front(), mode);
    ASSERT_FALSE(o.recordsIn(1203, 1e9).empty());
    EXPECT_EQ(o.recordsIn(1203, 1e9).front().number(kMinSats), 14) << "satellite minimum of the first run after";
}

// ------------------------------------------------------------------ garbage

// 2000 bytes without a line end: no reset, and the sentences after it are
// parsed: the clock keeps the true time, the satellite change 30 s later
// reaches the screen and the records, the runs go on.
TEST(FaultsMore, GarbageBurstWithoutLineEndsIsSurvivedAndParsingResumes) {
    const std::vector<double> probes = {299.7, 310.7, 320.7, 400.7, 470.7};
    const Outcome o = run("garbage-burst.toml", 0, {}, probes);
    expectNoResetNoDiagnostic(o);
    for (double t : probes) {
        SCOPED_TRACE(t);
        EXPECT_EQ(o.screen(t, 0, 12, 8), localTime(static_cast<int64_t>(t)));
    }
    EXPECT_EQ(o.screen(299.7, 1, 5, 2), "14");
    EXPECT_EQ(o.screen(400.7, 1, 5, 2), "11");
    EXPECT_EQ(o.screen(470.7, 1, 5, 2) + o.screen(470.7, 1, 8, 1), "11A");

    // Runs were evaluated before and after, with the new satellite count.
    const int mode = o.modes(0, 300).empty() ? -1 : o.modes(0, 300).back();
    EXPECT_GE(mode, 4);
    EXPECT_EQ(o.traced("capture fail", 40, 1e9), 0u);
    EXPECT_EQ(o.traced("mode changed back", 250, 1e9), 0u);
    const auto later = o.recordsIn(340, 1e9);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.back().number(kMinSats), 11);
    EXPECT_FALSE(o.modes(305, 1e9).empty());
}

// ------------------------------------------------------------------ sensor

// The sensor gone for three minutes while the room warms: no reset, the
// loop goes on, and the screen and the records keep the last good
// temperature.  When it comes back it is in its power-up state (sleep mode,
// "no measurement" values in its data registers) and the firmware, which
// configures it only once after start, never takes a measurement from it
// again: the last good temperature stays.
TEST(FaultsMore, SensorVanishingMidRunKeepsTheLastGoodTemperature) {
    const std::vector<double> probes = {118.7, 180.7, 240.7, 298.7, 330.7, 470.7};
    const Outcome o = run("sensor-vanish.toml", 0, {}, probes);
    expectNoResetNoDiagnostic(o);

    const std::string last = o.screen(118.7, 3, 13, 6);
    EXPECT_EQ(last.substr(0, 4), " 20.") << "before: the room's 20 degC";
    for (double t : {180.7, 240.7, 298.7}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(o.screen(t, 3, 13, 6), last);
    }
    // The records while it is gone carry the same temperature.
    const auto during = o.recordsIn(121, 300);
    ASSERT_GE(during.size(), 2u);
    for (const Record& r : during) EXPECT_DOUBLE_EQ(r.number(kTemperature), std::atof(last.c_str()));

    // The loop carried on.
    EXPECT_EQ(o.traced("capture fail", 40, 1e9), 0u);
    EXPECT_FALSE(o.modes(121, 300).empty());
    EXPECT_FALSE(o.modes(300, 1e9).empty());

    // Back, but unconfigured (the firmware sets the sensor up once after
    // start): it answers with its "no measurement" values, which are not
    // taken for a reading, so the last good temperature stays.
    const std::string back = o.screen(330.7, 3, 13, 6);
    EXPECT_EQ(back, last);
    EXPECT_EQ(o.screen(470.7, 3, 13, 6), last);
    for (const Record& r : o.recordsIn(300, 1e9)) EXPECT_DOUBLE_EQ(r.number(kTemperature), std::atof(last.c_str()));
}

}  // namespace
