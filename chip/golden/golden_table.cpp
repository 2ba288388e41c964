#include "golden_table.h"

#include <cmath>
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
