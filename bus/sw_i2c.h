// Single-master I2C bus made by toggling two open-drain pins in software.
// One object per bus, each used by one task only.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

// The waits around the bus conditions and the master's acknowledge, in
// passes of the countdown loop (six core cycles, 60 ns at 100 MHz), for
// the slowest part on a bus.  Each meets the part's datasheet minimum with
// at least 10 % to spare on the wait alone; the pin writes around it only
// add to that.
struct SwI2cTiming {
    uint16_t startHold;      // SDA low to SCL low in a start condition
    uint16_t stopDataSetup;  // SDA low to SCL high before a stop condition
    uint16_t stopSetup;      // SCL high to SDA high in a stop condition
    uint16_t ackHold;        // SCL low to SDA in the master's acknowledge
    uint16_t ackLow;         // SDA to SCL high in the master's acknowledge
    uint16_t ackHigh;        // SCL high in the master's acknowledge
};
// Standard mode (100 kHz parts): 4.0 us start hold and stop set-up, 4.7 us
// clock low, 4.0 us clock high, 250 ns data set-up.
extern const SwI2cTiming kSwI2cStandardMode;
// Fast mode parts that ask for 160 ns data set-up and 80 ns data hold; the
// other waits are the bus's short ones, well inside fast mode.
extern const SwI2cTiming kSwI2cFastMode;

class SW_I2C {
public:
    SW_I2C(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
           uint16_t sdaPin, const SwI2cTiming& timing = kSwI2cStandardMode);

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
    const SwI2cTiming* timing;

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
