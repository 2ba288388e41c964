// Formatted output engine shared by tiny_printf (trace port), sprintf
// (caller's buffer) and sink_vprintf (a character sink of the caller's).
#include "text/printf-stdarg.h"

#include <cstring>

#include "core_cm4.h"

namespace {

// The character sink.  A buffer takes characters up to its limit; the
// first character that does not fit is replaced by the NUL at the limit and
// output stops.  The trace port takes everything (dropped while the trace
// unit or port 0 is disabled) and never fills; so does a caller's sink.
int putChar(FormatState* st, char c) {
    if (st->out == nullptr) {
        if (st->sink != nullptr) {
            st->sink(c);
        } else {
            ITM_SendChar(static_cast<uint8_t>(c));
        }
        ++st->count;
        return 1;
    }
    if (st->out < st->limit) {
        *st->out++ = c;
        ++st->count;
        return 1;
    }
    if (st->out == st->limit) {
        *st->out++ = '\0';
    }
    return 0;
}

// The NUL that ends every call: terminates a buffer, marks the end of a
// message on the trace port.  Not counted.  A caller's sink gets none: its
// text is a stream, not a message.
void putTerminator(FormatState* st) {
    if (st->out == nullptr) {
        if (st->sink == nullptr) {
            ITM_SendChar(0);
        }
    } else if (st->out <= st->limit) {
        *st->out = '\0';
    }
}

void startConversion(FormatState* st) {
    st->base = 0;
    st->width = 0;
    st->maxChars = 0;
    st->pad = 0;
    st->letterBase = 0;
    st->isSigned = 0;
    st->isNumber = 0;
    st->isLong = 0;
    st->isLongLong = 0;
}

// Digits of an unsigned magnitude, least significant first, written
// backwards from `end`; returns the first character.
char* digitsOf(const FormatState* st, uint64_t u, char* end) {
    char* s = end;
    *s = '\0';
    if (u == 0) {
        *--s = '0';
        return s;
    }
    const uint32_t base = static_cast<uint32_t>(st->base);
    while (u != 0) {
        uint32_t digit;
        if (base == 16) {
            digit = static_cast<uint32_t>(u & 0xFu);
            u >>= 4;
        } else {
            digit = static_cast<uint32_t>(u % base);
            u /= base;
        }
        *--s = static_cast<char>(digit < 10 ? '0' + digit : st->letterBase + (digit - 10));
    }
    return s;
}

// Common tail of printi and printll.
int printNumber(FormatState* st, uint64_t magnitude, bool negative) {
    // 22 octal digits of a 64-bit value, the sign, zeros up to a
    // precision and the NUL.
    char text[24 + 64];
    char* const end = text + sizeof(text) - 1;
    st->isNumber = 1;
    char* s = digitsOf(st, magnitude, end);

    // Precision on a number: zeros up to it when "-" is the only flag,
    // otherwise it cuts the digit text like a string precision (in prints).
    if (st->maxChars > 0 && st->pad == PAD_RIGHT) {
        int32_t want = st->maxChars > 64 ? 64 : st->maxChars;
        while (end - s < want) {
            *--s = '0';
        }
        st->maxChars = -1;
    }
    if (negative) {
        if (st->width != 0 && (st->pad & PAD_ZERO) != 0) {
            // Zeros go between the sign and the digits.
            if (putChar(st, '-') == 0) {
                return 0;
            }
            --st->width;
        } else {
            *--s = '-';
        }
    }
    return prints(st, s);
}

// One more decimal digit of a width or precision in the format.  A run of
// digits too long for int32 stays at the largest value instead of
// overflowing.
int32_t addDigit(int32_t value, char digit) {
    const int32_t d = digit - '0';
    return value <= (INT32_MAX - d) / 10 ? value * 10 + d : INT32_MAX;
}

// Walks the format; shared by both entry points.
int format(FormatState* st, const char* fmt, va_list args) {
    for (;;) {
        char c = *fmt++;
        if (c == '\0') {
            putTerminator(st);
            break;
        }
        if (c != '%') {
            if (putChar(st, c) == 0) {
                break;
            }
            continue;
        }
        c = *fmt++;
        if (c == '\0') {
            // A lone "%" at the end: the NUL goes through the sink as a
            // character and is counted.
            putChar(st, '\0');
            break;
        }
        if (c == '%') {
            if (putChar(st, '%') == 0) {
                break;
            }
            continue;
        }

        startConversion(st);
        if (c == '-') {
            st->pad = PAD_RIGHT;
            c = *fmt++;
        }
        while (c == '0') {
            st->pad |= PAD_ZERO;
            c = *fmt++;
        }
        if (c == '*') {
            st->width = va_arg(args, int);
            if (st->width < 0) {
                st->width = 0;
            }
            c = *fmt++;
        } else {
            while (c >= '0' && c <= '9') {
                st->width = addDigit(st->width, c);
                c = *fmt++;
            }
        }
        if (c == '.') {
            c = *fmt++;
            if (c == '*') {
                st->maxChars = va_arg(args, int);
                c = *fmt++;
            } else {
                while (c >= '0' && c <= '9') {
                    st->maxChars = addDigit(st->maxChars, c);
                    c = *fmt++;
                }
            }
        }
        if (st->maxChars <= 0) {
            st->maxChars = -1;
        }

        int ok = 1;
        if (c == 's') {
            const char* s = va_arg(args, const char*);
            ok = prints(st, s != nullptr ? s : "(null)");
        } else if (c == 'c') {
            ok = putChar(st, static_cast<char>(va_arg(args, int)));
        } else {
            if (c == 'l') {
                st->isLong = 1;
                c = *fmt++;
            }
            if (c == 'L') {
                st->isLongLong = 1;
                c = *fmt++;
            }
            if (c == 'd' || c == 'u') {
                st->base = 10;
                st->isSigned = (c == 'd');
            } else if (c == 'x' || c == 'p') {
                st->base = 16;
                st->letterBase = 'a';
            } else if (c == 'X') {
                st->base = 16;
                st->letterBase = 'A';
            } else if (c == 'o') {
                st->base = 8;
            } else if (c == '\0') {
                // The format ends inside a conversion: stop here rather
                // than read past its end.
                putTerminator(st);
                break;
            }
            if (st->base != 0) {
                if (c == 'p' && !st->isLongLong) {
                    // A pointer is as wide as the machine's address.
                    const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                    ok = sizeof(v) > 4 ? printll(st, static_cast<int64_t>(v))
                                       : printi(st, static_cast<int32_t>(v));
                } else if (st->isLongLong) {
                    ok = printll(st, va_arg(args, long long));
                } else {
                    ok = printi(st, va_arg(args, int));
                }
            }
            // Any other conversion character is consumed without output.
        }
        if (ok == 0) {
            break;
        }
    }
    return st->count;
}

}  // namespace

