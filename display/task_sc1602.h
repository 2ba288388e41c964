// Display task and its mail queue.
#pragma once

#include <cstdint>

#include "cmsis_os.h"
#include "display/sc1602_i2c.h"

// One text for the LCD, carried by the display mail queue.
struct DisplayMessage {
    uint8_t line;     // row 0..3
    uint8_t column;   // column 0..19 of the first character
    uint8_t command;  // display command run before the text is drawn; 0 = none
    char text[21];    // zero-terminated, at most 20 characters
};

// Commands of DisplayMessage::command.
#define SC1602_CMD_NONE 0u
#define SC1602_CMD_CLEAR 1u           // sleep 1000 ms, then clear the screen
#define SC1602_CMD_CURSOR_OFF 2u      // display on, cursor off, blink off
#define SC1602_CMD_CURSOR_ON 4u       // display on, cursor on, blink off
#define SC1602_CMD_CURSOR_BLINK 8u    // display on, cursor on, blink on

// Messages the queue holds.
#define SC1602_MAIL_COUNT 32u

// Null until the display task has created the queue.
extern osMailQId SC1602MailHandle;

// Posts a text without waiting; 1 when queued, 0 when dropped.
int sendStringSc1602(const char* text, uint8_t line, uint8_t column);

// The LCD on SCL PA10, SDA PA9; only the display task touches it.
extern SC1602_I2C sc1602;

// Task entry: finds and initialises the display, shows the boot screen,
// then draws the posted texts in the order they were queued.
void TaskSc1602(void const* argument);
