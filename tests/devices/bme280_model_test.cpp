// The sensor model against the datasheet: register map, reset, timing of
// the normal mode, filter, oversampling, and the compensation round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bitbang_master.h"
#include "fake_clock.h"
#include "sim/devices/bme280_model.h"

namespace {

using sim::Bme280Calibration;
using sim::kPsPerMs;
using sim::kPsPerUs;
using testsupport::BitBangMaster;
using testsupport::FakeClock;
namespace bme = sim::bme280;

// The 7-bit address; the master shifts it left and puts the read bit below, so the wire carries
// 0xEC for a write and 0xED for a read.
constexpr uint8_t kAddress = 0x76;

TEST(Bme280CompensationTest, DatasheetExample) {
    // The worked example of the datasheet family: adc_T 519888 is 25.08
    // degrees with t_fine 128422; adc_P 415148 is 100653.27 Pa (worked in
    // floating point, the integer formula agrees to a few 1/256 Pa).
    const Bme280Calibration c = Bme280Calibration::typical();
    int32_t fine = 0;
    // Temperature comes first because it also yields the t_fine that the pressure formula takes as
    // input. The result is in hundredths of a degree, so 2508 is 25.08.
    EXPECT_EQ(bme::compensateTemperature(c, 519888, &fine), 2508);
    EXPECT_EQ(fine, 128422);
    EXPECT_NEAR(bme::compensatePressure(c, 415148, fine) / 256.0, 100653.27, 0.05);
}

TEST(Bme280CompensationTest, ZeroCalibrationGivesZero) {
    const Bme280Calibration zero{};
    int32_t fine = 1;
    EXPECT_EQ(bme::compensateTemperature(zero, 519888, &fine), 0);
    // The datasheet's pressure formula divides by a term built from the calibration, which is zero
    // here; the result must be 0 instead of a division by zero.
    EXPECT_EQ(bme::compensatePressure(zero, 415148, fine), 0u);
    EXPECT_EQ(bme::compensateHumidity(zero, 30000, fine), 0u);
}

// The members depend on their declaration order: the bus takes the clock, and the sensor and
// master take the bus. Bus traffic moves this clock too, so a one-byte register read costs about
// 0.28 ms of simulated time.
struct SensorFixture : ::testing::Test {
    FakeClock clock;
    sim::I2cBus bus{clock, "sensor"};
    sim::Bme280Model sensor{bus, kAddress};
    BitBangMaster master{bus, clock};

