// NMEA 0183 parsing: RMC, GGA and GSA from the "GP" and "GN" talkers into
// the fix record, and the receiver's "$PCAS" replies echoed to the console.
#include "gnss/nmea.h"

#include <cstdio>
#include <cstring>

#include "text/printf-stdarg.h"
#include "text/utils.h"

gns_type gns;

// Character i of a token of length len as a digit value.  Positions past
// the token count as 0: a short field must never make us read beyond its
// NUL, which may be the last byte of the sentence's heap block.
static uint8_t digitAt(const char* token, uint8_t len, uint8_t i) {
    return i < len ? c2i(token[i]) : 0;
}

static uint8_t twoDigits(const char* token, uint8_t len, uint8_t i) {
    return static_cast<uint8_t>(10 * digitAt(token, len, i) + digitAt(token, len, i + 1));
}

static uint8_t tokenLength(const char* token) {
    // Tokens come from mStrtok_r, which accepts no text of more than 255
    // characters, so the length always fits.
    return static_cast<uint8_t>(mStrlen(token));
}

// Fraction of a minute from the digits after the point, in 0.00001 minute:
// the first five digits count, fewer are scaled as if padded with zeros.
static uint32_t minuteFraction(const char* token, uint8_t len, uint8_t first) {
    uint32_t frac = 0;
    uint32_t scale = 10000;
    for (uint8_t i = first; i < len; i++) {
        frac += c2i(token[i]) * scale;
        scale /= 10;
    }
    return frac;
}

void parseRMC(char* sentence) {
    uint16_t cursor = 0;
    char* token = mStrtok_r(sentence, ',', &cursor);  // the tag
    if (token != nullptr) {
        uint16_t field = 1;
        while ((token = mStrtok_r(sentence, ',', &cursor)) != nullptr) {
            const uint8_t len = tokenLength(token);
            switch (field) {
            case 1:  // UTC time hhmmss.ss
                if (len >= 6) {
                    gns.hour = twoDigits(token, len, 0);
                    gns.min = twoDigits(token, len, 2);
                    gns.sec = twoDigits(token, len, 4);
                    gns.subSec = twoDigits(token, len, 7);
                } else {
                    gns.hour = 23;
                    gns.min = 59;
                    gns.sec = 59;
                    gns.subSec = 0;
                }
                break;
            case 2:  // status
                if (token[0] == 'A' || token[0] == 'a') {
                    gns.status = 1;
                } else if (token[0] == 'V' || token[0] == 'v') {
                    gns.status = 0;
                }
                break;
            case 3:  // latitude ddmm.mmmmm
                if (len >= 7 && token[4] == '.') {
                    gns.lat.deg = twoDigits(token, len, 0);
                    gns.lat.min = twoDigits(token, len, 2);
                    gns.lat.frac = minuteFraction(token, len, 5);
                }
                break;
            case 4:
                if (token[0] == 'N' || token[0] == 'n') {
                    gns.lat.dir = GNS_DIR_NORTH;
                } else if (token[0] == 'S' || token[0] == 's') {
                    gns.lat.dir = GNS_DIR_SOUTH;
                }
                break;
            case 5:  // longitude dddmm.mmmmm
                if (len >= 7 && token[5] == '.') {
                    gns.lon.deg = static_cast<uint8_t>(100 * c2i(token[0]) + 10 * c2i(token[1]) +
                                                       c2i(token[2]));
                    gns.lon.min = twoDigits(token, len, 3);
                    gns.lon.frac = minuteFraction(token, len, 6);
                }
                break;
            case 6:
                if (token[0] == 'E' || token[0] == 'e') {
                    gns.lon.dir = GNS_DIR_EAST;
                } else if (token[0] == 'W' || token[0] == 'w') {
                    gns.lon.dir = GNS_DIR_WEST;
                }
                break;
            case 9:  // date ddmmyy
                if (len == 6) {
                    gns.day = twoDigits(token, len, 0);
                    gns.month = twoDigits(token, len, 2);
                    gns.year = twoDigits(token, len, 4);
                } else {
                    gns.day = 31;
                    gns.month = 12;
                    gns.year = 0;
                }
                break;
            default:  // speed, course and everything after the date
                break;
            }
            field++;
        }
    }
    gns.valid = gns.status == 1 ? 1 : 0;
    tiny_printf("Time %02d:%02d:%02d.%03d\n", gns.hour, gns.min, gns.sec, gns.subSec);
    tiny_printf("Date %02d, %02d, %02d\n", gns.year, gns.month, gns.day);
}

void parseGGA(char* sentence) {
    uint16_t cursor = 0;
    char* token = mStrtok_r(sentence, ',', &cursor);  // the tag
    if (token == nullptr) {
        return;
    }
    uint16_t field = 1;
    while ((token = mStrtok_r(sentence, ',', &cursor)) != nullptr) {
        const uint8_t len = tokenLength(token);
        if (field == 6 && len == 1) {  // fix quality
            switch (c2i(token[0])) {
            case 0:
                gns.quality = 'N';
                break;
            case 1:
                gns.quality = 'F';
                break;
            case 2:
                gns.quality = 'D';
                break;
            default:
                gns.quality = 'P';
                break;
            }
        } else if (field == 7) {  // satellites in use, one or two digits
            if (len == 2) {
                gns.numSat = twoDigits(token, len, 0);
            } else if (len == 1) {
                gns.numSat = c2i(token[0]);
            }
        }
        field++;
    }
}

// Selection mode and fix type; the last GSA of a second wins.
static void parseGSA(char* sentence) {
    uint16_t cursor = 0;
    char* token = mStrtok_r(sentence, ',', &cursor);  // the tag
    if (token == nullptr) {
        return;
    }
    uint16_t field = 1;
    while ((token = mStrtok_r(sentence, ',', &cursor)) != nullptr) {
        if (field == 1) {
            gns.gsaMode = token[0];
        } else if (field == 2) {
            gns.gsaFixType = token[0];
        }
        field++;
    }
}

// True when tag occurs anywhere in the sentence.  A framed sentence holds
// one "$", at its start, so this is a prefix test in practice.  The length
// is taken afresh because an earlier action may have cut the sentence at
// its first comma; for a sentence too long for mStrlen the search simply
// runs to its NUL.
static bool hasTag(const char* sentence, const char* tag) {
    const int16_t len = mStrlen(sentence);
    const size_t tagLen = static_cast<size_t>(mStrlen(tag));
    for (int16_t i = 0; sentence[i] != '\0' && (len < 0 || i < len); i++) {
        if (strncmp(sentence + i, tag, tagLen) == 0) {
            return true;
        }
    }
    return false;
}

void parseNmea(char* sentence) {
    if (hasTag(sentence, "$GNRMC")) {
        parseRMC(sentence);
    }
    if (hasTag(sentence, "$GPRMC")) {
        parseRMC(sentence);
    }
    if (hasTag(sentence, "$GNGGA")) {
        parseGGA(sentence);
    }
    if (hasTag(sentence, "$GPGGA")) {
        parseGGA(sentence);
    }
    if (hasTag(sentence, "$GPGSA")) {
        parseGSA(sentence);
    }
    if (hasTag(sentence, "$GNGSA")) {
        parseGSA(sentence);
    }
    // The receiver's replies to our configuration: CASIC ones go to the
    // console for the operator.  MediaTek "$PMTK" acknowledgements are
    // recognised by nothing here and dropped: they only confirm commands
    // we never repeat.
    if (hasTag(sentence, "$PCAS")) {
        puts(sentence);
    }
}
