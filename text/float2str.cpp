// Float to text for the measured frequency: a fixed number of digits, so
// that the text keeps its width as the integer part grows.
#include "text/float2str.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "text/float_conv.h"

namespace {

constexpr unsigned int MAX_LENGTH = 20;  // significant-length limit
constexpr int MAX_TEXT = 21;             // characters, without the NUL
constexpr int MAX_FRACTION = 10;         // digits a 32-bit divisor holds
constexpr double INTEGER_LIMIT = 1e19;   // 20 integer digits would not fit

uint64_t pow10u(int k) {
    uint64_t r = 1;
    while (k-- > 0) {
        r *= 10;
    }
    return r;
}

char* copyText(char* out, const char* text) {
    while (*text != '\0') {
        *out++ = *text++;
    }
    return out;
}

}  // namespace

char* float2str(char* dst, unsigned int length, double value) {
    char buf[32];
    memset(buf, 0, sizeof buf);
    char* out = buf;
    const int len = static_cast<int>(length < MAX_LENGTH ? length : MAX_LENGTH);
    int budget = MAX_TEXT;

    if (value != value) {
        copyText(out, "nan");
    } else {
        if (value < 0.0) {
            *out++ = '-';
            value = -value;
            --budget;
        }
        if (value >= INTEGER_LIMIT) {  // infinity too
            copyText(out, "inf");
        } else {
            uint64_t ip = truncToUint64(value);
            // Digit exponent: the number of integer digits less one.
            // log10 is exact at powers of ten up to 10 digits; beyond, the
            // double argument may round across one, so check it.
            int p = 0;
            if (ip != 0) {
                p = static_cast<int>(std::log10(static_cast<double>(ip)));
                if (ip < pow10u(p)) {
                    --p;
                } else if (p < 19 && ip >= pow10u(p + 1)) {
                    ++p;
                }
            }
            const double fr = value - static_cast<double>(ip);

            // The more integer digits, the fewer fraction digits; none when
            // the integer part alone has the length.
            int n = p <= len ? len - p : 0;
            if (n > MAX_FRACTION) {
                n = MAX_FRACTION;
            }
            if (p + 2 + n > budget) {
                n = budget - (p + 2);
            }
            // Fraction truncated to n digits, never rounded.  The scale is
            // an exact power of ten (at most 10^11), and the product of a
            // fraction below 1 with it stays below it: even the largest
            // fraction, 1 - 2^-53, is further below 10^(n+1) than half the
            // spacing of doubles there, so s never exceeds n nines.
            uint64_t s = truncToUint64(fr * static_cast<double>(pow10u(n + 1))) / 10;

            for (uint64_t m = pow10u(p); m != 0; m /= 10) {
                *out++ = static_cast<char>('0' + ip / m);
                ip %= m;
            }
            *out++ = '.';
            for (uint64_t d = n > 0 ? pow10u(n - 1) : 0; d != 0; d /= 10) {
                *out++ = static_cast<char>('0' + s / d);
                s %= d;
            }
        }
    }
    memcpy(dst, buf, strlen(buf) + 1);
    return dst;
}
