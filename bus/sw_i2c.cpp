/*
 * Each public transfer is put together from the same pieces: start(), an address byte, checkAck()
 * after each byte sent, readInto() for incoming data, and stop(). Within a transfer the pieces
 * hand SCL on low and change SDA only while it is low, since a change with SCL high is itself a
 * start or stop condition. SCL is driven but never read, so the waits alone set the pace. Except
 * in testReadByte(), refused bytes are gathered in errorFlags for the caller to check afterwards.
 */
#include "bus/sw_i2c.h"

#include "bus/sw_i2c_port.h"

// The three delays between edges, in passes of the countdown loop: about
// 1.2, 3 and 6 us on the 100 MHz core, so a written bit takes about 15 us
// and the clock stays below the 100 kHz of standard mode.
namespace {
constexpr uint16_t kShort = 20;
constexpr uint16_t kHalf = 50;
constexpr uint16_t kLong = 100;
}  // namespace

// 74 passes are 4.44 us (4.0 us + 11 %), 87 are 5.22 us (4.7 us + 11 %),
// 5 are 300 ns (250 ns + 20 %); 3 are 180 ns (160 ns + 12 %), 2 are 120 ns
// (80 ns + 50 %).
const SwI2cTiming kSwI2cStandardMode = {74, 5, 74, 0, 87, 74};
const SwI2cTiming kSwI2cFastMode = {kHalf, 3, kHalf, 2, kHalf, kHalf};

// Keeps only the address of `timing`, so that object must outlive this one. No pin is touched
// here.
SW_I2C::SW_I2C(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
               uint16_t sdaPin, const SwI2cTiming& timing)
    : deviceAddress(deviceAddress),
      sclPort(sclPort),
      sclPin(sclPin),
      sdaPort(sdaPort),
      sdaPin(sdaPin),
      errorFlags(0),
      timing(&timing) {}

// Also the repeated start: then entered with SCL low after an acknowledge.
void SW_I2C::start() {
    swI2cWait(kHalf);
    // SDA goes up before SCL: in a repeated start, raising SCL over a low SDA would turn the
    // following SDA rise into a stop condition.
    swI2cWriteSda(sdaPort, sdaPin, true);
    swI2cWait(kHalf);
    swI2cWriteScl(sclPort, sclPin, true);
    swI2cWait(kHalf);
    swI2cWriteSda(sdaPort, sdaPin, false);
    swI2cWait(timing->startHold);
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(kShort);
    swI2cWriteSda(sdaPort, sdaPin, true);
}

// Most significant bit first: 0xA0 goes out as 1, 0, 1 and five zeros. SDA changes 100 passes
// after SCL falls and 50 before it rises.
void SW_I2C::shiftData8Write(uint8_t data) {
    for (int bit = 7; bit >= 0; --bit) {
        swI2cWriteScl(sclPort, sclPin, false);
        swI2cWait(kLong);
        swI2cWriteSda(sdaPort, sdaPin, ((data >> bit) & 1u) != 0);
        swI2cWait(kHalf);
        swI2cWriteScl(sclPort, sclPin, true);
        swI2cWait(kLong);
    }
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(kShort);
    // Released with SCL low, so that the device can pull SDA down for its acknowledge.
    swI2cWriteSda(sdaPort, sdaPin, true);
    swI2cWait(kShort);
}

bool SW_I2C::checkAck() {
    swI2cWait(kShort);
    swI2cWriteSda(sdaPort, sdaPin, true);
    swI2cWait(kHalf);
    swI2cWriteScl(sclPort, sclPin, true);
    swI2cWait(kLong);
    // Low means acknowledged; when no device answers, the pull-up holds the line high and the
    // result is false.
    const bool ack = !swI2cReadSda(sdaPort, sdaPin);
    swI2cWait(kHalf);
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(kHalf);
    return ack;
}

uint8_t* SW_I2C::shiftData8Read(uint8_t* data, bool ack) {
    swI2cWriteSda(sdaPort, sdaPin, true);
    for (int bit = 7; bit >= 0; --bit) {
        swI2cWriteScl(sclPort, sclPin, false);
        swI2cWait(kLong);
        swI2cWriteScl(sclPort, sclPin, true);
        const uint8_t mask = static_cast<uint8_t>(1u << bit);
        // The device has had the low phase to put its bit out, so it is sampled right after SCL
        // rises. Each bit is either set or cleared, so the old content of the buffer does not
        // matter.
        if (swI2cReadSda(sdaPort, sdaPin)) {
            *data = static_cast<uint8_t>(*data | mask);
        } else {
            *data = static_cast<uint8_t>(*data & ~mask);
        }
        swI2cWait(kLong);
    }
    swI2cWriteScl(sclPort, sclPin, false);
    sendAck(ack);
    swI2cWait(kLong);
    return data;
}

