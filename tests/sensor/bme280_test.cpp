// The sensor driver against the sensor model through the bus pins: the
// state machine, the register writes, the calibration words, the
// compensation, and the temperature text.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "discipline/pll_state.h"
#include "display/task_sc1602.h"
#include "pin_board.h"
#include "sensor/task_bme280.h"
#include "sim/devices/bme280_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::I2cLine;
namespace ref = sim::bme280;

// Runs the sensor driver against a simulated sensor on a two-wire bus, then checks the text made
// from its temperature. In the first part step() calls the driver's handler and advances the board
// clock by the wait it returns, so bus traffic, registers and driver fields can be compared with
// the model's calibration and reference formulas. The second part sets the global bme280 directly
// and reads what bme280DataSendLcd() posts to the display's mail queue. Both parts count on state
// 3 being the measuring state.
struct SensorDriverFixture : ::testing::Test {
    testsupport::PinBoard board;
    GPIO_TypeDef portB{};
    sim::I2cBus bus{board.clock, "sensor"};
    sim::I2cMonitor monitor{bus};
    // Optional so that a test can take the sensor off the bus with reset() or put a fresh one on
    // with emplace().
    std::optional<sim::Bme280Model> model;
    // The driver takes the address in its 8-bit form: 0xEC is the model's 0x76 shifted left by
    // one.
    BME280 sensor{0xEC, &portB, GPIO_PIN_8, &portB, GPIO_PIN_9};

    void SetUp() override {
        model.emplace(bus, 0x76);
        board.wire(&portB, GPIO_PIN_8, bus, I2cLine::Scl);
        board.wire(&portB, GPIO_PIN_9, bus, I2cLine::Sda);
    }
    // Runs the state machine as the task does, sleeping what it asks.
    void step(int times = 1) {
        // The wait follows each call, so step(3) covers 100 + 500 + 1000 ms and ends with the
        // driver in state 3, before its first measurement.
        for (int i = 0; i < times; ++i) {
            board.clock.advance(static_cast<sim::TruePs>(sensor.handler()) * sim::kPsPerMs);
        }
    }
    struct Raw {
        int32_t t, p, h;
    };
    // Pressure comes first in the registers (0xF7), then temperature (0xFA), then humidity (0xFD),
    // while Raw holds temperature first. Temperature and pressure are 20 bits wide with the last
    // four in the top of the third byte: 0x80, 0x00, 0x00 gives 0x80000.
    Raw rawNow() {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = model->peek(static_cast<uint8_t>(0xF7 + i));
        return Raw{(b[3] << 12) | (b[4] << 4) | (b[5] >> 4), (b[0] << 12) | (b[1] << 4) | (b[2] >> 4),
                   (b[6] << 8) | b[7]};
    }
};

TEST_F(SensorDriverFixture, StateSequenceAndWaits) {
    const uint32_t expected[] = {100, 500, 1000, 1000, 1000};
    const uint8_t states[] = {1, 2, 3, 3, 3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sensor.handler(), expected[i]) << i;
        EXPECT_EQ(sensor.state, states[i]) << i;
    }
    // A state outside the sequence must leave itself unchanged and still return a short wait, not
    // zero.
    sensor.state = 7;
    EXPECT_EQ(sensor.handler(), 10u);
    EXPECT_EQ(sensor.state, 7);
}

