// The firmware against faults of the wires around it: NUL bytes from
// glitches on the receiver's line, a bus wire held low under the sensor,
// an LCD module whose controller is dead behind a working port expander.
// Each on the default world with the fault added, what the firmware shows.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_rig.h"
#include "sim/world/civil_time.h"

namespace {

using namespace faults;

// Local time (UTC + 9 h) of true second k of a run that starts at
// 2024-01-15 12:00:00 UTC, as the clock shows it.
std::string localTime(int64_t k) {
    const sim::world::UtcDateTime u = sim::world::fromUnixSeconds(
        sim::world::toUnixSeconds(sim::world::UtcDateTime{2024, 1, 15, 12, 0, 0}) + k + 9 * 3600);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", u.hour, u.minute, u.second);
    return buf;
}

void expectNoResetNoDiagnostic(const Outcome& o) {
    EXPECT_TRUE(o.resets.empty()) << o.resets.size() << " resets, the first at " << o.resets.front() << " s";
    EXPECT_TRUE(o.diagnostics.empty()) << o.diagnostics.front();
}

// A 0x00 after about one byte in 250 for three minutes: a third of the
// GGA sentences and of the RMC sentences carry one, with their checksums
// still right.  None of them may reach the parser cut short at the NUL: no
// satellite count of 0 or 1 that restarts the run, no time substitute on
// the clock.
TEST(DeviceMends, NulBytesInsideSentencesAreNotParsed) {
    std::vector<double> probes;
    for (double t = 100.7; t < 280; t += 9) probes.push_back(t);
    const Outcome o = run("line-glitches.toml", 300, {}, probes);
    expectNoResetNoDiagnostic(o);
    EXPECT_EQ(o.traced("capture fail", 40), 0u) << "a run restarted for a satellite count cut short";
    EXPECT_EQ(o.traced("mode changed back", 100, 290), 0u);
    EXPECT_EQ(o.traced("check sum ng"), 0u);
    EXPECT_FALSE(o.modes(100, 280).empty()) << "no run evaluated in the window";
    for (const Record& r : o.recordsIn(100, 290)) {
        EXPECT_EQ(r.number(kMinSats), 14) << "record at " << r.time << " s";
    }
    // A sentence that is dropped leaves the clock a second or two behind
    // until the next RMC, as any damaged one does; never another time.
    for (double t : probes) {
        SCOPED_TRACE(t);
        const std::string shown = o.screen(t, 0, 12, 8);
        const auto k = static_cast<int64_t>(t);
        EXPECT_TRUE(shown == localTime(k) || shown == localTime(k - 1) || shown == localTime(k - 2) ||
                    shown == localTime(k - 3))
            << shown << " at " << localTime(k);
        EXPECT_EQ(o.screen(t, 1, 5, 2) + o.screen(t, 1, 8, 1), "14A");
    }
}

// Either wire of the sensor's bus held low for 40 s.  With SDA low every
// acknowledge seems given and every byte reads 0, which compensates to
// -140.88 degC: no reading outside the sensor's range may be taken, and the
// screen keeps the last good temperature where it was, the date intact.
TEST(DeviceMends, SensorBusWireHeldLowKeepsTheLastGoodReading) {
    for (const char* wire : {"sda", "scl"}) {
        SCOPED_TRACE(wire);
        const std::vector<double> probes = {55.7, 65.7, 80.7, 99.7, 130.7};
        const Outcome o = run("sensor-wire-low.toml", 140,
                              {std::string("timeline=[{ type = \"wire_low\", at = 60, duration = 40, bus = \"sensor\", "
                                           "wire = \"") +
                               wire + "\" }]"},
                              probes);
        expectNoResetNoDiagnostic(o);
        const std::string before = o.screen(55.7, 3, 13, 6);
        EXPECT_EQ(before, " 20.00");
        for (double t : probes) {
            SCOPED_TRACE(t);
            EXPECT_EQ(o.screen(t, 3, 13, 6), before);
            EXPECT_EQ(o.screen(t, 0, 0, 11), "2024/01/15 ");
        }
        for (const Record& r : o.records) {
            EXPECT_EQ(r.number(kTemperature), 20.0) << "record at " << r.time << " s";
        }
        EXPECT_FALSE(o.modes(100).empty()) << "the loop stopped";
    }
}

// The controller of the LCD module is dead; its port expander answers, so
// the firmware finds the module and every busy-flag read returns the
// expander's pull-ups (busy).  The display task must still get past its
// initialise and draw: the boot screen, then every text it is sent.
TEST(DeviceMends, DeadLcdControllerBehindItsExpanderDoesNotHoldTheDisplayTask) {
    const std::vector<double> probes = {4.7, 30.7, 60.7};
    const Outcome o = run("lcd-dead.toml", 61, {}, probes);
    expectNoResetNoDiagnostic(o);
    ASSERT_EQ(o.lcdDataStrobes.size(), probes.size());
    EXPECT_GT(o.lcdDataStrobes.at(4.7), 0u) << "the boot screen was never written";
    EXPECT_GT(o.lcdDataStrobes.at(30.7), o.lcdDataStrobes.at(4.7));
    EXPECT_GT(o.lcdDataStrobes.at(60.7), o.lcdDataStrobes.at(30.7)) << "texts stopped reaching the module";
    EXPECT_FALSE(o.modes(30).empty()) << "the loop stopped";
    // A dead controller shows nothing.
    EXPECT_EQ(o.screen(60.7, 0, 0, 20), std::string(20, ' '));
}

}  // namespace
