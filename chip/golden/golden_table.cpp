#include "golden_table.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "discipline/filter.h"
#include "discipline/regression.h"
#include "text/float2str.h"
#include "text/float_conv.h"
#include "text/printf-stdarg.h"

namespace {

// The bit pattern, except for a NaN: its sign and payload are the
// processor's (the x86 default NaN is negative, the Cortex-M4's positive)
// and no comparison or conversion of the firmware tells them apart.
uint32_t bitsOf(float f) {
    if (f != f) {
        return 0x7FC00000u;
    }
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// One console case: what printf, putchar or puts returned, how many writes
// reached _write, and the bytes, with every byte outside printable ASCII
// (and the backslash) as \xHH.
void consoleLine(void (*line)(const char* text), const char* what, int result) {
    char bytes[160];
    int writes = 0;
    const int n = takeConsoleBytes(bytes, sizeof bytes, &writes);
    char shown[4 * sizeof bytes + 1];
    char* p = shown;
    for (int i = 0; i < n && i < static_cast<int>(sizeof bytes); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            *p++ = static_cast<char>(c);
        } else {
            p += sprintf(p, "\\x%02X", static_cast<unsigned>(c));
        }
    }
    *p = '\0';
    char out[sizeof shown + 64];
    sprintf(out, "stdout %s -> %d, %d writes, %d bytes [%s]", what, result, writes, n, shown);
    line(out);
}

int viaVprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

}  // namespace

