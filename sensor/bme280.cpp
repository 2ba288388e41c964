#include "sensor/bme280.h"

namespace {

// Registers.
constexpr uint8_t kRegCalibration = 0x88;  // 0x88..0x9F: dig_T1..dig_P9
constexpr uint8_t kRegH1 = 0xA1;
constexpr uint8_t kRegH2 = 0xE1;
constexpr uint8_t kRegH3 = 0xE3;
constexpr uint8_t kRegH4 = 0xE4;
constexpr uint8_t kRegH5 = 0xE5;
constexpr uint8_t kRegH6 = 0xE7;
constexpr uint8_t kRegReset = 0xE0;
constexpr uint8_t kRegCtrlHum = 0xF2;
constexpr uint8_t kRegCtrlMeas = 0xF4;
constexpr uint8_t kRegConfig = 0xF5;
constexpr uint8_t kRegData = 0xF7;  // 0xF7..0xFE: pressure, temperature, humidity

constexpr uint8_t kResetWord = 0xB6;

// The sensor's operating range.  A reading outside it is no measurement
// and is not taken, as for a sensor that stops answering: with SDA held low
// every acknowledge seems given and every byte reads 0, which compensates
// to -140.88 degC and 131282 Pa.
constexpr int32_t kTemperatureMin = -4000;  // 1/100 degC
constexpr int32_t kTemperatureMax = 8500;
constexpr uint32_t kPressureMin = 30000;  // Pa
constexpr uint32_t kPressureMax = 110000;
constexpr uint32_t kHumidityMax = 10000;  // 1/100 %RH

// Field patterns.
constexpr uint8_t kModeMask = 0x03;
constexpr uint8_t kModeNormal = 0x03;
constexpr uint8_t kOsrsPMask = 0x1C;
constexpr uint8_t kOsrsPx8 = 0x10;
constexpr uint8_t kOsrsTMask = 0xE0;
constexpr uint8_t kOsrsTx8 = 0x80;
constexpr uint8_t kOsrsHMask = 0x07;
constexpr uint8_t kOsrsHx8 = 0x04;
constexpr uint8_t kStandbyMask = 0xE0;
constexpr uint8_t kStandby250ms = 0x60;
constexpr uint8_t kFilterMask = 0x1C;
constexpr uint8_t kFilter2 = 0x04;

}  // namespace

BME280::BME280(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
               uint16_t sdaPin)
    // A fast-mode part alone on its bus: the bus keeps its short waits.
    : SW_I2C(deviceAddress, sclPort, sclPin, sdaPort, sdaPin, kSwI2cFastMode),
      temperature(0),
      pressure(0),
      humidity(0),
      tFine(0),
      dig_T1(0),
      dig_T2(0),
      dig_T3(0),
      dig_P1(0),
      dig_P2(0),
      dig_P3(0),
      dig_P4(0),
      dig_P5(0),
      dig_P6(0),
      dig_P7(0),
      dig_P8(0),
      dig_P9(0),
      dig_H1(0),
      dig_H2(0),
      dig_H3(0),
      dig_H4(0),
      dig_H5(0),
      dig_H6(0),
      config(0),
      ctrlMeas(0),
      ctrlHum(0),
      state(0) {}

void BME280::writeRegister(uint8_t reg, uint8_t value) { burstWriteDataBytes(deviceAddress, reg, &value, 1); }

uint32_t BME280::handler() {
    switch (state) {
        case 0:
            state = 1;
            return 100;
        case 1:
            writeRegister(kRegReset, kResetWord);
            state = 2;
            return 500;
        case 2:
            configure();
            state = 3;
            return 1000;
        case 3:
            readMeasuredAllData();
            return 1000;
        default:
            return 10;
    }
}

