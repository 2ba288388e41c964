/*
 * Turns a fix report and satellite lists into NMEA text, and checks and splits incoming lines.
 * Each sentence builder assembles a body starting with the talker, then hands it to one framing
 * function that adds "$", checksum and CR LF. Time and fix are independent: a report may know the
 * time without a position, so those fields are blanked separately. Blank fields keep their commas,
 * because a parser finds values by position. The functions share no state.
 */
#include "sim/world/nmea_out.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::world {

namespace {

// Gives -1 for a non-hex character, which the checksum test uses to reject the line.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string fmt(const char* format, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Degrees to "dd[d]mm.mmmmm"; the rounding may carry into the minutes and
// degrees, so work in whole units of 1e-5 minute.
std::string angle(double degrees, int degreeDigits) {
    // 48.1173 degrees gives 288703800 units: 48 degrees with 703800 left, so 7 minutes and 03800,
    // printed "4807.03800". Rounding once, before the split, means the minutes can never print as
    // 60. The sign is dropped here; the caller supplies the hemisphere letter.
    const long long units = std::llround(std::fabs(degrees) * 60.0 * 100000.0);
    const long long deg = units / (60LL * 100000);
    const long long minUnits = units % (60LL * 100000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld%02lld.%05lld", degreeDigits, deg, minUnits / 100000,
                  minUnits % 100000);
    return buf;
}

}  // namespace

uint8_t nmeaChecksum(std::string_view body) {
    uint8_t sum = 0;
    for (char c : body) sum ^= static_cast<uint8_t>(c);
    return sum;
}

std::string nmeaSentence(std::string_view body) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", nmeaChecksum(body));
    std::string s;
    // The six extra characters are "$", "*", two hex digits, CR and LF.
    s.reserve(body.size() + 6);
    s += '$';
    s += body;
    s += tail;
    return s;
}

std::string_view nmeaBody(std::string_view line) {
    if (line.empty() || line[0] != '$') return {};
    const size_t star = line.find('*');
    if (star == std::string_view::npos) return {};
    // The result is a view into the caller's line, so it must not outlive that text.
    return line.substr(1, star - 1);
}

bool nmeaChecksumValid(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 4 || line[0] != '$') return false;
    const size_t star = line.find('*');
    // The first "*" must be followed by exactly two characters, so a second "*" or trailing text
    // fails the test.
    if (star == std::string_view::npos || star + 3 != line.size()) return false;
    const int hi = hexValue(line[star + 1]);
    const int lo = hexValue(line[star + 2]);
    if (hi < 0 || lo < 0) return false;
    return nmeaChecksum(line.substr(1, star - 1)) == static_cast<uint8_t>(hi * 16 + lo);
}

// Empty fields are kept so that indexes stay fixed: "A,,B" gives three fields, a trailing comma
// adds an empty last one, and an empty body gives one empty field. The views point into the body's
// storage.
std::vector<std::string_view> nmeaFields(std::string_view body) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t comma = body.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(body.substr(start));
            return out;
        }
        out.push_back(body.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string nmeaTime(const UtcDateTime& t, int decimals) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", t.hour, t.minute, t.second);
    std::string s = buf;
    if (decimals > 0) {
        s += '.';
        s.append(static_cast<size_t>(decimals), '0');  // edges fall on whole seconds
    }
    return s;
}

std::string nmeaDate(const UtcDateTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", t.day, t.month, t.year % 100);
    return buf;
}

std::string nmeaLatitude(double d) { return angle(d, 2) + (d < 0 ? ",S" : ",N"); }
std::string nmeaLongitude(double d) { return angle(d, 3) + (d < 0 ? ",W" : ",E"); }

std::string rmcSentence(std::string_view talker, const FixReport& f) {
    std::string b(talker);
    b += "RMC,";
    if (f.timeKnown) b += nmeaTime(f.utc, f.timeDecimals);
    b += f.fix ? ",A," : ",V,";
    if (f.fix) {
        b += nmeaLatitude(f.latitude) + "," + nmeaLongitude(f.longitude) + ",0.00,0.00,";
    } else {
        // Six commas, as many as the position, speed and course branch writes, so the date stays
        // in the same field with or without a fix.
        b += ",,,,,,";
    }
    if (f.timeKnown) b += nmeaDate(f.utc);
    b += f.fix ? ",,,A" : ",,,N";
    return nmeaSentence(b);
}

