#include "display/task_clock.h"

#include <cstdint>
#include <cstdio>

#include "cmsis_os.h"
#include "display/task_sc1602.h"
#include "gnss/nmea.h"
#include "sensor/task_bme280.h"
#include "task.h"
#include "text/printf-stdarg.h"

struct tm gpsTime;

namespace {

// Receiver status letters.
const char* const GNS_OK = "A";
const char* const GNS_NG = "v";
const char* const weekdayName[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int64_t kLocalOffsetHours = 9;
constexpr int64_t kSecondsPerDay = 86400;

// Milliseconds since the last PPS edge, in steps of 10.
uint16_t msCount = 0;

bool isLeapYear(int64_t year) { return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0); }

int64_t daysInYear(int64_t year) { return isLeapYear(year) ? 366 : 365; }

// month 1..12
int64_t daysInMonth(int64_t year, int month) {
    static const uint8_t length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 2 && isLeapYear(year)) ? 29 : length[month - 1];
}

// The fields are in range by construction (updateGpsTime), but the buffers
// hold three ints of any value, so that nothing can write past them.
void drawTime() {
    char text[40];
    sprintf(text, "%02d:%02d:%02d", gpsTime.tm_hour, gpsTime.tm_min, gpsTime.tm_sec);
    sendStringSc1602(text, 0, 12);
}

void drawStatus() {
    char text[24];
    sprintf(text, "%02d%c%s%c", gns.numSat, gns.quality, gns.status != 0 ? GNS_OK : GNS_NG, gns.gsaFixType);
    sendStringSc1602(text, 1, 5);
}

void drawDate() {
    char text[40];
    sprintf(text, "%3d/%02d/%02d  ", gpsTime.tm_year + 1900, gpsTime.tm_mon + 1, gpsTime.tm_mday);
    sendStringSc1602(text, 0, 0);
    sprintf(text, "[%s]", weekdayName[gpsTime.tm_wday]);
    sendStringSc1602(text, 1, 0);
}

}  // namespace

void updateGpsTime(void) {
    const int64_t fullYear = 2000 + gns.year;

    // Seconds from 1970-01-01 to 1 January of the receiver's year.
    int64_t s = 0;
    for (int64_t y = 1970; y < fullYear; ++y) {
        s += daysInYear(y) * kSecondsPerDay;
    }
    // The receiver's time is that of the edge just passed: one second on,
    // and the local offset.
    s += (gns.hour + kLocalOffsetHours) * 3600 + gns.min * 60 + (gns.sec + 1);
    // Days before the date.  A month past December goes on into the next
    // years, so a malformed month (up to 165 through hexadecimal letters)
    // still counts month lengths from the table and nothing beyond it.
    int64_t days = static_cast<int64_t>(gns.day) - 1;
    int64_t year = fullYear;
    int month = 1;
    for (int m = 1; m < gns.month; ++m) {
        days += daysInMonth(year, month);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    s += days * kSecondsPerDay;

    // Break the count down again.  Each pass takes off a whole year or
    // month, so the loops end; the month loop stops at December.
    int64_t y = 1970;
    while (s >= daysInYear(y) * kSecondsPerDay) {
        s -= daysInYear(y) * kSecondsPerDay;
        ++y;
    }
    int mon = 1;
    int64_t yday = 0;
    while (mon < 12 && s >= daysInMonth(y, mon) * kSecondsPerDay) {
        s -= daysInMonth(y, mon) * kSecondsPerDay;
        yday += daysInMonth(y, mon);
        ++mon;
    }
    const int mday = static_cast<int>(s / kSecondsPerDay) + 1;
    int64_t rest = s % kSecondsPerDay;
    const int hour = static_cast<int>(rest / 3600);
    rest %= 3600;
    const int min = static_cast<int>(rest / 60);
    const int sec = static_cast<int>(rest % 60);

    // Weekday by the congruence with January and February counted as the
    // months 13 and 14 of the year before.
    int64_t wy = y;
    int64_t wm = mon;
    if (mon <= 2) {
        wy = y - 1;
        wm = mon + 12;
    }
    const int wday = static_cast<int>((wy + wy / 4 - wy / 100 + wy / 400 + (13 * wm + 8) / 5 + mday) % 7);

    gpsTime.tm_sec = sec;
    gpsTime.tm_min = min;
    gpsTime.tm_hour = hour;
    gpsTime.tm_mday = mday;
    gpsTime.tm_mon = mon - 1;
    gpsTime.tm_year = static_cast<int>(y - 1900);
    gpsTime.tm_wday = wday;
    gpsTime.tm_yday = static_cast<int>(yday + mday - 1);
}

void TaskClock(void const* argument) {
    (void)argument;
    osDelay(500);
    for (;;) {
        uint32_t reference = osKernelSysTick();
        if (ulTaskNotifyTake(pdTRUE, 1) != 0) {
            msCount = 0;
            drawTime();
        } else if (msCount >= 1000) {
            msCount = 0;  // no PPS for a second: our own count stands in
            drawTime();
        } else if (msCount == 0) {
            drawTime();
        }
        if (msCount == 600) {
            drawStatus();
        }
        if (msCount == 950) {
            updateGpsTime();
            drawDate();
        }
        if (msCount == 500) {
            bme280DataSendLcd();
        }
        msCount = static_cast<uint16_t>(msCount + 10);
        osDelayUntil(&reference, 10);
    }
}
