// Single-master I2C bus made by toggling two open-drain pins in software.
// One object per bus, each used by one task only.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

class SW_I2C {
public:
    SW_I2C(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
           uint16_t sdaPin);

    // Addresses are in 8-bit form (7-bit address shifted left, bit 0 clear);
    // the R/W bit is set here.  Every transfer ends with a stop condition.
    void writeBytes(uint8_t address, const uint8_t* data, uint8_t length);
    uint8_t* readBytes(uint8_t address, uint8_t* data, uint8_t length);
    void burstWriteDataBytes(uint8_t address, uint8_t reg, const uint8_t* data, uint8_t length);
    uint8_t* burstReadDataBytes(uint8_t address, uint8_t reg, uint8_t* data, uint8_t length);
    // True when the device acknowledged its address; errorFlags untouched.
    bool testReadByte(uint8_t address, uint8_t* data, uint8_t length);

    uint8_t deviceAddress;
    GPIO_TypeDef* sclPort;
    uint16_t sclPin;
    GPIO_TypeDef* sdaPort;
    uint16_t sdaPin;
    // Bit 0: a byte of the last transfer was not acknowledged.
    uint8_t errorFlags;

private:
    void start();
    void shiftData8Write(uint8_t data);
    bool checkAck();
    uint8_t* shiftData8Read(uint8_t* data, bool ack);
    void sendAck(bool ack);
    void stop();
    void readInto(uint8_t* data, uint8_t length);
};

// Error flag bit: an address or data byte was not acknowledged.
#define SW_I2C_ERROR_NACK 0x01u
