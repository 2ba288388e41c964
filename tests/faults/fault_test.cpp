// The firmware through faults of its world: what it must show afterwards.
// Each case runs a shipped scenario (or the default with a timeline event
// added) for a few simulated minutes on the world rig.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"
#include "world_rig.h"

namespace {

const std::string kImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so";

struct TraceLine {
    sim::TruePs time;
    std::string text;
};

struct Outcome {
    std::vector<std::string> records;  // console measurement records
    std::vector<sim::TruePs> recordTimes;  // when each record's line ended
    std::vector<TraceLine> trace;
    std::vector<sim::TruePs> resets;
    std::vector<std::string> diagnostics;

    size_t traced(const std::string& part, double from = 0, double to = 1e18) const {
        return static_cast<size_t>(std::count_if(trace.begin(), trace.end(), [&](const TraceLine& l) {
            return l.text.find(part) != std::string::npos && l.time >= sim::seconds(from) &&
                   l.time < sim::seconds(to);
        }));
    }
    // Mode field (third) of the last console record before t.
    std::vector<int> modes() const {
        std::vector<int> m;
        for (const auto& r : records) {
            const size_t a = r.find(',', r.find(',') + 1);
            if (a != std::string::npos) m.push_back(std::atoi(r.c_str() + a + 1));
        }
        return m;
    }
};

Outcome run(const std::string& file, double seconds, const std::vector<std::string>& overrides = {}) {
    auto loaded = sim::world::loadScenario(std::string(GPSDO_SOURCE_DIR) + "/scenarios/" + file);
    EXPECT_TRUE(loaded.ok) << loaded.error;
    for (const auto& o : overrides) {
        const auto r = sim::world::applyOverride(loaded.scenario, o);
        EXPECT_TRUE(r.ok) << r.error;
    }
    Outcome out;
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(kImage));
    sim::rig::WorldRig rig(engine, board, loaded.scenario);
    std::string console, line;
    board.onUartTx(6, [&](sim::TruePs t, uint8_t b) {
        if (b == '\n') {
            if (!console.empty() && console[0] != '$') {
                out.records.push_back(console);
                out.recordTimes.push_back(t);
            }
            console.clear();
        } else {
            console.push_back(static_cast<char>(b));
        }
    });
    board.onTrace([&](sim::TruePs t, uint8_t b) {
        if (b == 0) {
            out.trace.push_back(TraceLine{t, line});
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    });
    board.onReset([&](sim::TruePs t, simport::ResetCause) {
        out.resets.push_back(t);
        console.clear();  // a line cut short by the reset is not a record
    });
    board.onDiagnostic([&](sim::TruePs, const std::string& d) { out.diagnostics.push_back(d); });
    EXPECT_TRUE(board.powerOn()) << board.error();
    engine.runUntil(sim::seconds(seconds));
    return out;
}

TEST(Faults, ReferenceAbsentAtPowerUpResetsUntilItIsThereThenStartsNormally) {
    const Outcome o = run("cold-reference.toml", 150);
    // About one watchdog reset every 1.6 s (HSE timeout + watchdog period)
    // while the reference is missing for 30 s, none after.
    EXPECT_GE(o.resets.size(), 15u);
    EXPECT_LE(o.resets.size(), 20u);
    EXPECT_LT(o.resets.back(), sim::seconds(32));
    EXPECT_FALSE(o.records.empty()) << "no measurement record after the reference came";
}

TEST(Faults, NoLcdAndNoSensorTheLoopRunsOn) {
    for (const char* file : {"no-lcd.toml", "no-sensor.toml"}) {
        SCOPED_TRACE(file);
        const Outcome o = run(file, 240);
        EXPECT_TRUE(o.resets.empty());
        EXPECT_GT(o.records.size(), 10u);
        const auto m = o.modes();
        ASSERT_FALSE(m.empty());
        EXPECT_GE(m.back(), 4);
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
    const Outcome o = run("default.toml", 150,
                          {"devices.lsi_hz=47000", "timeline=[{ type = \"pps_outage\", at = 60, duration = 40 }]"});
    EXPECT_TRUE(o.resets.empty()) << o.resets.size() << " watchdog resets, the first at "
                                  << (o.resets.empty() ? 0.0 : sim::toSeconds(o.resets.front())) << " s";
    EXPECT_GT(o.traced("capture fail PPS NG", 60, 100), 20u);
}

// Field `n` (0-based) of a console record, as an integer.
long field(const std::string& record, int n) {
    size_t pos = 0;
    for (int i = 0; i < n && pos != std::string::npos; ++i) pos = record.find(',', pos) + 1;
    return pos == std::string::npos || pos == 0 ? -1 : std::atol(record.c_str() + pos);
}

TEST(Faults, HeldCoreIsResetByTheWatchdogAndTheLoopStartsOver) {
    const Outcome o = run("default.toml", 420, {"timeline=[{ type = \"core_hold\", at = 300.25, duration = 2 }]"});
    // The watchdog is not refreshed while the core is held: one reset,
    // about its period (1500 counts of LSI / 32) after the last refresh.
    ASSERT_EQ(o.resets.size(), 1u);
    EXPECT_GT(o.resets[0], sim::seconds(300.25));
    EXPECT_LT(o.resets[0], sim::seconds(302.25));
    // The records start over: the first after the reset is a one-second run
    // with the same control value as the very first record after power-on.
    std::vector<std::string> before, after;
    for (size_t i = 0; i < o.records.size(); ++i) (o.recordTimes[i] < o.resets[0] ? before : after).push_back(o.records[i]);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GT(field(before.back(), 2), 1) << before.back();  // in a longer run by then
    EXPECT_EQ(field(after.front(), 2), 1) << after.front();
    EXPECT_EQ(field(after.front(), 4), field(before.front(), 4)) << after.front() << " / " << before.front();
    // ... and climbs again.
    EXPECT_GE(field(after.back(), 2), 4) << after.back();
    EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
}

}  // namespace
