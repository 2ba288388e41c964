// BME280 temperature, pressure and humidity sensor on its own bit-banged
// bus.  A small state machine resets and configures the sensor once and
// then reads one compensated measurement per call; one outside the
// sensor's operating range is not taken.
#pragma once

#include <cstdint>

#include "bus/sw_i2c.h"

class BME280 : public SW_I2C {
public:
    BME280(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
           uint16_t sdaPin);

    // Performs the current state's step; returns the milliseconds to wait
    // before the next call.
    uint32_t handler();
    void readCompensationData();
    void readMeasuredAllData();

    int32_t temperature;  // 1/100 degC
    uint32_t pressure;    // Pa
    uint32_t humidity;    // 1/100 %RH
    int32_t tFine;        // carried from the temperature to the other formulas

    uint16_t dig_T1;
    int16_t dig_T2;
    int16_t dig_T3;
    uint16_t dig_P1;
    int16_t dig_P2;
    int16_t dig_P3;
    int16_t dig_P4;
    int16_t dig_P5;
    int16_t dig_P6;
    int16_t dig_P7;
    int16_t dig_P8;
    int16_t dig_P9;
    uint8_t dig_H1;
    int16_t dig_H2;
    uint8_t dig_H3;
    int16_t dig_H4;
    int16_t dig_H5;
    int8_t dig_H6;

    uint8_t config;    // copy of the last value written to config (0xF5)
    uint8_t ctrlMeas;  // copy of the last value written to ctrl_meas (0xF4)
    uint8_t ctrlHum;   // copy of the last value written to ctrl_hum (0xF2)
    // 0 waiting after start, 1 reset pending, 2 configuration pending,
    // 3 running.
    uint8_t state;

private:
    void writeRegister(uint8_t reg, uint8_t value);
    void configure();
};