// SDA is left as set: the next byte read releases it, the stop condition
// pulls it low anyway.
void SW_I2C::sendAck(bool ack) {
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(timing->ackHold);
    swI2cWriteSda(sdaPort, sdaPin, !ack);
    swI2cWait(timing->ackLow);
    swI2cWriteScl(sclPort, sclPin, true);
    swI2cWait(timing->ackHigh);
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(kHalf);
}

void SW_I2C::stop() {
    swI2cWait(kHalf);
    // Callers arrive with SCL low, so this fall is not a start condition; the SDA rise at the end,
    // with SCL high, is the stop.
    swI2cWriteSda(sdaPort, sdaPin, false);
    swI2cWriteScl(sclPort, sclPin, false);
    swI2cWait(timing->stopDataSetup);
    swI2cWriteScl(sclPort, sclPin, true);
    swI2cWait(timing->stopSetup);
    swI2cWriteSda(sdaPort, sdaPin, true);
}

// Every byte acknowledged but the last, which is answered with N.
void SW_I2C::readInto(uint8_t* data, uint8_t length) {
    for (uint8_t i = 0; i < length; ++i) {
        // For length 3, `ack` is true, true, false. The sum is an int, so it does not wrap at
        // length 255.
        shiftData8Read(&data[i], i + 1 < length);
    }
}

// A refused address skips the data; a refused data byte sets the flag while the remaining bytes
// still go out.
void SW_I2C::writeBytes(uint8_t address, const uint8_t* data, uint8_t length) {
    errorFlags = 0;
    start();
    shiftData8Write(static_cast<uint8_t>(address & 0xFE));
    if (!checkAck()) {
        errorFlags |= SW_I2C_ERROR_NACK;
    } else {
        for (uint8_t i = 0; i < length; ++i) {
            shiftData8Write(data[i]);
            if (!checkAck()) {
                errorFlags |= SW_I2C_ERROR_NACK;
            }
        }
    }
    stop();
}

// A refused address leaves `data` untouched, yet the pointer is returned all the same: only
// errorFlags tells the difference.
uint8_t* SW_I2C::readBytes(uint8_t address, uint8_t* data, uint8_t length) {
    errorFlags = 0;
    start();
    shiftData8Write(static_cast<uint8_t>(address | 0x01));
    if (!checkAck()) {
        errorFlags |= SW_I2C_ERROR_NACK;
    } else {
        readInto(data, length);
    }
    stop();
    return data;
}

void SW_I2C::burstWriteDataBytes(uint8_t address, uint8_t reg, const uint8_t* data, uint8_t length) {
    errorFlags = 0;
    start();
    shiftData8Write(static_cast<uint8_t>(address & 0xFE));
    if (!checkAck()) {
        errorFlags |= SW_I2C_ERROR_NACK;
    } else {
        shiftData8Write(reg);
        if (!checkAck()) {
            errorFlags |= SW_I2C_ERROR_NACK;
        }
        for (uint8_t i = 0; i < length; ++i) {
            shiftData8Write(data[i]);
            if (!checkAck()) {
                errorFlags |= SW_I2C_ERROR_NACK;
            }
        }
    }
    stop();
}

uint8_t* SW_I2C::burstReadDataBytes(uint8_t address, uint8_t reg, uint8_t* data, uint8_t length) {
    errorFlags = 0;
    start();
    shiftData8Write(static_cast<uint8_t>(address & 0xFE));
    if (!checkAck()) {
        errorFlags |= SW_I2C_ERROR_NACK;
    } else {
        shiftData8Write(reg);
        if (!checkAck()) {
            errorFlags |= SW_I2C_ERROR_NACK;
        }
        // Repeated start: the direction turns to read without a stop that would give up the bus
        // after the register number.
        start();
        shiftData8Write(static_cast<uint8_t>(address | 0x01));
        if (!checkAck()) {
            errorFlags |= SW_I2C_ERROR_NACK;
        }
        readInto(data, length);
    }
    stop();
    return data;
}

// `data` is filled only when the result is true; length 0 just asks whether the device answers.
bool SW_I2C::testReadByte(uint8_t address, uint8_t* data, uint8_t length) {
    start();
    shiftData8Write(static_cast<uint8_t>(address | 0x01));
    const bool ack = checkAck();
    if (ack) {
        readInto(data, length);
    }
    stop();
    return ack;
}
