// UTC calendar dates and times of the simulated world.  True time t maps to
// UTC as start + t; leap seconds are not modelled.
#pragma once

#include <cstdint>
#include <string>

namespace sim::world {

struct UtcDateTime {
    int year = 2024;
    int month = 1;  // 1 ... 12
    int day = 1;    // 1 ... 31
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const UtcDateTime&) const = default;
};

bool isLeapYear(int year);
int daysInMonth(int year, int month);
bool isValid(const UtcDateTime& t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(int64_t days, int& year, int& month, int& day);

int64_t toUnixSeconds(const UtcDateTime& t);
UtcDateTime fromUnixSeconds(int64_t seconds);

// "2024-02-28T14:59:00Z"
std::string formatIso(const UtcDateTime& t);

}  // namespace sim::world
