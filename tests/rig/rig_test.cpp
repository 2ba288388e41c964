// The firmware on the bench of a scenario: the world models wired to the
// board, run for a few simulated minutes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"
#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim/devices/i2c_bus.h"
#include "world_rig.h"

namespace {

const std::string kImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so";

struct RunResult {
    std::string console;
    std::vector<std::string> trace;
    std::vector<sim::world::TruthSecond> truth;
    std::string screen;
    unsigned resets = 0;
    std::string commandsToReceiver;
};

RunResult runScenario(const std::string& file, double seconds, const std::vector<std::string>& overrides = {}) {
    auto loaded = sim::world::loadScenario(std::string(GPSDO_SOURCE_DIR) + "/scenarios/" + file);
    EXPECT_TRUE(loaded.ok) << loaded.error;
    for (const auto& o : overrides) {
        auto r = sim::world::applyOverride(loaded.scenario, o);
        EXPECT_TRUE(r.ok) << r.error;
    }
    RunResult out;
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(kImage));
    sim::rig::WorldRig rig(engine, board, loaded.scenario);
    board.onUartTx(6, [&](sim::TruePs, uint8_t b) { out.console.push_back(static_cast<char>(b)); });
    board.onUartTx(2, [&](sim::TruePs, uint8_t b) { out.commandsToReceiver.push_back(static_cast<char>(b)); });
    std::string line;
    board.onTrace([&](sim::TruePs, uint8_t b) {
        if (b == 0) {
            out.trace.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    });
    rig.onTruth([&](const sim::world::TruthSecond& t) { out.truth.push_back(t); });
    EXPECT_TRUE(board.powerOn()) << board.error();
    engine.runUntil(sim::seconds(seconds));
    if (rig.lcd() != nullptr) out.screen = rig.lcd()->screen();
    out.resets = board.resets();
    return out;
}

// The receiver's configuration, for either family of module.
const char* const kConfigurationBurst[] = {
    "$PCAS03,1,0,1,0,1,0,0,0*03\r\n",
    "$PCAS04,3*1A\r\n",
    "$PMTK256,0*2F\r\n",
    "$PMTK313,0*2F\r\n",
    "$PMTK286,0*22\r\n",
    "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n",
    "$PMTK353,1,1,1,1,1*2A\r\n",
    "$PMTK352,0*2A\r\n",
};

TEST(Rig, DefaultScenarioBootsConfiguresTheReceiverAndSteersTheOscillator) {
    const RunResult r = runScenario("default.toml", 400);
    EXPECT_EQ(r.resets, 0u);
    // The configuration goes to the receiver twice, and nothing else.
    std::string burst;
    for (const char* sentence : kConfigurationBurst) burst += sentence;
    EXPECT_EQ(r.commandsToReceiver, burst + burst);
    // One record per evaluated run, each with 13 commas and one line feed.
    size_t records = 0, start = 0;
    for (size_t nl = r.console.find('\n'); nl != std::string::npos; nl = r.console.find('\n', start)) {
        const std::string rec = r.console.substr(start, nl - start);
        start = nl + 1;
        if (rec.rfind("$", 0) == 0) continue;  // echoed receiver replies
        ++records;
        EXPECT_EQ(std::count(rec.begin(), rec.end(), ','), 13) << rec;
    }
    EXPECT_GT(records, 3u) << r.console;
    ASSERT_GT(r.truth.size(), 390u);
    // The loop pulls the oscillator's offset in.
    const double early = std::fabs(r.truth[40].meanFractionalError);
    const double late = std::fabs(r.truth.back().meanFractionalError);
    EXPECT_LT(late, early) << "early " << early << " late " << late;
    // The screen shows the time line with a date.
    EXPECT_NE(r.screen.find("/"), std::string::npos) << r.screen;
}

}  // namespace

