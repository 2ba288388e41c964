// The firmware through faults of its world: what it must show afterwards.
// Each case runs a shipped scenario (or the default with a timeline event
// added) for a few simulated minutes on the world rig.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_rig.h"

namespace {

using namespace faults;

TEST(Faults, ReferenceAbsentAtPowerUpResetsUntilItIsThereThenStartsNormally) {
    // About one watchdog reset every 1.6 s (HSE timeout + watchdog period)
    // while the reference is missing, none after.
    struct Case {
        const char* file;
        double absent;  // s
        size_t minResets, maxResets;
    };
    for (const Case c : {Case{"cold-reference.toml", 30, 15, 20}, Case{"reference-late.toml", 5, 3, 5}}) {
        SCOPED_TRACE(c.file);
        const Outcome o = run(c.file, 150);
        EXPECT_GE(o.resets.size(), c.minResets);
        EXPECT_LE(o.resets.size(), c.maxResets);
        ASSERT_FALSE(o.resets.empty());
        EXPECT_LT(o.resets.back(), c.absent + 2.0);
        EXPECT_FALSE(o.records.empty()) << "no measurement record after the reference came";
        EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
    }
}

TEST(Faults, NoLcdAndNoSensorTheLoopRunsOn) {
    for (const char* file : {"no-lcd.toml", "no-sensor.toml"}) {
        SCOPED_TRACE(file);
        const Outcome o = run(file, 240);
        EXPECT_TRUE(o.resets.empty());
        ASSERT_GT(o.records.size(), 10u);
        EXPECT_GE(o.records.back().number(kRunLength), 4);
    }
}

TEST(Faults, CorruptedReceiverLineIsRejectedByChecksumAndTheRunsCarryOn) {
    const Outcome o = run("default.toml", 300,
                          {"timeline=[{ type = \"corruption\", at = 120, duration = 120, corrupt_rate = 0.01, "
                           "drop_rate = 0.005, garbage_rate = 0.5 }]"});
    EXPECT_TRUE(o.resets.empty());
    EXPECT_GT(o.traced("check sum ng", 120, 241), 5u);
    EXPECT_EQ(o.traced("check sum ng", 0, 119), 0u);
    // Runs were evaluated during and after the window.
    EXPECT_GT(o.records.size(), 12u);
    EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
}

TEST(Faults, PpsOutageRestartsRunsWithoutChangingModeAndTheLoopResumes) {
    const Outcome o = run("default.toml", 330, {"timeline=[{ type = \"pps_outage\", at = 240, duration = 20 }]"});
    EXPECT_TRUE(o.resets.empty());
    // Runs restart about every 1.1 s while PPS is missing.
    const size_t ng = o.traced("capture fail PPS NG", 240, 262);
    EXPECT_GE(ng, 12u);
    EXPECT_LE(ng, 20u);
    EXPECT_EQ(o.traced("capture fail PPS NG", 265, 330), 0u);
    EXPECT_EQ(o.traced("mode changed back to", 240, 262), 0u);
    EXPECT_GT(o.traced("mode ", 265, 330), 0u) << "no run evaluated after the outage";
}

TEST(Faults, FastWatchdogClockSurvivesTheBlinkingOfAPpsOutage) {
    // LSI at the fast end of its range: the watchdog expires 1500 * 32 /
    // 47 kHz = 1.021 s after a refresh, and a blinking pass of the heartbeat
    // refreshes it every ~1.002 s.
    const Outcome o = run("fast-watchdog.toml", 200);
    EXPECT_TRUE(o.resets.empty()) << o.resets.size() << " watchdog resets, the first at "
                                  << (o.resets.empty() ? 0.0 : o.resets.front()) << " s";
    EXPECT_GT(o.traced("capture fail PPS NG", 60, 180), 100u);
    EXPECT_GT(o.traced("mode ", 185, 200), 0u) << "no run evaluated after the outage";
}

TEST(Faults, HeldCoreIsResetByTheWatchdogAndTheLoopStartsOver) {
    const Outcome o = run("default.toml", 420, {"timeline=[{ type = \"core_hold\", at = 300.25, duration = 2 }]"});
    // The watchdog is not refreshed while the core is held: one reset,
    // about its period (1500 counts of LSI / 32) after the last refresh.
    ASSERT_EQ(o.resets.size(), 1u);
    EXPECT_GT(o.resets[0], 300.25);
    EXPECT_LT(o.resets[0], 302.25);
    // The records start over: the first after the reset is a one-second run
    // with the same control value as the very first record after power-on.
    const std::vector<Record> before = o.recordsIn(0, o.resets[0]), after = o.recordsIn(o.resets[0], 1e9);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GT(before.back().number(kRunLength), 1);  // in a longer run by then
    EXPECT_EQ(after.front().number(kRunLength), 1);
    EXPECT_EQ(after.front().number(kControl), before.front().number(kControl));
    // ... and climbs again.
    EXPECT_GE(after.back().number(kRunLength), 4);
    EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
}

}  // namespace
