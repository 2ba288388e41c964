/*
 * Boots the firmware image on a simulated board inside a scenario's world and turns what comes out
 * into an Outcome. UART 6 bytes are gathered into comma-separated records and trace bytes into
 * messages, while resets, diagnostics and LCD snapshots are stored as they occur. The callbacks
 * hold references to locals of run(), so the board and engine must not outlive that call.
 * Everything is hooked up before power-on, so output from the first instant is kept.
 */
#include "fault_rig.h"

#include <gtest/gtest.h>

#include "board.h"
#include "engine.h"
#include "sim/devices/hd44780.h"
#include "world_rig.h"

namespace faults {

namespace {

const std::string kImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so";

// Empty fields are kept so that the column indices hold: "a,,b" gives three fields, and an empty
// line gives one empty field.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',') {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> exactWorld(const std::string& timeline) {
    return {"oscillator.offset=0",          "oscillator.white_fm=0",       "oscillator.flicker_fm=0",
            "oscillator.random_walk_fm=0",  "oscillator.aging_per_day=0",  "oscillator.tempco=0",
            "oscillator.warmup_offset=0",   "oscillator.efc_gain=0",       "receiver.ttff=1",
            "receiver.min_satellites=3",    "receiver.pps_bias_ns=0",      "receiver.pps_jitter_ns=0",
            "receiver.pps_wander_ns=0",     "receiver.pps_diurnal_ns=0",   "receiver.clock_offset_ppm=0",
            "receiver.clock_wander_ppm=0",  "devices.power_up_at=0.5",     "timeline=" + timeline};
}

Outcome run(const std::string& file, double seconds, const std::vector<std::string>& overrides,
            const std::vector<double>& lcdProbes) {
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
            // Blank lines and lines starting with '$' are not records.
            if (!console.empty() && console[0] != '$') out.records.push_back(Record{sim::toSeconds(t), split(console)});
            console.clear();
        } else {
            console.push_back(static_cast<char>(b));
        }
    });
    board.onTrace([&](sim::TruePs t, uint8_t b) {
        if (b == 0) {
            // Line breaks around a message are dropped, as in trace.log.
            const size_t a = line.find_first_not_of('\n');
            // "\n\nmode 3\n" has a = 2 and e = 7, giving "mode 3"; Outcome::modes() needs "mode "
            // at the very start.
            const size_t e = line.find_last_not_of('\n');
            out.trace.push_back(TraceLine{sim::toSeconds(t), a == std::string::npos ? "" : line.substr(a, e - a + 1)});
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    });
    board.onReset([&](sim::TruePs t, simport::ResetCause) {
        out.resets.push_back(sim::toSeconds(t));
        console.clear();  // a line cut short by the reset is not a record
    });
    board.onDiagnostic([&](sim::TruePs, const std::string& d) { out.diagnostics.push_back(d); });
    for (double t : lcdProbes) {
        // t is copied because the event fires after the loop has ended. It is also the map key,
        // and Outcome::screen() looks it up by exact value, so tests must pass the same number.
        engine.at(sim::seconds(t), [&out, &rig, t] {
            if (rig.lcd()) {
                out.lcd[t] = rig.lcd()->rows();
                out.lcdDataStrobes[t] = rig.lcd()->dataStrobes();
            }
        });
    }
    EXPECT_TRUE(board.powerOn()) << board.error();
    engine.runUntil(sim::seconds(seconds > 0 ? seconds : loaded.scenario.duration));
    return out;
}

}  // namespace faults
