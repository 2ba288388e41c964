// Inputs the fuzzer found that broke the formatter, kept as ordinary cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text/printf-stdarg.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// A width or precision of more digits than int32 holds used to overflow
// while it was read (undefined behaviour); it now stays at the largest
// value, so the output is cut at the buffer's 1023 characters as for any
// over-wide field.
struct DigitsCase {
    const char* format;
    std::string expected;
};

TEST(FormatDigitsOverflow, OverlongWidthOrPrecisionSaturates) {
    const DigitsCase cases[] = {
        {"%11111111111111110.4d|", std::string(1023, ' ')},
        {"%99999999999d", std::string(1023, ' ')},
        {"%-99999999999d", "5" + std::string(1022, ' ')},
        {"%099999999999d", std::string(1023, '0')},
        {"%.99999999999d|", "5|"},  // precision cuts a number's text; 5 is shorter
        {"%-.99999999999d|", std::string(64 - 1, '0') + "5|"},  // zeros up to 64 digits
        {"%2147483648d", std::string(1023, ' ')},
    };
    for (const DigitsCase& c : cases) {
        SCOPED_TRACE(c.format);
        char buf[1024];
        const int n = sprintf(buf, c.format, 5);
        EXPECT_EQ(std::string(buf), c.expected);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
}

TEST(FormatDigitsOverflow, OverlongTextPrecisionKeepsTheWholeText) {
    char buf[1024];
    EXPECT_EQ(sprintf(buf, "%.99999999999s|", "abc"), 4);
    EXPECT_STREQ(buf, "abc|");
}

}  // namespace
