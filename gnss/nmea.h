// NMEA sentence parsing into the shared GNSS fix record.
//
// `gns` is written only by the link task (parseNmea) and read field by field
// by the clock task and the disciplining task without a lock; each field is
// a whole byte, half-word or word, so a reader never sees a torn field, but
// it may see fields of two different sentences.
#pragma once

#include <cstdint>

// One coordinate as the receiver reports it: ddmm.mmmmm / dddmm.mmmmm.
struct gns_angle {
    uint8_t deg;    // whole degrees (longitude kept in 8 bits)
    uint8_t min;    // whole minutes
    uint32_t frac;  // fraction of a minute in units of 0.00001 minute
    uint8_t dir;    // hemisphere: 0 north, 1 south, 2 east, 3 west
};

// Hemisphere codes of gns_angle::dir.
#define GNS_DIR_NORTH 0
#define GNS_DIR_SOUTH 1
#define GNS_DIR_EAST 2
#define GNS_DIR_WEST 3

struct gns_type {
    uint8_t valid;      // 1 when status is 1 after an RMC sentence
    uint8_t hour;       // UTC hour (plain number, not BCD)
    uint8_t min;        // UTC minute
    uint8_t sec;        // UTC second
    uint8_t month;      // 1 to 12
    uint8_t day;        // day of the month
    uint8_t year;       // two-digit year
    uint16_t subSec;    // hundredths of a second, 0 to 99
    uint8_t status;     // RMC status: 1 after "A", 0 after "V"
    gns_angle lat;      // latitude (dir 0 or 1)
    gns_angle lon;      // longitude (dir 2 or 3)
    char quality;       // GGA fix quality: 'N' 0, 'F' 1, 'D' 2, 'P' other; 0 before any GGA
    uint8_t numSat;     // GGA satellites in use
    char gsaMode;       // GSA selection mode ('M'/'A'), 0 when the field is empty
    char gsaFixType;    // GSA fix type ('1' none, '2' 2D, '3' 3D), 0 when empty
};

// The fix record, all zero at start.
extern gns_type gns;

// One checked sentence, "$" to the checksum characters, NUL-terminated and
// writable: the field walk replaces commas with NULs.  The caller frees the
// text when this returns, so nothing may keep a pointer into it.
void parseNmea(char* sentence);
void parseRMC(char* sentence);
void parseGGA(char* sentence);