TEST_F(SensorDriverFixture, ResetAndConfigurationWrites) {
    step(3);
    // Register writes are the two-byte write messages; the one-byte ones
    // are the register addresses of the calibration reads.
    std::vector<Bytes> writes;
    size_t calibrationReads = 0;
    for (const Bytes& w : monitor.writes(0x76)) {
        if (w.size() == 2) {
            writes.push_back(w);
        } else {
            ASSERT_EQ(w.size(), 1u);
            // Eight of the nine register writes come before the calibration is read; the ninth,
            // 0x93 to 0xF4, starts normal mode.
            EXPECT_EQ(writes.size(), 8u) << "calibration read between the filter setting and normal mode";
            ++calibrationReads;
        }
    }
    // Settings in one register are added field by field, so earlier bits must survive: 0xF4 goes
    // 0x10, 0x90, 0x93. The repeated 0x90 after the 0xF2 write matters because the sensor applies
    // a humidity setting only once 0xF4 is written.
    const std::vector<Bytes> expected = {{0xE0, 0xB6}, {0xF4, 0x00}, {0xF4, 0x10}, {0xF4, 0x90}, {0xF2, 0x04},
                                         {0xF4, 0x90}, {0xF5, 0x60}, {0xF5, 0x64}, {0xF4, 0x93}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(calibrationReads, 12u + 6u);
    EXPECT_EQ(model->peek(0xF4), 0x93);
    EXPECT_EQ(model->peek(0xF5), 0x64);
}

TEST_F(SensorDriverFixture, CalibrationWordsAsTheSensorHoldsThem) {
    sim::Bme280Calibration c = sim::Bme280Calibration::typical();
    // Negative values check sign extension. H4 and H5 are 12-bit words: -300 is stored as 0xED4,
    // which would read as 3796 if the sign were lost.
    c.H4 = -300;
    c.H5 = -7;
    c.H6 = -5;
    c.T3 = -1234;
    model.emplace(bus, 0x76, c);
    step(3);
    EXPECT_EQ(sensor.dig_T1, c.T1);
    EXPECT_EQ(sensor.dig_T2, c.T2);
    EXPECT_EQ(sensor.dig_T3, c.T3);
    EXPECT_EQ(sensor.dig_P1, c.P1);
    EXPECT_EQ(sensor.dig_P9, c.P9);
    EXPECT_EQ(sensor.dig_H1, c.H1);
    EXPECT_EQ(sensor.dig_H2, c.H2);
    EXPECT_EQ(sensor.dig_H3, c.H3);
    EXPECT_EQ(sensor.dig_H4, -300);
    EXPECT_EQ(sensor.dig_H5, -7);
    EXPECT_EQ(sensor.dig_H6, -5);
}

TEST_F(SensorDriverFixture, HumidityWordsFromSharedNibbles) {
    // The typical set holds 0x14, 0x3B, 0x02 at 0xE4..0xE6.
    ASSERT_EQ(model->peek(0xE4), 0x14);
    ASSERT_EQ(model->peek(0xE5), 0x3B);
    ASSERT_EQ(model->peek(0xE6), 0x02);
    step(3);
    // 0xE5 is shared: its low nibble ends H4 and its high nibble ends H5. So H4 is 0x14 * 16 + 0xB
    // = 331 and H5 is 0x02 * 16 + 0x3 = 35.
    EXPECT_EQ(sensor.dig_H4, 331);
    EXPECT_EQ(sensor.dig_H5, 35);
}

TEST_F(SensorDriverFixture, CompensationMatchesTheDatasheetFormulasOnTheRawOutput) {
    const sim::Ambient cases[] = {
        {23.45, 101325.0, 45.0}, {-5.23, 95000.0, 80.25}, {-0.5, 100000.0, 0.0}, {60.0, 70000.0, 100.0},
    };
    step(3);
    for (const auto& a : cases) {
        model->setAmbient(a);
        step(12);  // the filter settles
        // With the ambient steady and the filter settled, the registers read here match those the
        // driver used in its last step.
        const Raw raw = rawNow();
        int32_t fine = 0;
        const sim::Bme280Calibration& c = model->calibration();
        EXPECT_EQ(sensor.temperature, ref::compensateTemperature(c, raw.t, &fine)) << a.temperature;
        EXPECT_EQ(sensor.tFine, fine);
        // The reference pressure is in 1/256 Pa and the driver keeps whole pascals.
        EXPECT_EQ(sensor.pressure, ref::compensatePressure(c, raw.p, fine) / 256) << a.pressure;
        // The reference humidity is in 1/1024 %, the driver's in hundredths: 45 % is 46080, and
        // 46080 * 100 / 1024 = 4500.
        EXPECT_EQ(sensor.humidity, ref::compensateHumidity(c, raw.h, fine) * 100 / 1024) << a.humidity;
        // ... and they give back the truth.
        EXPECT_EQ(sensor.temperature, std::lround(a.temperature * 100));
        EXPECT_NEAR(sensor.pressure, a.pressure, 1.0);
        EXPECT_NEAR(sensor.humidity, a.humidity * 100, 1.0);
    }
}

// The pressure formula divides by a term scaled by P1, so a zero P1 has to end in 0 instead of a
// division by zero. The fourth step is the first that measures.
TEST_F(SensorDriverFixture, ZeroCalibrationGivesZeroEverywhere) {
    model.emplace(bus, 0x76, sim::Bme280Calibration{});
    step(4);
    EXPECT_EQ(sensor.state, 3);
    EXPECT_EQ(sensor.temperature, 0);
    EXPECT_EQ(sensor.pressure, 0u);
    EXPECT_EQ(sensor.humidity, 0u);
}

// With no device on the bus the state machine still reaches state 3, and failed reads leave the
// fields at zero.
TEST_F(SensorDriverFixture, AbsentSensorLeavesEverythingZero) {
    model.reset();
    step(6);
    EXPECT_EQ(sensor.state, 3);
    EXPECT_EQ(sensor.dig_T1, 0);
    EXPECT_EQ(sensor.dig_H4, 0);
    EXPECT_EQ(sensor.temperature, 0);
    EXPECT_EQ(sensor.pressure, 0u);
    EXPECT_EQ(sensor.humidity, 0u);
}

// A sensor in a bad state at the sensor's address: it answers its address
// but refuses every byte written to it, and reads back bytes that are no
// reading of the sensor.
class RefusingSensor final : public sim::I2cDevice {
public:
    explicit RefusingSensor(sim::I2cBus& bus) : I2cDevice(bus, 0x76, "refusing") {}

private:
    void onAddressed(bool) override {}
    bool onWrite(uint8_t) override { return false; }
    // A recognisable non-zero byte: a driver that read on after the refusal would compute new
    // values from it, and the comparisons would fail.
    uint8_t onRead() override { return 0x55; }
    void onEnd(bool) override {}
};

TEST_F(SensorDriverFixture, SensorThatStopsAnsweringKeepsTheLastGoodValues) {
    const struct {
        const char* name;
        bool refusing;  // else gone from the bus: nothing is read at all
    } cases[] = {{"falls off the bus", false}, {"refuses the register address", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case, so that the state, values and error flag of the case before
        // don't carry over.
        sensor = BME280{0xEC, &portB, GPIO_PIN_8, &portB, GPIO_PIN_9};
        model.emplace(bus, 0x76);
        model->setAmbient({21.5, 99000.0, 55.0});
        step(5);
        ASSERT_EQ(sensor.temperature, 2150);
        const uint32_t p = sensor.pressure;
        const uint32_t h = sensor.humidity;
        // The model leaves before the refusing device arrives, as both use address 0x76.
        model.reset();
        std::optional<RefusingSensor> refusing;
        if (c.refusing) refusing.emplace(bus);
        step(3);
        EXPECT_EQ(sensor.temperature, 2150);
        EXPECT_EQ(sensor.pressure, p);
        EXPECT_EQ(sensor.humidity, h);
        // Bit 0 of errorFlags marks the failed read, the only sign that the values kept are old.
        EXPECT_EQ(sensor.errorFlags & 1, 1);
    }
}

// A sensor that drops off and comes back starts from its power-up state:
// asleep, its data registers at their "no measurement" values.  Those are
// not a reading (they would show as 26.46 degC with this trimming).
TEST_F(SensorDriverFixture, SensorBackInItsPowerUpStateKeepsTheLastGoodValues) {
    model->setAmbient({21.5, 99000.0, 55.0});
    step(5);
    ASSERT_EQ(sensor.temperature, 2150);
    const uint32_t p = sensor.pressure;
    const uint32_t h = sensor.humidity;
    model.emplace(bus, 0x76);  // plugged back: a sensor fresh from power-up
    // The ambient differs from the first one so that a real measurement would show, as 3000
    // instead of 2150.
    model->setAmbient({30.0, 99000.0, 55.0});
    step(3);
    EXPECT_EQ(sensor.errorFlags & 1, 0);  // it answers ...
    EXPECT_EQ(sensor.temperature, 2150);  // ... but has nothing measured
    EXPECT_EQ(sensor.pressure, p);
    EXPECT_EQ(sensor.humidity, h);
}

// ---------------------------------------------------------------- the text

osMailQDef(testMail, SC1602_MAIL_COUNT, DisplayMessage);

// Gives bme280DataSendLcd() a mail queue of its own. The handle, bme280 and gpsdoStatus are
// globals, so TearDown() sets back what the tests change, or one test's state would reach the
// next.
struct TemperatureTextFixture : ::testing::Test {
    testsupport::PinBoard board;
    void SetUp() override { SC1602MailHandle = osMailCreate(osMailQ(testMail), nullptr); }
    void TearDown() override {
        SC1602MailHandle = nullptr;
        bme280.state = 0;
        bme280.temperature = 0;
        gpsdoStatus.temperature = 0;
    }
    // Takes one message without waiting, and returns nothing if the queue is empty. The message is
    // copied before its block is freed, and the free keeps the fixed pool from running out over
    // the cases.
    std::optional<DisplayMessage> posted() {
        const osEvent e = osMailGet(SC1602MailHandle, 0);
        if (e.status != osEventMail) return std::nullopt;
        DisplayMessage m = *static_cast<DisplayMessage*>(e.value.p);
        osMailFree(SC1602MailHandle, e.value.p);
        return m;
    }
};

// The number fills six characters, right-aligned. -50 needs its sign handled apart from the whole
// part, since -50 / 100 is 0, and 5 needs its fraction padded to "05". 12000 is capped to 99.99 in
// the text only; the status record keeps 12000.
TEST_F(TemperatureTextFixture, TextAndStatusRecord) {
    const struct {
        int32_t t;
        const char* text;
        int16_t status;
    } cases[] = {
        {2543, " 25.43\x08", 2543}, {-523, " -5.23\x08", -523}, {-50, " -0.50\x08", -50},
        {12000, " 99.99\x08", 12000}, {0, "  0.00\x08", 0},     {5, "  0.05\x08", 5},
        {-2345, "-23.45\x08", -2345}, {9999, " 99.99\x08", 9999}, {-100, " -1.00\x08", -100},
    };
    bme280.state = 3;
    for (const auto& c : cases) {
        bme280.temperature = c.t;
        bme280DataSendLcd();
        const auto m = posted();
        ASSERT_TRUE(m.has_value()) << c.t;
        EXPECT_EQ(std::string(m->text), c.text) << c.t;
        EXPECT_EQ(m->line, 3);
        EXPECT_EQ(m->column, 13);
        EXPECT_EQ(gpsdoStatus.temperature, c.status);
    }
}

// The temperature is set to a plausible 2000, so only the state can hold back the message and the
// status update.
TEST_F(TemperatureTextFixture, NothingBeforeTheSensorRuns) {
    for (uint8_t state : {0, 1, 2}) {
        bme280.state = state;
        bme280.temperature = 2000;
        bme280DataSendLcd();
        EXPECT_FALSE(posted().has_value());
        EXPECT_EQ(gpsdoStatus.temperature, 0);
    }
}

}  // namespace