namespace {

TEST(Rig, LeapDayShowsThe29thAndItsWeekday) {
    // Starts 2024-02-28 14:59:00 UTC: local time (UTC+9) passes midnight
    // into the leap day after about a minute.
    const RunResult r = runScenario("leap-day.toml", 120);
    EXPECT_NE(r.screen.find("2024/02/29"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("[Thu]"), std::string::npos) << r.screen;
}

TEST(Rig, ReplayedSentencesReachTheParser) {
    // The recorded log's date and time (2024-06-01 from 00:00:08 UTC) show
    // as local time on the clock screen, whatever date the world is at.
    const RunResult r = runScenario("replay.toml", 40, {"scenario.start=2025-03-03T12:00:00Z"});
    EXPECT_NE(r.screen.find("2024/06/01  09:00"), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find("[Sat]"), std::string::npos) << r.screen;
}

}  // namespace

namespace {

// The firmware's bit-banged buses as the booted chip drives them, each pin
// write charged its core cycles: through the display's start-up (probe,
// initialisation, glyphs, boot screen, clock screen) and the sensor's reset,
// configuration and readings, no part sees a rule of its datasheet broken.
TEST(Rig, FirmwareBusesMeetEveryPartsTiming) {
    auto loaded = sim::world::loadScenario(std::string(GPSDO_SOURCE_DIR) + "/scenarios/default.toml");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(kImage));
    sim::rig::WorldRig rig(engine, board, loaded.scenario);
    ASSERT_TRUE(board.powerOn()) << board.error();
    engine.runUntil(sim::seconds(8));
    ASSERT_NE(rig.lcdBus(), nullptr);
    ASSERT_NE(rig.sensor(), nullptr);

    for (const sim::I2cBus* bus : {rig.lcdBus(), rig.sensorBus()}) {
        for (const sim::TimingRule& r : bus->timing()) {
            EXPECT_EQ(r.violations, 0u) << bus->name() << " bus, " << r.name << ": smallest " << r.smallest << " ps";
        }
        // Every rule but the repeated start's set-up, which only the
        // sensor's burst reads use, was met on traffic, not by silence.
        for (sim::I2cRule rule : {sim::I2cRule::StartHold, sim::I2cRule::ClockLow, sim::I2cRule::ClockHigh,
                                  sim::I2cRule::DataSetup, sim::I2cRule::DataHold, sim::I2cRule::StopSetup,
                                  sim::I2cRule::BusFree, sim::I2cRule::Spike}) {
            EXPECT_TRUE(bus->timing(rule).measured()) << bus->name() << " bus, " << sim::ruleName(rule);
        }
    }
    EXPECT_TRUE(rig.sensorBus()->timing(sim::I2cRule::StartSetup).measured());
    // The margins of the waits set for the expander's standard mode.
    const sim::I2cBus& lcd = *rig.lcdBus();
    EXPECT_GE(lcd.timing(sim::I2cRule::StartHold).smallest, 4400 * sim::kPsPerNs);
    EXPECT_GE(lcd.timing(sim::I2cRule::StopSetup).smallest, 4400 * sim::kPsPerNs);
    EXPECT_GE(lcd.timing(sim::I2cRule::ClockHigh).smallest, 4400 * sim::kPsPerNs);
    EXPECT_GE(lcd.timing(sim::I2cRule::ClockLow).smallest, 5170 * sim::kPsPerNs);
    EXPECT_GE(lcd.timing(sim::I2cRule::DataSetup).smallest, 275 * sim::kPsPerNs);
    // The sensor's own data set-up and hold, with what the pin writes add.
    const sim::I2cBus& sensor = *rig.sensorBus();
    EXPECT_GE(sensor.timing(sim::I2cRule::DataSetup).smallest, 176 * sim::kPsPerNs);
    EXPECT_GE(sensor.timing(sim::I2cRule::DataHold).smallest, 88 * sim::kPsPerNs);

    const auto& lcdRules = rig.lcd()->controller().timing();
    for (const sim::TimingRule& r : lcdRules) EXPECT_EQ(r.violations, 0u) << "LCD controller, " << r.name;
    EXPECT_TRUE(lcdRules[sim::Hd44780::EnableWidth].measured());
    EXPECT_TRUE(lcdRules[sim::Hd44780::AddressSetup].measured());
    EXPECT_TRUE(lcdRules[sim::Hd44780::DataSetup].measured());
    EXPECT_TRUE(lcdRules[sim::Hd44780::PowerOnWait].measured());
    EXPECT_TRUE(lcdRules[sim::Hd44780::AfterBusy].measured());
    for (const sim::TimingRule& r : rig.sensor()->timing()) EXPECT_EQ(r.violations, 0u) << "sensor, " << r.name;
    EXPECT_TRUE(rig.sensor()->timing()[sim::Bme280Model::StartupTime].measured());
}

}  // namespace
