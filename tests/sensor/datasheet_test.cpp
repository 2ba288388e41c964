// The sensor driver through the bus against the datasheet's worked example:
// a plain register file on the bus holds the example's trimming values and
// raw readings, so nothing of the sensor model's own arithmetic takes part.
// Then readings outside the sensor's operating range, which must not be
// taken (with SDA held low every byte reads 0).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pin_board.h"
#include "sensor/bme280.h"
#include "sim/devices/i2c_device.h"

namespace {

// A register file at 0x76: a write's first byte sets the register pointer,
// later bytes are stored; reads go on from the pointer.
class RegisterFile final : public sim::I2cDevice {
public:
    explicit RegisterFile(sim::I2cBus& bus) : I2cDevice(bus, 0x76, "registers") {}
    std::array<uint8_t, 256> regs{};

    void setData(int32_t adcP, int32_t adcT, int32_t adcH) {
        regs[0xF7] = static_cast<uint8_t>(adcP >> 12);
        regs[0xF8] = static_cast<uint8_t>(adcP >> 4);
        regs[0xF9] = static_cast<uint8_t>(adcP << 4);
        regs[0xFA] = static_cast<uint8_t>(adcT >> 12);
        regs[0xFB] = static_cast<uint8_t>(adcT >> 4);
        regs[0xFC] = static_cast<uint8_t>(adcT << 4);
        regs[0xFD] = static_cast<uint8_t>(adcH >> 8);
        regs[0xFE] = static_cast<uint8_t>(adcH);
    }

private:
    void onAddressed(bool read) override {
        first_ = !read;
    }
    bool onWrite(uint8_t byte) override {
        if (first_) {
            pointer_ = byte;
            first_ = false;
        } else {
            regs[pointer_++] = byte;
        }
        return true;
    }
    uint8_t onRead() override { return regs[pointer_++]; }
    void onEnd(bool) override {}

    uint8_t pointer_ = 0;
    bool first_ = false;
};

// The datasheet's example trimming values (little-endian words from 0x88);
// the humidity ones are left 0, which compensates any raw humidity to 0 %.
void putExampleCalibration(RegisterFile& dev) {
    const uint16_t words[12] = {27504,
                                26435,
                                static_cast<uint16_t>(-1000),
                                36477,
                                static_cast<uint16_t>(-10685),
                                3024,
                                2855,
                                140,
                                static_cast<uint16_t>(-7),
                                15500,
                                static_cast<uint16_t>(-14600),
                                6000};
    for (int i = 0; i < 12; ++i) {
        dev.regs[0x88 + 2 * i] = static_cast<uint8_t>(words[i]);
        dev.regs[0x89 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    }
}

struct DatasheetFixture : ::testing::Test {
    testsupport::PinBoard board;
    GPIO_TypeDef portB{};
    sim::I2cBus bus{board.clock, "sensor"};
    RegisterFile dev{bus};
    BME280 sensor{0xEC, &portB, GPIO_PIN_8, &portB, GPIO_PIN_9};

    void SetUp() override {
        board.wire(&portB, GPIO_PIN_8, bus, sim::I2cLine::Scl);
        board.wire(&portB, GPIO_PIN_9, bus, sim::I2cLine::Sda);
        putExampleCalibration(dev);
        dev.setData(415148, 519888, 0x8000);
        // Start, reset, configuration (the trimming values are read), and
        // the first measurement.
        for (int i = 0; i < 4; ++i) sensor.handler();
    }
};

TEST_F(DatasheetFixture, ExampleReadingsGiveTheExampleResults) {
    EXPECT_EQ(sensor.dig_T1, 27504);
    EXPECT_EQ(sensor.dig_P9, 6000);
    EXPECT_EQ(sensor.tFine, 128422);
    EXPECT_EQ(sensor.temperature, 2508);  // 25.08 degC
    EXPECT_EQ(sensor.pressure, 100653u);  // Pa
    EXPECT_EQ(sensor.humidity, 0u);
}

TEST_F(DatasheetFixture, ReadingsOutsideTheOperatingRangeKeepTheLastGoodValues) {
    struct Case {
        const char* what;
        int32_t adcP, adcT;
    };
    // Raw values whose compensation with the example's trimming lies
    // outside -40..85 degC or 300..1100 hPa.
    const Case cases[] = {
        {"every byte 0 (SDA held low): -140.88 degC, 131282 Pa", 0, 0},
        {"temperature above 85 degC", 415148, 800000},
        {"pressure below 300 hPa", 900000, 519888},
        {"pressure above 1100 hPa", 300000, 519888},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.setData(c.adcP, c.adcT, 0x8000);
        sensor.handler();
        EXPECT_EQ(sensor.temperature, 2508);
        EXPECT_EQ(sensor.pressure, 100653u);
        EXPECT_EQ(sensor.tFine, 128422);
    }
    // A reading inside the range is taken again.
    dev.setData(415148, 500000, 0x8000);
    sensor.handler();
    EXPECT_NE(sensor.temperature, 2508);
    EXPECT_GT(sensor.temperature, -4000);
    EXPECT_LT(sensor.temperature, 8500);
}

}  // namespace