void goldenTable(void (*line)(const char* text)) {
    char out[256];
    char text[32];

    // Float to text: values and lengths around its edges.
    static const struct {
        double value;
        unsigned length;
    } floats[] = {
        {0.0, 6},         {1.0, 6},          {0.5, 3},          {0.999999999, 6}, {3.14159265358979, 10},
        {9999999.5, 8},   {1.25e-7, 12},     {123456.789, 20},  {1e10, 8},        {-2.5, 6},
        {10000000.0, 9},  {0.1, 20},         {2.0 / 3.0, 15},   {1e-30, 4},       {42.0, 0},
        // Around powers of ten, where the digit count comes from log10.
        {999.9999999999, 12}, {1000.0, 12},   {99999.99999, 10}, {100000.0, 10},   {9999999999.0, 12},
        {10000000.000001, 15}, {0.0999999999, 12},
    };
    for (const auto& c : floats) {
        float2str(text, c.length, c.value);
        sprintf(out, "float2str %u [%s]", c.length, text);
        line(out);
    }
    {
        const double specials[] = {0.0 / 0.0, 1.0 / 0.0, -1.0 / 0.0};
        for (double v : specials) {
            float2str(text, 8, v);
            sprintf(out, "float2str special [%s]", text);
            line(out);
        }
    }

    // The formatted output engine.
    sprintf(out, "fmt [%d] [%5d] [%-5d|] [%05d] [%u] [%x] [%X] [%o]", -42, 42, 42, -42, 4000000000u, 0xBEEFu,
            0xBEEFu, 8u);
    line(out);
    sprintf(out, "fmt [%s] [%10s] [%-10s|] [%.3s] [%c] [%%]", "abc", "right", "left", "truncated", 'Z');
    line(out);
    sprintf(out, "fmt [%Ld] [%Lu] [%Lx]", static_cast<long long>(-9000000000LL),
            static_cast<unsigned long long>(18446744073709551615ULL), static_cast<unsigned long long>(1ULL << 63));
    line(out);
    const char* volatile none = nullptr;  // printed as "(null)"
    sprintf(out, "fmt [%*d] [%.*s] [%s]", 6, 7, 2, "xyz", none);
    line(out);

    // The C library's formatting of the console's measurement line (the
    // host's library and the chip's differ; these conversions must not).
    {
        const int values[] = {0, 7, -7, 123, -4567, 32767, -32768, 99999999, -9999999};
        for (int v : values) {
            std::snprintf(out, sizeof out, "console %d/%d/%d %02d:%02d:%02d, %3d.%02d, %3s.%02d, %4d, %14s, %8d,%6d,%2d,",
                          v + 1900, v % 12 + 1, v % 31, v % 24, v % 60, v % 60, v / 100, (v % 100 < 0 ? -(v % 100) : v % 100),
                          "-0", 5, v, "10000000.00123", v, static_cast<int16_t>(v), v % 100);
            line(out);
        }
    }

    // The console's stream output, unbuffered as start-up makes it: the
    // formats of the log line at the edges of their values, its line end,
    // and the receiver's replies.
    std::setbuf(stdout, nullptr);
    takeConsoleBytes(out, sizeof out, nullptr);
    {
        static const struct {
            const char* format;
            int a, b, c;
        } numbers[] = {
            {"%d/%d/%d ", 2021, 3, 4},           {"%d/%d/%d ", 1900, 1, 0},
            {"%d/%d/%d ", -2147483647 - 1, 2147483647, -1},
            {"%02d:%02d:%02d, ", 5, 6, 7},       {"%02d:%02d:%02d, ", 0, 0, 0},
            {"%02d:%02d:%02d, ", 23, 59, 60},    {"%02d:%02d:%02d, ", -1, -32768, 32767},
            {"%3d.%02d, ", 23, 45, 0},           {"%3d.%02d, ", 0, 5, 0},
            {"%3d.%02d, ", -23, 45, 0},          {"%3d.%02d, ", -327, 68, 0},
            {"%3d.%02d, ", 1234, 100, 0},        {"%4d, ", 0, 0, 0},
            {"%4d, ", 9999, 0, 0},               {"%4d, ", 10000, 0, 0},
            {"%4d, ", -1, 0, 0},                 {"%8d,", 19087975, 0, 0},
            {"%8d,", 262144, 0, 0},              {"%8d,", -2147483647 - 1, 0, 0},
            {"%8d,", 2147483647, 0, 0},          {"%6d,", -24288, 0, 0},
            {"%6d,", 32767, 0, 0},               {"%6d,", -32768, 0, 0},
            {"%6d,", 0, 0, 0},                   {"%4d,", 4464, 0, 0},
            {"%4d,", -32768, 0, 0},              {"%2d,", 0, 0, 0},
            {"%2d,", 12, 0, 0},                  {"%2d,", 100, 0, 0},
            {"%2d,", -1, 0, 0},                  {"%3d, ", -128, 0, 0},
            {"%3d, ", 127, 0, 0},                {"%3d, ", -1000, 0, 0},
        };
        for (const auto& c : numbers) {
            const int n = printf(c.format, c.a, c.b, c.c);
            sprintf(text, "printf \"%s\"", c.format);
            consoleLine(line, text, n);
        }
        static const struct {
            const char* format;
            const char* value;
        } texts[] = {
            {"%3s.%02d, ", "-0"},          {"%14s, ", "10000000.00000"}, {"%14s, ", "9999999.50000"},
            {"%14s, ", ""},                {"%14s, ", "10000000.0000000"},
        };
        for (const auto& c : texts) {
            const int n = printf(c.format, c.value, 50);
            sprintf(text, "printf \"%s\"", c.format);
            consoleLine(line, text, n);
        }
        // A whole log line as printlog writes it, field by field.
        int n = printf("%d/%d/%d ", 2021, 3, 4);
        n += printf("%02d:%02d:%02d, ", 5, 6, 7);
        n += printf("%3s.%02d, ", "-0", 50);
        n += printf("%4d, ", 128);
        n += printf("%14s, ", "9999999.50000");
        n += printf("%8d,%8d,%6d,%6d,%6d,%4d,%2d,%3d, %3d, ", 19087975, -24288, 12, -999, 1000, 4464, 7, -3, 3);
        n += putchar('\n') == '\n' ? 1 : 0;
        consoleLine(line, "log line", n);
        consoleLine(line, "vprintf", viaVprintf("%8d,%6d,%14s, ", -9, 32767, "10000000.00000"));

        const int chars[] = {'\n', 'A', 0, 0xC8, -1, 0x141};
        for (int ch : chars) {
            const int r = putchar(ch);
            sprintf(text, "putchar %d", ch);
            consoleLine(line, text, r);
        }
        const char* replies[] = {"$PCAS03,1,0,0,0,1,0,0,0*02", "0123456789", ""};
        for (const char* reply : replies) {
            const int r = puts(reply);
            consoleLine(line, "puts", r >= 0);
        }
    }

    // Conversions of the log line (saturating, NaN to 0).
    const double conv[] = {1.5, -1.5, 3e9, -3e9, 1e20, 0.0 / 0.0, 2147483647.9};
    for (double v : conv) {
        sprintf(out, "conv %d %u %Lu", static_cast<int>(truncToInt32(v)), static_cast<unsigned>(truncToUint32(v)),
                static_cast<unsigned long long>(truncToUint64(v)));
        line(out);
    }

    // Regression over phase runs: a line with a little noise, a constant,
    // a steep drift.
    static float samples[64];
    for (int run = 0; run < 3; ++run) {
        const uint16_t n = run == 0 ? 64 : run == 1 ? 10 : 37;
        for (uint16_t i = 0; i < n; ++i) {
            const float x = static_cast<float>(i);
            samples[i] = run == 0   ? 2.5f * x - 100.0f + static_cast<float>((i * 7919) % 13) * 0.125f
                         : run == 1 ? 1234.5f
                                    : -31.25f * x * x * 0.01f + 40000.0f;
        }
        const reg_type r = regression(samples, n);
        // The significance test of the phase step, as the loop computes it.
        const float t = std::fabs(r.r) * std::sqrt(static_cast<float>(n - 2)) / std::sqrt(std::fmaf(-r.r, r.r, 1.0f));
        sprintf(out, "regression %u a=%08X b=%08X r=%08X ave=%08X sd=%08X", static_cast<unsigned>(n),
                static_cast<unsigned>(bitsOf(r.a)), static_cast<unsigned>(bitsOf(r.b)),
                static_cast<unsigned>(bitsOf(r.r)), static_cast<unsigned>(bitsOf(r.ave)),
                static_cast<unsigned>(bitsOf(r.sd)));
        line(out);
        sprintf(out, "t-test %u t=%08X", static_cast<unsigned>(n), static_cast<unsigned>(bitsOf(t)));
        line(out);
    }

    // The low-pass filter: a step, then a slow sine-like ramp.
    init_filter();
    uint32_t mix = 0;
    for (int i = 0; i < 200; ++i) {
        const float x = i < 20 ? 0.0f : i < 100 ? 1000.0f : static_cast<float>((i * 37) % 101) - 50.0f;
        const float y = filter(x);
        mix = mix * 31u + bitsOf(y);
        if (i % 25 == 24) {
            sprintf(out, "filter %d y=%08X mix=%08X", i, static_cast<unsigned>(bitsOf(y)),
                    static_cast<unsigned>(mix));
            line(out);
        }
    }
}
