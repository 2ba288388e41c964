// Building the NMEA 0183 sentences the simulated receiver sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/world/civil_time.h"

namespace sim::world {

// XOR of the characters between "$" and "*" (the body).
uint8_t nmeaChecksum(std::string_view body);
// "$" body "*" HH CR LF.
std::string nmeaSentence(std::string_view body);
// True when `line` is "$" body "*" HH, optionally followed by CR and/or LF,
// and HH (either case) is the checksum of the body.
bool nmeaChecksumValid(std::string_view line);
// The body of a well-formed line ("$" removed, "*HH..." cut); empty if the
// line has no "$" at its start or no "*".
std::string_view nmeaBody(std::string_view line);
// Comma-separated fields of a body (the first is the sentence name).
std::vector<std::string_view> nmeaFields(std::string_view body);

// One satellite as GSV reports it.
struct SatelliteView {
    int id = 0;
    int elevation = 0;  // degrees
    int azimuth = 0;    // degrees
    int snr = 0;        // dB-Hz, 0 = not tracked (empty field)
};

// What a second's position and time sentences carry.
struct FixReport {
    bool timeKnown = false;  // false: empty time and date fields
    UtcDateTime utc;
    int timeDecimals = 2;    // digits after the point of hhmmss
    bool fix = false;        // status A / quality 1 / fix type 3
    double latitude = 0.0;   // degrees, north positive
    double longitude = 0.0;  // degrees, east positive
    double altitude = 0.0;   // m above mean sea level
    double geoid = 0.0;      // m
    int satsInUse = 0;
    double hdop = 99.99, pdop = 99.99, vdop = 99.99;
};

std::string nmeaTime(const UtcDateTime& t, int decimals);  // hhmmss[.ss]
std::string nmeaDate(const UtcDateTime& t);                // ddmmyy
std::string nmeaLatitude(double degrees);                  // "ddmm.mmmmm,N"
std::string nmeaLongitude(double degrees);                 // "dddmm.mmmmm,E"

// Complete sentences with checksum and CR LF.  `talker` is "GP", "GN", ...
std::string rmcSentence(std::string_view talker, const FixReport& f);
std::string ggaSentence(std::string_view talker, const FixReport& f);
std::string gllSentence(std::string_view talker, const FixReport& f);
std::string vtgSentence(std::string_view talker, const FixReport& f);
std::string zdaSentence(std::string_view talker, const FixReport& f);
// Satellites used (up to 12 ids); systemId > 0 appends the NMEA 4.1 system id.
std::string gsaSentence(std::string_view talker, const FixReport& f, std::span<const int> ids,
                        int systemId);
// As many messages as four satellites per message need (one with 0 in view).
std::vector<std::string> gsvSentences(std::string_view talker, std::span<const SatelliteView> sats);
// MediaTek-family acknowledgement "$PMTK001,cmd,flag".
std::string pmtkAck(int command, int flag);

}  // namespace sim::world
