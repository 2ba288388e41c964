// Small allocation-free formatter: integers, characters and texts.
//
// tiny_printf writes to the trace port (ITM stimulus port 0), each call
// followed by a NUL byte; sprintf writes into the caller's buffer of up to
// 1024 bytes and replaces the C library's function of that name;
// sink_vprintf hands every character to a function of the caller's (the
// chip's console stream), with no NUL at the end.
//
// Conversions: %d %u %x %X %o %p %s %c %%, flags "-" and "0", width and
// precision (digits or "*"), "l" (no effect) and "L" (64-bit argument).
// No floating-point conversion: see float2str.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>  // the C library's declaration of sprintf, which we define

// Formatting state of one call, kept on the caller's stack.
struct FormatState {
    char* out;         // next position in the buffer; nullptr: no buffer
    char* limit;       // position reserved for the NUL
    void (*sink)(char c);  // without a buffer: takes each character;
                           // nullptr: the trace port
    int32_t count;     // characters produced so far
    int32_t base;      // 8, 10 or 16
    int32_t width;     // minimum field width; 0: none
    int32_t maxChars;  // precision; -1: unlimited
    uint8_t pad;       // PAD_RIGHT | PAD_ZERO
    char letterBase;   // 'a' or 'A'
    uint8_t isSigned : 1;
    uint8_t isNumber : 1;
    uint8_t isLong : 1;
    uint8_t isLongLong : 1;
};

constexpr uint8_t PAD_RIGHT = 0x01;  // "-": left-justify
constexpr uint8_t PAD_ZERO = 0x02;   // "0": pad with zeros

// sprintf keeps at most this many characters, plus the NUL.
constexpr int SPRINTF_MAX_CHARS = 1023;

// Each returns 0 once the buffer is full and output has stopped, else 1.
int prints(FormatState* st, const char* text);
int printi(FormatState* st, int32_t value);
int printll(FormatState* st, int64_t value);

// Returns the characters produced, not counting the final NUL.
int tiny_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int tiny_vprintf(const char* format, va_list args);

// Each character, as it is produced, to `sink`; nothing ends the text.
// Returns the characters produced.
int sink_vprintf(void (*sink)(char c), const char* format, va_list args);