std::string ggaSentence(std::string_view talker, const FixReport& f) {
    std::string b(talker);
    b += "GGA,";
    if (f.timeKnown) b += nmeaTime(f.utc, f.timeDecimals);
    char sats[8];
    // The clamp keeps the count to two digits; without a fix it is reported as 00 whatever the
    // report holds.
    std::snprintf(sats, sizeof sats, "%02d", f.fix ? std::clamp(f.satsInUse, 0, 99) : 0);
    if (f.fix) {
        b += "," + nmeaLatitude(f.latitude) + "," + nmeaLongitude(f.longitude) + ",1," + sats + "," +
             fmt("%.2f", f.hdop) + "," + fmt("%.1f", f.altitude) + ",M," + fmt("%.1f", f.geoid) +
             ",M,,";
    } else {
        b += ",,,,,0," + std::string(sats) + ",99.99,,,,,,";
    }
    return nmeaSentence(b);
}

std::string gllSentence(std::string_view talker, const FixReport& f) {
    std::string b(talker);
    b += "GLL,";
    b += f.fix ? nmeaLatitude(f.latitude) + "," + nmeaLongitude(f.longitude) : std::string(",,,");
    b += ",";
    if (f.timeKnown) b += nmeaTime(f.utc, f.timeDecimals);
    b += f.fix ? ",A,A" : ",V,N";
    return nmeaSentence(b);
}

std::string vtgSentence(std::string_view talker, const FixReport& f) {
    std::string b(talker);
    b += f.fix ? "VTG,0.00,T,,M,0.00,N,0.00,K,A" : "VTG,,,,,,,,,N";
    return nmeaSentence(b);
}

std::string zdaSentence(std::string_view talker, const FixReport& f) {
    std::string b(talker);
    b += "ZDA,";
    // Depends on the time alone, so a receiver that has lost its fix but still knows the time
    // sends a full date here.
    if (f.timeKnown) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ",%02d,%02d,%04d,00,00", f.utc.day, f.utc.month, f.utc.year);
        b += nmeaTime(f.utc, f.timeDecimals) + buf;
    } else {
        b += ",,,,00,00";
    }
    return nmeaSentence(b);
}

std::string gsaSentence(std::string_view talker, const FixReport& f, std::span<const int> ids,
                        int systemId) {
    std::string b(talker);
    b += f.fix ? "GSA,A,3" : "GSA,A,1";
    // Twelve id fields are written whatever the number of ids: missing ones stay empty, ids past
    // the twelfth are left out, and without a fix all are empty. This keeps the three dilution
    // values at fixed positions.
    for (size_t i = 0; i < 12; ++i) {
        b += ',';
        if (f.fix && i < ids.size()) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02d", ids[i]);
            b += buf;
        }
    }
    b += "," + fmt("%.2f", f.fix ? f.pdop : 99.99) + "," + fmt("%.2f", f.fix ? f.hdop : 99.99) + "," +
         fmt("%.2f", f.fix ? f.vdop : 99.99);
    if (systemId > 0) b += "," + std::to_string(systemId);
    return nmeaSentence(b);
}

std::vector<std::string> gsvSentences(std::string_view talker, std::span<const SatelliteView> sats) {
    std::vector<std::string> out;
    // Rounds up to four satellites per message: 14 satellites give (14 + 3) / 4 = 4 messages, the
    // last holding two. The minimum of one means an empty sky still produces "GSV,1,1,00".
    const size_t total = std::max<size_t>(1, (sats.size() + 3) / 4);
    for (size_t msg = 0; msg < total; ++msg) {
        char head[80];
        std::snprintf(head, sizeof head, "GSV,%zu,%zu,%02zu", total, msg + 1, sats.size());
        std::string b(talker);
        b += head;
        for (size_t i = msg * 4; i < std::min(sats.size(), msg * 4 + 4); ++i) {
            const SatelliteView& s = sats[i];
            char buf[32];
            // The trailing comma opens the signal field before its value is known, so an untracked
            // satellite leaves it empty rather than missing.
            std::snprintf(buf, sizeof buf, ",%02d,%02d,%03d,", s.id, s.elevation, s.azimuth);
            b += buf;
            if (s.snr > 0) {
                std::snprintf(buf, sizeof buf, "%02d", s.snr);
                b += buf;
            }
        }
        out.push_back(nmeaSentence(b));
    }
    return out;
}

std::string pmtkAck(int command, int flag) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "PMTK001,%d,%d", command, flag);
    return nmeaSentence(buf);
}

}  // namespace sim::world
