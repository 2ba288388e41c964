// The measurement record on the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "discipline/freq_ctrl.h"
#include "display/task_clock.h"

namespace {

// Each printed field gets its own known value before every test, so a test overwrites only what it
// needs, and a swapped or missing field shows in the line.
class PrintLog : public testing::Test {
protected:
    void SetUp() override {
        gpsTime = {};
        // struct tm counts years from 1900 and months from 0, so 121 and 2 print as 2021/3.
        gpsTime.tm_year = 121;
        gpsTime.tm_mon = 2;
        gpsTime.tm_mday = 4;
        gpsTime.tm_hour = 5;
        gpsTime.tm_min = 6;
        gpsTime.tm_sec = 7;
        gpsdoStatus.temperature = 2345;
        gpsdoStatus.genCaptureNum = 64;
        strcpy(gpsdoStatus.freqStr, "10000000.00012");
        // Printed divided by 16: 4214048 appears as 263378.
        dacVco24bk = (1234 + 262144) * 16;
        // Printed scaled and cut to whole numbers: 0.015625 * 100000 = 1562.5 gives 1562, 0.5 *
        // 1000 gives 500, 123.5 * 10 gives 1235, 2.25 * 1000 gives 2250. The 3.0 does not appear
        // in the line.
        gpsdoStatus.reg = {0.015625f, 3.0f, 0.5f, 123.5f, 2.25f};
        gpsdoStatus.freqDiff = -3;
        gpsdoStatus.minSats = 7;
        gpsdoStatus.phaseStepMin = -12;
        gpsdoStatus.phaseStepMax = 15;
    }

    static std::string line() {
        testing::internal::CaptureStdout();
        printlog();
        return testing::internal::GetCapturedStdout();
    }

    // The comma-separated field i (0-based) of a line.
    static std::string field(const std::string& s, int i) {
        size_t from = 0;
        // Keep i at 13 or below: past the last comma find returns npos, and npos + 1 wraps to 0,
        // which restarts at the first field. Padding spaces stay in the result.
        for (int k = 0; k < i; ++k) from = s.find(',', from) + 1;
        return s.substr(from, s.find(',', from) - from);
    }
};

TEST_F(PrintLog, WholeLine) {
    const std::string s = line();
    EXPECT_EQ(s,
              "2021/3/4 05:06:07,  23.45,   64, 10000000.00012,   263378,    1235,  1562,"
              "   500,  2250,  -3, 7,-12,  15, \n");
    // Thirteen fields, each followed by a comma, the last one included.
    EXPECT_EQ(std::count(s.begin(), s.end(), ','), 13);
    EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST_F(PrintLog, BeforeTheFirstStep) {
    dacVco24bk = DAC_VCO24BK_INIT;
    gpsdoStatus.reg = {};
    EXPECT_EQ(field(line(), 4), " 19087975");
    EXPECT_EQ(field(line(), 5), "       0");
}

TEST_F(PrintLog, Temperature) {
    // Hundredths of a degree, padded to 7 characters. Values from -1 to -99 matter most: their
    // whole part is 0, which carries no sign, yet the minus must still be printed.
    const struct {
        int16_t t;
        const char* text;
    } cases[] = {{2345, "  23.45"}, {-2345, " -23.45"}, {5, "   0.05"}, {-50, "  -0.50"},
                 {-1, "  -0.01"}, {-99, "  -0.99"},  {-100, "  -1.00"}, {0, "   0.00"},
                 {12345, " 123.45"}, {-12345, " -123.45"}};
    for (const auto& c : cases) {
        gpsdoStatus.temperature = c.t;
        EXPECT_EQ(field(line(), 1), c.text) << c.t;
    }
}

TEST_F(PrintLog, SixteenBitFields) {
    gpsdoStatus.freqDiff = 70000;
    gpsdoStatus.reg.ave = 50000.0f;
    const std::string s = line();
    // 500000 - 8 * 65536 = -24288.
    EXPECT_EQ(field(s, 5), "  -24288");  // 500000 narrowed
    EXPECT_EQ(field(s, 9), "4464");      // 70000 - 65536
}

// Fields 7 to 10 convert as the chip does: NaN gives 0, beyond the int32
// range saturates (and then narrows to 16 bits: 0x7FFFFFFF -> -1,
// 0x80000000 -> 0).
TEST_F(PrintLog, FitFieldsSaturate) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float v;
        int expected;
    } cases[] = {{nan, 0}, {inf, -1}, {-inf, 0}, {1e12f, -1}, {-1e12f, 0}, {-0.000009f, 0},
                 {3276.8f, 32768 - 65536}};
    for (const auto& c : cases) {
        // The same value in all members, so one case exercises every converted field.
        gpsdoStatus.reg = {c.v, c.v, c.v, c.v, c.v};
        const std::string s = line();
        char w8[16], w6[16];
        snprintf(w8, sizeof w8, "%8d", c.expected);
        snprintf(w6, sizeof w6, "%6d", c.expected);
        EXPECT_EQ(field(s, 5), w8) << c.v;
        if (c.v != 3276.8f) {  // scales differ per field; the big ones saturate alike
            EXPECT_EQ(field(s, 6), w6) << c.v;
            EXPECT_EQ(field(s, 7), w6) << c.v;
            EXPECT_EQ(field(s, 8), w6) << c.v;
        }
    }
}

}  // namespace