void BME280::configure() {
    ctrlMeas = static_cast<uint8_t>(ctrlMeas & ~kModeMask);  // sleep mode while configuring
    writeRegister(kRegCtrlMeas, ctrlMeas);
    ctrlMeas = static_cast<uint8_t>((ctrlMeas & ~kOsrsPMask) | kOsrsPx8);
    writeRegister(kRegCtrlMeas, ctrlMeas);
    ctrlMeas = static_cast<uint8_t>((ctrlMeas & ~kOsrsTMask) | kOsrsTx8);
    writeRegister(kRegCtrlMeas, ctrlMeas);
    ctrlHum = static_cast<uint8_t>((ctrlHum & ~kOsrsHMask) | kOsrsHx8);
    writeRegister(kRegCtrlHum, ctrlHum);
    // The sensor applies a humidity setting only after a write to ctrl_meas.
    writeRegister(kRegCtrlMeas, ctrlMeas);
    config = static_cast<uint8_t>((config & ~kStandbyMask) | kStandby250ms);
    writeRegister(kRegConfig, config);
    config = static_cast<uint8_t>((config & ~kFilterMask) | kFilter2);
    writeRegister(kRegConfig, config);
    readCompensationData();
    ctrlMeas = static_cast<uint8_t>((ctrlMeas & ~kModeMask) | kModeNormal);
    writeRegister(kRegCtrlMeas, ctrlMeas);
}

void BME280::readCompensationData() {
    // One word per transfer into the same buffer: a read that fails leaves
    // it as it was.
    uint8_t buf[2] = {0, 0};
    uint16_t words[12];
    for (uint8_t i = 0; i < 12; ++i) {
        burstReadDataBytes(deviceAddress, static_cast<uint8_t>(kRegCalibration + 2 * i), buf, 2);
        words[i] = static_cast<uint16_t>(buf[0] | (buf[1] << 8));
    }
    dig_T1 = words[0];
    dig_T2 = static_cast<int16_t>(words[1]);
    dig_T3 = static_cast<int16_t>(words[2]);
    dig_P1 = words[3];
    dig_P2 = static_cast<int16_t>(words[4]);
    dig_P3 = static_cast<int16_t>(words[5]);
    dig_P4 = static_cast<int16_t>(words[6]);
    dig_P5 = static_cast<int16_t>(words[7]);
    dig_P6 = static_cast<int16_t>(words[8]);
    dig_P7 = static_cast<int16_t>(words[9]);
    dig_P8 = static_cast<int16_t>(words[10]);
    dig_P9 = static_cast<int16_t>(words[11]);

    burstReadDataBytes(deviceAddress, kRegH1, buf, 1);
    dig_H1 = buf[0];
    burstReadDataBytes(deviceAddress, kRegH2, buf, 2);
    dig_H2 = static_cast<int16_t>(buf[0] | (buf[1] << 8));
    burstReadDataBytes(deviceAddress, kRegH3, buf, 1);
    dig_H3 = buf[0];
    // dig_H4 and dig_H5 are 12-bit signed values sharing the byte 0xE5.
    burstReadDataBytes(deviceAddress, kRegH4, buf, 2);
    dig_H4 = static_cast<int16_t>(static_cast<int8_t>(buf[0]) * 16 + (buf[1] & 0x0F));
    burstReadDataBytes(deviceAddress, kRegH5, buf, 2);
    dig_H5 = static_cast<int16_t>(static_cast<int8_t>(buf[1]) * 16 + (buf[0] >> 4));
    burstReadDataBytes(deviceAddress, kRegH6, buf, 1);
    dig_H6 = static_cast<int8_t>(buf[0]);
}