int prints(FormatState* st, const char* text) {
    const char padChar = (st->pad & PAD_ZERO) != 0 ? '0' : ' ';
    int32_t padCount = 0;
    if (st->width > 0) {
        const int32_t len = static_cast<int32_t>(strlen(text));
        padCount = st->width > len ? st->width - len : 0;
    }
    if ((st->pad & PAD_RIGHT) == 0) {
        for (; padCount > 0; --padCount) {
            if (putChar(st, padChar) == 0) {
                return 0;
            }
        }
    }
    for (int32_t n = 0; *text != '\0' && (st->maxChars < 0 || n < st->maxChars); ++n) {
        if (putChar(st, *text++) == 0) {
            return 0;
        }
    }
    for (; padCount > 0; --padCount) {
        if (putChar(st, padChar) == 0) {
            return 0;
        }
    }
    return 1;
}

int printi(FormatState* st, int32_t value) {
    const bool negative = st->isSigned && st->base == 10 && value < 0;
    uint32_t u = static_cast<uint32_t>(value);
    if (negative) {
        u = 0u - u;
    }
    return printNumber(st, u, negative);
}

int printll(FormatState* st, int64_t value) {
    // The magnitude is held unsigned, so values with the top bit set get
    // their correct digits under "u", "x", "o".
    const bool negative = st->isSigned && st->base == 10 && value < 0;
    uint64_t u = static_cast<uint64_t>(value);
    if (negative) {
        u = 0u - u;
    }
    return printNumber(st, u, negative);
}

int tiny_vprintf(const char* fmt, va_list args) {
    FormatState st{};
    st.out = nullptr;
    st.limit = reinterpret_cast<char*>(UINTPTR_MAX);
    return format(&st, fmt, args);
}

int sink_vprintf(void (*sink)(char c), const char* fmt, va_list args) {
    FormatState st{};
    st.out = nullptr;
    st.limit = reinterpret_cast<char*>(UINTPTR_MAX);
    st.sink = sink;
    return format(&st, fmt, args);
}

int tiny_printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = tiny_vprintf(fmt, args);
    va_end(args);
    return n;
}

// Replaces the C library's sprintf in the firmware.  Hidden, so that in a
// host executable or the chip image only the firmware's own calls reach it
// and the host's libraries keep the C library's function.
extern "C" __attribute__((visibility("hidden"))) int sprintf(char* out, const char* fmt, ...)
#if defined(__GLIBC__)
    noexcept
#endif
{
    FormatState st{};
    st.out = out;
    st.limit = out + SPRINTF_MAX_CHARS;
    va_list args;
    va_start(args, fmt);
    const int n = format(&st, fmt, args);
    va_end(args);
    return n;
}
