// Display task and its mail queue.
#pragma once

#include <cstdint>

#include "cmsis_os.h"

// One text for the LCD, carried by the display mail queue.
struct DisplayMessage {
    uint8_t line;     // row 0..3
    uint8_t column;   // column 0..19 of the first character
    uint8_t command;  // display command run before the text is drawn; 0 = none
    char text[21];    // zero-terminated, at most 20 characters
};

// Null until the display task has created the queue.
extern osMailQId SC1602MailHandle;

// Posts a text without waiting; 1 when queued, 0 when dropped.
int sendStringSc1602(const char* text, uint8_t line, uint8_t column);