    // A read that is not acknowledged gives an empty vector; at(0) then throws, which fails the
    // test.
    uint8_t reg(uint8_t r) { return master.readRegisters(kAddress, r, 1).at(0); }
    void write(uint8_t r, uint8_t v) { ASSERT_TRUE(master.writeRegister(kAddress, r, v)); }
    // The configuration the firmware uses: x8 everywhere, filter 2, 250 ms.
    void configureNormal() {
        // 0xF4 goes last because it starts normal mode and puts the humidity setting from 0xF2
        // into force.
        write(0xF2, 0x04);
        write(0xF5, 0x64);
        write(0xF4, 0x93);
    }
    struct Raw {
        int32_t t, p, h;
    };
    Raw readRaw() {
        const auto b = master.readRegisters(kAddress, 0xF7, 8);
        EXPECT_EQ(b.size(), 8u);
        // The burst runs pressure, temperature, humidity, while Raw lists temperature first. The
        // reset bytes 80 00 00 join to the 20-bit value 0x80000, and humidity's 80 00 to 0x8000.
        return Raw{(b[3] << 12) | (b[4] << 4) | (b[5] >> 4), (b[0] << 12) | (b[1] << 4) | (b[2] >> 4),
                   (b[6] << 8) | b[7]};
    }
};

TEST_F(SensorFixture, IdentityAndCalibrationBlock) {
    EXPECT_EQ(reg(0xD0), 0x60);
    const auto t = master.readRegisters(kAddress, 0x88, 6);
    const Bme280Calibration& c = sensor.calibration();
    EXPECT_EQ(t[0] | (t[1] << 8), c.T1);
    EXPECT_EQ(static_cast<int16_t>(t[2] | (t[3] << 8)), c.T2);
    EXPECT_EQ(static_cast<int16_t>(t[4] | (t[5] << 8)), c.T3);
    EXPECT_EQ(reg(0xA1), c.H1);
    const auto h = master.readRegisters(kAddress, 0xE1, 7);
    EXPECT_EQ(static_cast<int16_t>(h[0] | (h[1] << 8)), c.H2);
    EXPECT_EQ(h[2], c.H3);
    // H4 and H5 are 12-bit values that share 0xE5: its low nibble ends H4, its high nibble H5. The
    // cast to int8_t on the upper byte carries the sign.
    EXPECT_EQ(static_cast<int8_t>(h[3]) * 16 + (h[4] & 0x0F), c.H4);
    EXPECT_EQ(static_cast<int8_t>(h[5]) * 16 + (h[4] >> 4), c.H5);
    EXPECT_EQ(static_cast<int8_t>(h[6]), c.H6);
}

TEST(Bme280ModelTest, HumidityWordsWithSignBits) {
    // 0xE4 = 0x14, 0xE5 = 0x3B, 0xE6 = 0x02 is H4 331, H5 35; negative
    // values keep their sign through the split nibbles.
    FakeClock clock;
    sim::I2cBus bus(clock, "b");
    BitBangMaster master(bus, clock);
    for (const auto& [h4, h5] : {std::pair{331, 35}, std::pair{-300, -7}}) {
        Bme280Calibration c = Bme280Calibration::typical();
        c.H4 = static_cast<int16_t>(h4);
        c.H5 = static_cast<int16_t>(h5);
        // The sensor lives for one pass of the loop, so the two models never sit at the same
        // address together on the bus that outlives them.
        sim::Bme280Model sensor(bus, kAddress, c);
        const auto b = master.readRegisters(kAddress, 0xE4, 3);
        // For H4 -300 the upper byte is 0xED, or -19, and the low nibble 4: -19 * 16 + 4 = -300.
        // For H5 -7 it is -1 * 16 + 9.
        EXPECT_EQ(static_cast<int8_t>(b[0]) * 16 + (b[1] & 0x0F), h4);
        EXPECT_EQ(static_cast<int8_t>(b[2]) * 16 + (b[1] >> 4), h5);
        if (h4 == 331) {
            EXPECT_EQ(b, (std::vector<uint8_t>{0x14, 0x3B, 0x02}));
        }
    }
}

TEST_F(SensorFixture, WritesComeAsRegisterValuePairs) {
    clock.advance(sim::Bme280Model::kStartupTime);
    // The third byte names a new register. If the address counted up by itself after a write, 0xF5
    // would land in 0xF3 as data.
    ASSERT_TRUE(master.write(kAddress, {0xF2, 0x03, 0xF5, 0x60}));
    EXPECT_EQ(reg(0xF2), 0x03);
    EXPECT_EQ(reg(0xF5), 0x60);
    EXPECT_EQ(reg(0xF3), 0x00) << "writes to data registers have no effect";
}

TEST_F(SensorFixture, SoftResetRestoresDefaults) {
    configureNormal();
    // Results must exist before the reset, or finding the reset values afterwards would prove
    // nothing.
    clock.advance(400 * kPsPerMs);
    EXPECT_NE(reg(0xF7), 0x80);
    write(0xE0, 0xB6);
    // Read first after the reset, since the reads below let time pass and the copying ends by
    // itself.
    EXPECT_EQ(reg(0xF3) & 0x01, 0x01) << "copying the trimming values";
    EXPECT_EQ(reg(0xF4), 0x00);
    EXPECT_EQ(reg(0xF5), 0x00);
    EXPECT_EQ(reg(0xF2), 0x00);
    EXPECT_EQ(master.readRegisters(kAddress, 0xF7, 8),
              (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00}));
    clock.advance(3 * kPsPerMs);
    EXPECT_EQ(reg(0xF3), 0x00);
    EXPECT_EQ(reg(0xD0), 0x60);
}