void BME280::readMeasuredAllData() {
    uint8_t data[8];
    burstReadDataBytes(deviceAddress, kRegData, data, 8);
    // A sensor that stopped answering leaves the buffer unwritten, or fills
    // it from the released line: keep the last good values then.
    if ((errorFlags & SW_I2C_ERROR_NACK) != 0) {
        return;
    }
    const int32_t adcP = (data[0] << 12) | (data[1] << 4) | (data[2] >> 4);
    const int32_t adcT = (data[3] << 12) | (data[4] << 4) | (data[5] >> 4);
    const int32_t adcH = (data[6] << 8) | data[7];
    // 0x80000 is what the sensor holds while it has no temperature
    // measurement (after its own power-up, e.g. one that dropped off the bus
    // and came back in sleep mode, or with the measurement skipped).  Every
    // value is compensated from the temperature, so none can be computed:
    // the last good values stay.
    if (adcT == 0x80000) {
        return;
    }

    // Temperature, the datasheet's 32-bit formula.  Its products are taken
    // in 64 bits: with real trimming values they fit 32 bits and the result
    // is the same, while with blank ones (all 0) the square alone would
    // overflow for raw readings from 0xB5050 on.
    int32_t fine;
    int32_t t;
    {
        const int64_t a = (adcT >> 3) - (static_cast<int32_t>(dig_T1) << 1);
        const int32_t v1 = static_cast<int32_t>((a * dig_T2) >> 11);
        const int64_t d = (adcT >> 4) - static_cast<int32_t>(dig_T1);
        const int32_t v2 = static_cast<int32_t>((((d * d) >> 12) * dig_T3) >> 14);
        fine = v1 + v2;
        t = (fine * 5 + 128) >> 8;
    }
    // Outside the sensor's range the reading is no measurement, and the
    // other formulas need not run on it.
    if (t < kTemperatureMin || t > kTemperatureMax) {
        return;
    }

    // Pressure, the 64-bit formula: pascals in units of 1/256.
    uint32_t p32;
    {
        int64_t v1 = static_cast<int64_t>(fine) - 128000;
        int64_t v2 = v1 * v1 * static_cast<int64_t>(dig_P6);
        v2 = v2 + ((v1 * static_cast<int64_t>(dig_P5)) << 17);
        v2 = v2 + (static_cast<int64_t>(dig_P4) << 35);
        v1 = ((v1 * v1 * static_cast<int64_t>(dig_P3)) >> 8) + ((v1 * static_cast<int64_t>(dig_P2)) << 12);
        v1 = (((static_cast<int64_t>(1) << 47) + v1) * static_cast<int64_t>(dig_P1)) >> 33;
        if (v1 == 0) {
            p32 = 0;  // the formula's own answer to a zero divisor
        } else {
            int64_t p = 1048576 - adcP;
            p = (((p << 31) - v2) * 3125) / v1;
            v1 = (static_cast<int64_t>(dig_P9) * (p >> 13) * (p >> 13)) >> 25;
            v2 = (static_cast<int64_t>(dig_P8) * p) >> 19;
            p = ((p + v1 + v2) >> 8) + (static_cast<int64_t>(dig_P7) << 4);
            p32 = static_cast<uint32_t>(p) / 256;
        }
    }

    // Humidity, the 32-bit formula: percent in units of 1/1024, 0..100 %.
    uint32_t h;
    {
        int32_t x = fine - 76800;
        x = ((((adcH << 14) - (static_cast<int32_t>(dig_H4) << 20) - (static_cast<int32_t>(dig_H5) * x)) + 16384) >> 15) *
            (((((((x * static_cast<int32_t>(dig_H6)) >> 10) *
                 (((x * static_cast<int32_t>(dig_H3)) >> 11) + 32768)) >>
                10) +
               2097152) *
                  static_cast<int32_t>(dig_H2) +
              8192) >>
             14);
        x = x - (((((x >> 15) * (x >> 15)) >> 7) * static_cast<int32_t>(dig_H1)) >> 4);
        x = x < 0 ? 0 : x;
        x = x > 419430400 ? 419430400 : x;
        h = static_cast<uint32_t>(x >> 12) * 100 / 1024;
    }

    if (p32 < kPressureMin || p32 > kPressureMax || h > kHumidityMax) {
        return;  // as for a sensor that did not answer: the last good values stay
    }
    tFine = fine;
    temperature = t;
    pressure = p32;
    humidity = h;
}
