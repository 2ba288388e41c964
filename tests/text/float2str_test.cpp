// Float to text, and the chip-like float-to-integer conversions.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "sim/rng.h"
#include "text/float2str.h"
#include "text/float_conv.h"

namespace {

// The length is not the size of the text. The decimals number the length less the power of ten of
// the first digit, kept within 0 to 10 and cut further where the text would pass 21 characters.
// 123.456 at length 8 has 8 - 2 = 6 decimals; values below 1 count as power 0.
struct TextCase {
    unsigned int length;
    double value;
    const char* text;
};

// Readable parameter names in test listings.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.value << " in " << c.length; }

// Converts into a buffer filled with 'X', so that a character left unwritten shows up in the text,
// and checks on every call that the destination itself is returned.
std::string convert(unsigned int length, double value) {
    char dst[40];
    memset(dst, 'X', sizeof dst);
    char* r = float2str(dst, length, value);
    EXPECT_EQ(r, dst);
    return dst;
}

class Float2Str : public testing::TestWithParam<TextCase> {};

TEST_P(Float2Str, Text) {
    const TextCase& c = GetParam();
    const std::string s = convert(c.length, c.value);
    EXPECT_EQ(s, c.text) << "length " << c.length << " value " << c.value;
    // 21 is reached by a sign, 19 digits and the point, as in -9999000000000000000.
    EXPECT_LE(s.size(), 21u);
}

// Digits are cut, not rounded: 3.14159 at length 5 gives 3.14158, because the scaled fraction
// falls just short of 14159. The point stays even with no decimals left, as in 12345 at length 4.
INSTANTIATE_TEST_SUITE_P(
    InDomain, Float2Str,
    testing::Values(TextCase{14, 10000000.0, "10000000.0000000"},
                    TextCase{14, 10000001.25, "10000001.2500000"},
                    TextCase{14, 9999999.5, "9999999.50000000"},
                    TextCase{14, 10000000.0000005, "10000000.0000004"},
                    TextCase{12, 10000000.0, "10000000.00000"},
                    TextCase{12, 10000000.12345, "10000000.12344"},
                    TextCase{12, 10000123.456789, "10000123.45678"},
                    TextCase{11, 9999999.5, "9999999.50000"},
                    TextCase{11, 9999999.12345, "9999999.12344"},
                    TextCase{11, 9999876.54321, "9999876.54320"},
                    TextCase{8, 123.456, "123.456000"}, TextCase{6, 42.0, "42.00000"},
                    TextCase{5, 3.14159, "3.14158"}, TextCase{4, 1234.0, "1234.0"},
                    TextCase{4, 12345.0, "12345."}, TextCase{10, 0.125, "0.1250000000"},
                    TextCase{9, 9999999999.0, "9999999999."},
                    TextCase{19, 999999999.5, "999999999.5000000000"},
                    TextCase{0, 3.75, "3."}, TextCase{3, 0.0, "0.000"},
                    // A fraction just below 1 must not round up into a
                    // non-digit.
                    TextCase{10, 0.99999999999999989, "0.9999999999"}));

// Outside the domain the text stays readable and within 21 characters.
INSTANTIATE_TEST_SUITE_P(
    OutOfDomain, Float2Str,
    testing::Values(TextCase{11, std::numeric_limits<double>::quiet_NaN(), "nan"},
                    TextCase{11, std::numeric_limits<double>::infinity(), "inf"},
                    TextCase{11, -std::numeric_limits<double>::infinity(), "-inf"},
                    TextCase{11, -5.25, "-5.2500000000"},
                    TextCase{12, -10000000.5, "-10000000.50000"},
                    TextCase{11, 1e10, "10000000000.0"},
                    TextCase{11, 1e12, "1000000000000."},
                    TextCase{20, 123456789012.5, "123456789012.50000000"},
                    TextCase{20, 999999999999999999.0, "1000000000000000000.0"},
                    TextCase{20, 9.999e18, "9999000000000000000.0"},
                    TextCase{20, -9.999e18, "-9999000000000000000."},
                    // log10 of 1e15 - 1 rounds to 15 in double.
                    TextCase{20, 999999999999999.0, "999999999999999.00000"},
                    TextCase{20, 1e19, "inf"}, TextCase{20, 1e300, "inf"},
                    TextCase{20, 0.5, "0.5000000000"}, TextCase{2, 12345.0, "12345."},
                    TextCase{4000000000u, 7.0, "7.0000000000"}));

// Near 10 MHz the disciplining task uses lengths 11 and 12: five decimals
// on both sides of 10 MHz.  Every text has L + 2 characters, its integer
// part is exact and its fraction is the truncation of the value (within
// the rounding of the scaled double).
TEST(Float2StrSweep, WidthAndTruncation) {
    sim::Rng rng(11);
    for (int i = 0; i < 20000; ++i) {
        const double v = 9999000.0 + 2000.0 * rng.uniform();
        // Seven integer digits need 11 and eight need 12 to leave five decimals: 11 - 6 = 12 - 7 =
        // 5.
        const unsigned int len = v < 10000000.0 ? 11 : 12;
        const std::string s = convert(len, v);
        ASSERT_EQ(s.size(), len + 2) << s;
        // Five decimals put the point sixth from the end: 9999999.50000 has 13 characters and its
        // point at index 7.
        ASSERT_EQ(s.find('.'), s.size() - 6) << s;
        ASSERT_EQ(s.find_first_not_of("0123456789."), std::string::npos) << s;
        const double back = strtod(s.c_str(), nullptr);
        // Doubles of this size lie 2^-29, about 1.9e-9, apart, so the slack of 1e-9 lets the text
        // read back as the next double up but no higher. Below, cutting may lose up to one unit of
        // the fifth decimal.
        ASSERT_LE(back, v + 1e-9) << s;
        ASSERT_GT(back, v - 1e-5 - 1e-9) << s;
    }
    for (int i = 0; i < 20000; ++i) {
        // Lengths 1 to 19: at 20 the L + 2 characters would pass the limit of 21.
        const unsigned int len = 1 + static_cast<unsigned int>(rng.next() % 19);
        const double v = std::pow(10.0, 10.0 * rng.uniform());  // 1 .. 1e10
        const std::string s = convert(len, v);
        const int p = static_cast<int>(std::floor(std::log10(std::floor(v))));
        const int n = static_cast<int>(len) - p;
        // The size rule holds only for 0 to 10 decimals. With 12345.6, p is 4: length 9 gives 5
        // decimals and 11 characters, length 2 would need -2, and length 15 would need 11, one
        // more than is ever written.
        if (n < 0 || n > 10) continue;
        ASSERT_EQ(s.size(), len + 2) << len << " " << v;
        ASSERT_EQ(std::string(s, 0, s.find('.')), std::to_string(static_cast<uint64_t>(v)));
    }
}

// The value just below each power of ten has the largest fraction its
// magnitude allows: at every length the fraction is cut, never carried into
// the integer part or past '9'.
TEST(Float2StrSweep, FractionJustBelowAPowerOfTenIsCutNotCarried) {
    for (int k = 0; k <= 18; ++k) {
        // For k = 0 this is 1 - 2^-53, with integer part 0. From k = 16 on, doubles just below the
        // power are at least 2 apart, so v is a whole number and only the integer part is put to
        // the test.
        const double v = std::nextafter(std::pow(10.0, k), 0.0);
        const uint64_t whole = static_cast<uint64_t>(v);
        for (unsigned int len = 0; len <= 20; ++len) {
            const std::string s = convert(len, v);
            SCOPED_TRACE(s);
            ASSERT_EQ(s.find_first_not_of("0123456789."), std::string::npos) << k << " " << len;
            ASSERT_EQ(std::string(s, 0, s.find('.')), std::to_string(whole)) << k << " " << len;
            // 1 - 2^-53 shows nothing but nines after the point.
            if (k == 0 && len >= 1) {
                EXPECT_EQ(s.substr(2), std::string(s.size() - 2, '9'));
            }
        }
    }
}

TEST(FloatConv, SaturatesLikeTheChip) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        int32_t i32;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {nan, 0, 0, 0},
        {inf, INT32_MAX, UINT32_MAX, UINT64_MAX},
        {-inf, INT32_MIN, 0, 0},
        {1e12, INT32_MAX, UINT32_MAX, 1000000000000ull},
        {-1e12, INT32_MIN, 0, 0},
        {2147483647.9, INT32_MAX, 2147483647u, 2147483647ull},
        {2147483648.0, INT32_MAX, 2147483648u, 2147483648ull},
        {-2147483648.9, INT32_MIN, 0, 0},
        {-2147483649.0, INT32_MIN, 0, 0},
        {-0.9, 0, 0, 0},
        {-1.0, -1, 0, 0},
        {-123.99, -123, 0, 0},
        {4294967295.5, INT32_MAX, UINT32_MAX, 4294967295ull},
        {4294967296.0, INT32_MAX, UINT32_MAX, 4294967296ull},
        {18446744073709549568.0, INT32_MAX, UINT32_MAX, 18446744073709549568ull},
        {18446744073709551616.0, INT32_MAX, UINT32_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncToInt32(c.x), c.i32) << c.x;
        EXPECT_EQ(truncToUint32(c.x), c.u32) << c.x;
        EXPECT_EQ(truncToUint64(c.x), c.u64) << c.x;
    }
}

}  // namespace