TEST_F(SensorFixture, NormalModeMeasuresEveryMeasurementPlusStandbyTime) {
    configureNormal();
    // x8 on all three: 1 + 16 + 16.5 + 16.5 = 50 ms, then 250 ms standby.
    EXPECT_EQ(sensor.measurementTime(), 50 * kPsPerMs);
    EXPECT_EQ(sensor.standbyTime(), 250 * kPsPerMs);
    EXPECT_EQ(reg(0xF3) & 0x08, 0x08) << "measuring";
    EXPECT_EQ(reg(0xF7), 0x80) << "no result before the first conversion ends";
    clock.advance(50 * kPsPerMs);
    EXPECT_EQ(reg(0xF3) & 0x08, 0x00);
    EXPECT_EQ(sensor.measurements(), 1u);
    clock.advance(250 * kPsPerMs);
    EXPECT_EQ(reg(0xF3) & 0x08, 0x08);
    clock.advance(10 * sim::kPsPerSecond);
    reg(0xF3);
    // Conversions end at 50 ms, 350 ms and so on. About 10250 ms have passed since the first end,
    // which makes 34 more whole cycles of 300 ms, 35 in total.
    EXPECT_EQ(sensor.measurements(), 1u + (10'000 + 250) / 300);
}

TEST_F(SensorFixture, HumiditySettingCountsOnlyAfterCtrlMeasWrite) {
    // The working order first, as a control: 0xF2, then 0xF4.
    write(0xF2, 0x04);
    write(0xF4, 0x93);
    clock.advance(60 * kPsPerMs);
    EXPECT_NE(readRaw().h, 0x8000);
    write(0xF4, 0x00);
    // The reset clears the x8 humidity setting left by the first half; otherwise it would still be
    // in force and humidity would be measured.
    write(0xE0, 0xB6);
    write(0xF4, 0x93);  // humidity oversampling still 0 here
    write(0xF2, 0x04);  // not yet in force
    clock.advance(60 * kPsPerMs);
    const Raw raw = readRaw();
    EXPECT_EQ(raw.h, 0x8000) << "humidity skipped";
    EXPECT_NE(raw.t, 0x80000);
}

TEST_F(SensorFixture, SkippedChannelsReadTheirResetValue) {
    write(0xF4, 0x23);  // temperature x1, pressure skipped, normal mode
    clock.advance(10 * kPsPerMs);
    const Raw raw = readRaw();
    EXPECT_EQ(raw.p, 0x80000);
    // 0xF2 was never written, so humidity stays at its reset setting, skipped.
    EXPECT_EQ(raw.h, 0x8000);
    EXPECT_NE(raw.t, 0x80000);
    EXPECT_EQ(raw.t & 0xF, 0) << "x1 without filter resolves 16 bits";
}

TEST_F(SensorFixture, ForcedModeMeasuresOnceAndSleeps) {
    // In binary 001 001 01: temperature x1, pressure x1, forced mode. The low two bits return to
    // 00 when the conversion is done.
    write(0xF4, 0x25);
    EXPECT_EQ(reg(0xF4) & 0x03, 0x01);
    clock.advance(20 * kPsPerMs);
    EXPECT_EQ(reg(0xF4) & 0x03, 0x00);
    // Normal mode would have measured again within this second.
    clock.advance(sim::kPsPerSecond);
    EXPECT_EQ(sensor.measurements(), 1u);
}

TEST_F(SensorFixture, FilterMovesByOneOverTheCoefficientPerCycle) {
    sensor.setAmbient({20.0, 100000.0, 40.0});
    configureNormal();
    clock.advance(60 * kPsPerMs);
    const Raw before = readRaw();
    sensor.setAmbient({30.0, 100000.0, 40.0});
    // One 300 ms cycle, so exactly one more result, the one ending at 350 ms, passes through the
    // filter.
    clock.advance(300 * kPsPerMs);
    const Raw after = readRaw();
    const int32_t target = bme::rawTemperature(sensor.calibration(), 30.0);
    EXPECT_NEAR(after.t, (before.t + target) / 2.0, 1.0) << "coefficient 2";
}

TEST_F(SensorFixture, BurstReadHoldsDataStillWhileAConversionEnds) {
    sensor.setAmbient({20.0, 100000.0, 40.0});
    configureNormal();
    clock.advance(299 * kPsPerMs);  // just before the second result
    const Raw first = readRaw();
    sensor.setAmbient({35.0, 90000.0, 80.0});
    // Start a burst, let the second conversion end half-way through it.
    master.start();
    // The burst is spelled out instead of calling readRegisters so that the clock can jump between
    // two bytes.
    ASSERT_TRUE(master.writeByte(kAddress << 1));
    ASSERT_TRUE(master.writeByte(0xF7));
    master.start();
    ASSERT_TRUE(master.writeByte((kAddress << 1) | 1));
    std::vector<uint8_t> b;
    for (int i = 0; i < 8; ++i) {
        b.push_back(master.readByte(i < 7));
        // Byte 3 is the temperature's top byte, so its two lower bytes and the humidity are read
        // after the conversion has ended; unfrozen registers would give a mix.
        if (i == 3) clock.advance(100 * kPsPerMs);
    }
    master.stop();
    EXPECT_EQ((b[3] << 12) | (b[4] << 4) | (b[5] >> 4), first.t);
    EXPECT_EQ((b[6] << 8) | b[7], first.h);
    EXPECT_NE(readRaw().t, first.t) << "the new result shows after the burst";
}

// The raw output, through the datasheet's formulas, gives back the truth.
TEST_F(SensorFixture, CompensationRoundTrip) {
    const sim::Ambient cases[] = {
        {23.45, 101325.0, 45.0}, {-12.34, 87000.0, 10.0}, {0.0, 100000.0, 0.0},
        {-0.5, 95000.0, 99.5},   {41.07, 110000.0, 73.2}, {84.99, 30000.0, 100.0},
    };
    configureNormal();
    const Bme280Calibration& c = sensor.calibration();
    for (const auto& a : cases) {
        sensor.setAmbient(a);
        // Ten seconds hold about 33 cycles, and with coefficient 2 each halves what is left of the
        // old value, far more than 20 bits need.
        clock.advance(10 * sim::kPsPerSecond);  // the filter settles
        const Raw raw = readRaw();
        int32_t fine = 0;
        const int32_t t = bme::compensateTemperature(c, raw.t, &fine);
        EXPECT_EQ(t, std::lround(a.temperature * 100)) << a.temperature;
        // Pressure comes in 1/256 Pa and humidity in 1/1024 percent; both need the t_fine from the
        // temperature call above.
        EXPECT_NEAR(bme::compensatePressure(c, raw.p, fine) / 256.0, a.pressure, 0.25) << a.pressure;
        EXPECT_NEAR(bme::compensateHumidity(c, raw.h, fine) / 1024.0, a.humidity, 0.01) << a.humidity;
    }
}

TEST(Bme280ModelAbsentTest, OtherAddressIsNotAcknowledged) {
    FakeClock clock;
    sim::I2cBus bus(clock, "b");
    sim::Bme280Model sensor(bus, 0x77);
    BitBangMaster master(bus, clock);
    EXPECT_FALSE(master.writeRegister(kAddress, 0xF4, 0x93));
    // Looks into the model directly, past the bus, to show that the unanswered write left the
    // register alone.
    EXPECT_EQ(sensor.peek(0xF4), 0x00);
}

}  // namespace
