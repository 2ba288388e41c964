// Character and token helpers.
#include "text/utils.h"

#include "text/printf-stdarg.h"

uint8_t c2i(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    return 0;
}

char i2c(uint32_t value) {
    if (value < 10u) {
        return static_cast<char>('0' + value);
    }
    if (value < 16u) {
        return static_cast<char>('A' + (value - 10u));
    }
    return '\0';
}

// Position of the first NUL within the first MSTR_MAX + 1 characters, or -1.
// Never looks further, so a text without a NUL is not read past the bound.
static int16_t boundedLength(const char* text) {
    for (int16_t i = 0; i <= MSTR_MAX; i++) {
        if (text[i] == '\0') {
            return i;
        }
    }
    return -1;
}

int16_t mStrlen(const char* text) {
    const int16_t len = boundedLength(text);
    if (len < 0) {
        tiny_printf("mstr too long");
    }
    return len;
}

char* mStrtok_r(char* text, char delim, uint16_t* cursor) {
    char* rest = text + *cursor;
    const int16_t len = boundedLength(rest);
    if (len < 0) {
        tiny_printf("mstr too long");
        return nullptr;
    }
    if (len == 0) {
        return nullptr;
    }
    for (int16_t i = 0; i < len; i++) {
        if (rest[i] == delim) {
            rest[i] = '\0';
            *cursor = static_cast<uint16_t>(*cursor + i + 1);
            return rest;
        }
    }
    // The last token: park the cursor on the final NUL so that every
    // further call returns nullptr.
    *cursor = static_cast<uint16_t>(*cursor + len);
    return rest;
}
