// Character and token helpers of the receiver link: hexadecimal digits both
// ways, a string length with a hard bound, and a tokenizer that keeps empty
// fields and works with a 16-bit cursor instead of a saved pointer.
//
// 255 characters is the longest text these helpers accept; longer text is
// reported on the trace port as "mstr too long".
#pragma once

#include <cstdint>

// Longest text the helpers accept; a NUL must lie within MSTR_MAX + 1 bytes.
#define MSTR_MAX 255

// Value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"); 0 for any other
// character.
uint8_t c2i(char c);

// Upper-case hexadecimal digit of 0 to 15; NUL for any other value.
char i2c(uint32_t value);

// Length of the text, looking at no more than MSTR_MAX + 1 characters;
// -1 (after "mstr too long" on the trace port) when none of them is a NUL.
int16_t mStrlen(const char* text);

// Next token of text, split at delim.  *cursor is the offset of the first
// character not yet consumed: 0 before the first call, then left to this
// function.  The delimiter found is overwritten with a NUL.  Adjacent
// delimiters give empty tokens, so token numbers equal field positions; a
// delimiter at the very end yields no empty token after it.  Returns
// nullptr when the text is used up, or (after "mstr too long") when the
// rest holds no NUL within MSTR_MAX + 1 characters.
char* mStrtok_r(char* text, char delim, uint16_t* cursor);
