#include "display/sc1602_i2c.h"

#include "bus/sw_i2c_port.h"
#include "cmsis_os.h"

namespace {

// Expander lines.
constexpr uint8_t kRs = 0x01;
constexpr uint8_t kE = 0x04;

// User glyphs, 8 rows of 5 pixels each, top row first: the degree-Celsius
// sign, bars 2 to 6 rows high, a full block, and two vertical bars broken
// in the middle.
const uint8_t font[64] = {
    0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00,  //
};

// The bus delay between the nibble writes of an instruction.
constexpr uint16_t kNibbleWait = 50;

// Busy-flag polls, at least 1 ms apart, before the controller is taken as
// ready all the same: 10 ms, several times the slowest instruction (clear
// display, 1.52 ms).  A controller that is missing or dead behind a working
// expander reads as the expander's pull-ups, busy for ever.
constexpr uint8_t kBusyPolls = 10;

}  // namespace

SC1602_I2C::SC1602_I2C(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
                       uint16_t sdaPin)
    : SW_I2C(deviceAddress, sclPort, sclPin, sdaPort, sdaPin), backlight(1) {}

void SC1602_I2C::expanderWrite(uint8_t b) { writeBytes(deviceAddress, &b, 1); }

void SC1602_I2C::expanderWrite(uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint8_t bytes[3] = {b0, b1, b2};
    writeBytes(deviceAddress, bytes, 3);
}

uint8_t SC1602_I2C::getAddressCounterAndBF() {
    // A read that the expander does not acknowledge leaves its byte as it
    // was: starting from 0 it then reads "not busy", so a missing module
    // cannot hold the caller in a busy-flag wait.
    uint8_t high = 0;
    uint8_t low = 0;
    const uint8_t idle = static_cast<uint8_t>(0xF2 | bl());     // read mode, E low, D lines released
    const uint8_t strobe = static_cast<uint8_t>(0xF6 | bl());   // E high: the controller drives D7..D4
    expanderWrite(idle);
    expanderWrite(strobe);
    expanderWrite(strobe);
    readBytes(deviceAddress, &high, 1);
    expanderWrite(idle);
    expanderWrite(strobe);
    expanderWrite(strobe);
    readBytes(deviceAddress, &low, 1);
    expanderWrite(idle);
    expanderWrite(idle);
    return static_cast<uint8_t>((high & 0xF0) | (low >> 4));
}

void SC1602_I2C::waitWhileBusy() {
    for (uint8_t poll = 0; poll < kBusyPolls; ++poll) {
        osDelay(1);
        if ((getAddressCounterAndBF() & 0x80) == 0) {
            return;
        }
    }
}

void SC1602_I2C::sendInstruction(uint8_t code) {
    const uint8_t hi = static_cast<uint8_t>((code & 0xF0) | bl());
    const uint8_t lo = static_cast<uint8_t>(((code << 4) & 0xF0) | bl());
    const uint8_t sequence[8] = {hi, static_cast<uint8_t>(hi | kE), hi, hi,
                                 lo, static_cast<uint8_t>(lo | kE), lo, lo};
    waitWhileBusy();
    for (uint8_t b : sequence) {
        expanderWrite(b);
        swI2cWait(kNibbleWait);
    }
    waitWhileBusy();
}

void SC1602_I2C::writeData(uint8_t c) {
    const uint8_t hi = static_cast<uint8_t>((c & 0xF0) | bl() | kRs);
    const uint8_t lo = static_cast<uint8_t>(((c << 4) & 0xF0) | bl() | kRs);
    expanderWrite(hi, static_cast<uint8_t>(hi | kE), hi);
    expanderWrite(hi);
    expanderWrite(lo, static_cast<uint8_t>(lo | kE), lo);
    expanderWrite(lo);
    waitWhileBusy();
}

void SC1602_I2C::initialize() {
    const uint8_t b = bl();
    // Function set "8-bit" three times: brings the controller into a known
    // state from any interface state, then nibble 2 selects 4 bits.
    expanderWrite(b, static_cast<uint8_t>(0x34 | b), static_cast<uint8_t>(0x30 | b));
    osDelay(5);
    expanderWrite(b, static_cast<uint8_t>(0x34 | b), static_cast<uint8_t>(0x30 | b));
    osDelay(1);
    expanderWrite(b, static_cast<uint8_t>(0x34 | b), static_cast<uint8_t>(0x30 | b));
    osDelay(1);
    expanderWrite(b, static_cast<uint8_t>(0x24 | b), static_cast<uint8_t>(0x20 | b));
    waitWhileBusy();
    sendInstruction(0x28);  // 4-bit, 2 lines, 5x8 dots
    waitWhileBusy();
    waitWhileBusy();
    sendInstruction(0x0E);  // display on, cursor on, blink off
    waitWhileBusy();
    sendInstruction(0x01);  // clear
    waitWhileBusy();
    waitWhileBusy();
    // No entry mode instruction: the reset default (increment, no shift)
    // is what the screen wants.
}

void SC1602_I2C::clearDisplay() {
    sendInstruction(0x01);
    waitWhileBusy();
}

void SC1602_I2C::setDisplayOnOff(bool display, bool cursor, bool blink) {
    waitWhileBusy();
    sendInstruction(static_cast<uint8_t>(0x08 + (display ? 4 : 0) + (cursor ? 2 : 0) + (blink ? 1 : 0)));
    waitWhileBusy();
}

void SC1602_I2C::setCursorPosition(uint8_t line, uint8_t column) {
    if (column > 20) {
        column = 19;
    }
    uint8_t start;
    switch (line) {
        case 0:
            start = 0x00;
            break;
        case 1:
            start = 0x40;
            break;
        case 2:
            start = 0x14;
            break;
        case 3:
            start = 0x54;
            break;
        case 4:
            start = 0x00;
            break;
        default:
            start = 0x54;
            break;
    }
    waitWhileBusy();
    waitWhileBusy();
    sendInstruction(static_cast<uint8_t>(0x80 | (start + column)));
    waitWhileBusy();
    waitWhileBusy();
}

void SC1602_I2C::displayString(const char* text) {
    waitWhileBusy();
    // An 8-bit index, as the texts are short; it stops rather than wrap
    // round to the start of a text of 256 characters or more.
    for (uint8_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '\n') {
            waitWhileBusy();
            if ((getAddressCounterAndBF() & 0x7F) <= 15) {
                waitWhileBusy();
                waitWhileBusy();
                sendInstruction(0xC0);  // start of row 1
                waitWhileBusy();
                waitWhileBusy();
                waitWhileBusy();
            }
        } else {
            writeData(static_cast<uint8_t>(text[i]));
        }
        if (i == 255) {
            break;
        }
    }
}

void SC1602_I2C::setCustomFont() {
    for (uint8_t k = 0; k < 8; ++k) {
        waitWhileBusy();
        waitWhileBusy();
        waitWhileBusy();
        sendInstruction(static_cast<uint8_t>(0x40 | (k * 8)));
        waitWhileBusy();
        for (uint8_t r = 0; r < 8; ++r) {
            writeData(font[k * 8 + r]);
        }
        waitWhileBusy();
        waitWhileBusy();
    }
}
