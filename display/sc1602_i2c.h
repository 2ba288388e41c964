// Character LCD (HD44780-compatible controller, 4 rows of 20) behind an
// 8-bit I2C port expander.  Expander lines: P0 RS, P1 R/W, P2 E,
// P3 backlight, P4..P7 = D4..D7 of the controller's 4-bit interface.
//
// Every operation waits for the controller by polling its busy flag, with
// a one-tick sleep before each poll, so it must run in a task (the display
// task is the only caller).
#pragma once

#include <cstdint>

#include "bus/sw_i2c.h"

class SC1602_I2C : public SW_I2C {
public:
    SC1602_I2C(uint8_t deviceAddress, GPIO_TypeDef* sclPort, uint16_t sclPin, GPIO_TypeDef* sdaPort,
               uint16_t sdaPin);

    // 4-bit interface, two lines, display on with cursor, cleared.
    void initialize();
    // Loads the eight user glyphs; the write address is left in CGRAM, so a
    // setCursorPosition must come before text.
    void setCustomFont();
    void clearDisplay();
    void setDisplayOnOff(bool display, bool cursor, bool blink);
    // Line 0..3, column 0..19.
    void setCursorPosition(uint8_t line, uint8_t column);
    // Zero-terminated text from the current address; a newline in the first
    // 16 positions of row 0 moves to the start of row 1.
    void displayString(const char* text);
    void sendInstruction(uint8_t code);
    // Bit 7 busy flag, bits 6..0 address counter.
    uint8_t getAddressCounterAndBF();

    // Non-zero: every byte written to the expander has the backlight bit set.
    uint8_t backlight;

private:
    void waitWhileBusy();
    void writeData(uint8_t c);
    void expanderWrite(uint8_t b);
    void expanderWrite(uint8_t b0, uint8_t b1, uint8_t b2);
    uint8_t bl() const { return backlight ? 0x08 : 0x00; }
};
