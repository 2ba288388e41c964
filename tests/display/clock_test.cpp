// Local time of the coming PPS edge from the receiver's UTC fields.
#include <gtest/gtest.h>

#include <ostream>

#include "display/task_clock.h"
#include "gnss/nmea.h"
#include "pin_board.h"

namespace {

struct TimeCase {
    const char* name;
    uint8_t year, month, day, hour, min, sec;  // UTC as the receiver gives it
    int localYear, localMonth, mday, lhour, lmin, lsec, wday, yday;
};

// Readable parameter names in test listings.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class GpsTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(GpsTimeTest, FromReceiverFields) {
    testsupport::PinBoard board;  // the trace port, should anything be written
    const TimeCase& c = GetParam();
    gns = gns_type{};
    gns.year = c.year;
    gns.month = c.month;
    gns.day = c.day;
    gns.hour = c.hour;
    gns.min = c.min;
    gns.sec = c.sec;
    gpsTime = tm{};
    updateGpsTime();
    EXPECT_EQ(gpsTime.tm_year + 1900, c.localYear);
    EXPECT_EQ(gpsTime.tm_mon + 1, c.localMonth);
    EXPECT_EQ(gpsTime.tm_mday, c.mday);
    EXPECT_EQ(gpsTime.tm_hour, c.lhour);
    EXPECT_EQ(gpsTime.tm_min, c.lmin);
    EXPECT_EQ(gpsTime.tm_sec, c.lsec);
    EXPECT_EQ(gpsTime.tm_wday, c.wday);
    EXPECT_EQ(gpsTime.tm_yday, c.yday);
    EXPECT_EQ(gpsTime.tm_isdst, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GpsTimeTest,
    ::testing::Values(
        TimeCase{"YearEnd", 23, 12, 31, 14, 59, 59, 2024, 1, 1, 0, 0, 0, 1, 0},
        TimeCase{"MonthEnd", 24, 1, 31, 14, 59, 59, 2024, 2, 1, 0, 0, 0, 4, 31},
        TimeCase{"LeapDay", 24, 2, 28, 15, 0, 0, 2024, 2, 29, 0, 0, 1, 4, 59},
        TimeCase{"RmcSubstitutes", 0, 12, 31, 23, 59, 59, 2001, 1, 1, 9, 0, 0, 1, 0},
        TimeCase{"LeapCentury", 0, 2, 28, 14, 59, 59, 2000, 2, 29, 0, 0, 0, 2, 59},
        TimeCase{"AllZero", 0, 0, 0, 0, 0, 0, 1999, 12, 31, 9, 0, 1, 5, 364},
        TimeCase{"CenturyNotLeap", 99, 12, 31, 23, 59, 59, 2100, 1, 1, 9, 0, 0, 5, 0},
        // Out-of-range fields from malformed sentences: months past December
        // run on into the next years, everything else carries through the
        // seconds count.
        TimeCase{"MonthThirteen", 23, 13, 5, 0, 0, 0, 2024, 1, 5, 9, 0, 1, 5, 4},
        TimeCase{"MonthFromHexLetters", 10, 165, 1, 0, 0, 0, 2023, 9, 1, 9, 0, 1, 5, 243},
        TimeCase{"EverythingOutOfRange", 165, 165, 165, 165, 165, 165, 2179, 2, 19, 8, 47, 46, 5, 49}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

}  // namespace
