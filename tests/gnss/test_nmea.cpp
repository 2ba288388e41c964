// Sentence parsing into the fix record: field tables of RMC, GGA and GSA,
// substitutes for empty fields, the reply echo, and texts too long for the
// helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"
#include "gnss/nmea.h"

namespace {

std::string describe(const gns_type& g) {
    std::ostringstream s;
    auto angle = [&](const char* name, const gns_angle& a) {
        s << ' ' << name << '=' << int(a.deg) << '/' << int(a.min) << '/' << a.frac << '/'
          << int(a.dir);
    };
    s << "valid=" << int(g.valid) << " time=" << int(g.hour) << ':' << int(g.min) << ':'
      << int(g.sec) << '.' << g.subSec << " date=" << int(g.day) << '/' << int(g.month) << '/'
      << int(g.year) << " status=" << int(g.status);
    angle("lat", g.lat);
    angle("lon", g.lon);
    s << " quality=" << int(g.quality) << " numSat=" << int(g.numSat)
      << " gsaMode=" << int(g.gsaMode) << " gsaFixType=" << int(g.gsaFixType);
    return s.str();
}

// A record with a distinct value in every field, so that a field a sentence
// must leave alone shows when it is touched.
gns_type sentinel() {
    gns_type g{};
    g.valid = 7;
    g.hour = 1;
    g.min = 2;
    g.sec = 3;
    g.month = 4;
    g.day = 5;
    g.year = 6;
    g.subSec = 44;
    g.status = 9;
    g.lat = {11, 12, 13, 1};
    g.lon = {21, 22, 23, 3};
    g.quality = 'q';
    g.numSat = 99;
    g.gsaMode = 'm';
    g.gsaFixType = 'f';
    return g;
}

void parse(const std::string& sentence) {
    std::vector<char> buf(sentence.begin(), sentence.end());
    buf.push_back('\0');
    parseNmea(buf.data());
}

struct Case {
    const char* sentence;
    std::function<void(gns_type&)> expect;  // changes to the sentinel record
};

void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        gns = sentinel();
        gns_type want = sentinel();
        c.expect(want);
        parse(c.sentence);
        EXPECT_EQ(describe(gns), describe(want)) << c.sentence;
    }
}

void setTime(gns_type& g, int h, int m, int s, int sub) {
    g.hour = h;
    g.min = m;
    g.sec = s;
    g.subSec = sub;
}
void setDate(gns_type& g, int d, int mo, int y) {
    g.day = d;
    g.month = mo;
    g.year = y;
}

TEST(ParseRmc, FieldTable) {
    runTable({
        {"$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44",
         [](gns_type& g) {
             setTime(g, 12, 35, 19, 0);
             g.status = 1;
             g.valid = 1;
             g.lat = {48, 7, 3800, 0};
             g.lon = {11, 31, 0, 2};
             setDate(g, 23, 3, 94);
         }},
        // No fix yet: empty time and date write the substitutes, the
        // position stays.
        {"$GNRMC,,V,,,,,,,,,,N*4D",
         [](gns_type& g) {
             setTime(g, 23, 59, 59, 0);
             g.status = 0;
             g.valid = 0;
             setDate(g, 31, 12, 0);
         }},
        // Sub-seconds: two digits after the point; a third adds nothing.
        {"$GPRMC,123456.789,A,,,,,,,010203,,*00",
         [](gns_type& g) {
             setTime(g, 12, 34, 56, 78);
             g.status = 1;
             g.valid = 1;
             setDate(g, 1, 2, 3);
         }},
        // Time fields of 6 to 8 characters: sub-second digits outside the
        // field count as 0.
        {"$GPRMC,123456,V*00", [](gns_type& g) { setTime(g, 12, 34, 56, 0), g.status = 0, g.valid = 0; }},
        {"$GPRMC,123456.,V*00", [](gns_type& g) { setTime(g, 12, 34, 56, 0), g.status = 0, g.valid = 0; }},
        {"$GPRMC,123456.7,V*00", [](gns_type& g) { setTime(g, 12, 34, 56, 70), g.status = 0, g.valid = 0; }},
        // A time field of 5 characters is too short.
        {"$GPRMC,12345,V*00", [](gns_type& g) { setTime(g, 23, 59, 59, 0), g.status = 0, g.valid = 0; }},
        // Six and more fractional digits of the latitude: only five count.
        {"$GPRMC,,,4807.123456,S,,w*00",
         [](gns_type& g) {
             setTime(g, 23, 59, 59, 0);
             g.lat = {48, 7, 12345, 1};
             g.lon.dir = 3;
             g.valid = 0;  // status 9 is not 1
         }},
        // Lower-case letters count; a latitude without its point at
        // character 4, or shorter than 7, is left.
        {"$GPRMC,000000.00,a,480.7038,n,0113.1000,e,,,311299,,*00",
         [](gns_type& g) {
             setTime(g, 0, 0, 0, 0);
             g.status = 1;
             g.valid = 1;
             g.lat.dir = 0;
             g.lon.dir = 2;
             setDate(g, 31, 12, 99);
         }},
        {"$GPRMC,,v,4807.0,N,01131.,E,,,*00",
         [](gns_type& g) {
             setTime(g, 23, 59, 59, 0);
             g.status = 0;
             g.valid = 0;
             g.lat.dir = 0;
             g.lon.dir = 2;
             setDate(g, 31, 12, 0);
         }},
        // Status other than A/V leaves it; a date of 5 or 7 characters
        // writes the substitutes.
        {"$GPRMC,010203.04,X,,,,,,,12345,*00",
         [](gns_type& g) { setTime(g, 1, 2, 3, 4), setDate(g, 31, 12, 0), g.valid = 0; }},
        {"$GPRMC,010203.04,X,,,,,,,1234567,*00",
         [](gns_type& g) { setTime(g, 1, 2, 3, 4), setDate(g, 31, 12, 0), g.valid = 0; }},
        // The longitude's degrees are three digits kept in 8 bits; hex
        // letters convert as c2i does.
        {"$GPRMC,1A0000.00,A,,,17959.99999,W*00",
         [](gns_type& g) {
             setTime(g, 20, 0, 0, 0);
             g.status = 1;
             g.valid = 1;
             g.lon = {179, 59, 99999, 3};
         }},
        {"$GPRMC,,A,,,99959.1,E*00",
         [](gns_type& g) {
             setTime(g, 23, 59, 59, 0);
             g.status = 1;
             g.valid = 1;
             g.lon = {static_cast<uint8_t>(999 % 256), 59, 10000, 2};
         }},
        // Only the tag: no field is touched, valid follows the status.
        {"$GPRMC*00", [](gns_type& g) { g.valid = 0; }},
    });
}

// Each hemisphere letter, in either case, from a record whose directions
// none of them gives; any other letter leaves the direction.
TEST(ParseRmc, HemisphereLettersOfEitherCase) {
    const struct {
        const char* lat;
        const char* lon;
        uint8_t latDir, lonDir;
    } cases[] = {
        {"N", "E", GNS_DIR_NORTH, GNS_DIR_EAST}, {"n", "e", GNS_DIR_NORTH, GNS_DIR_EAST},
        {"S", "W", GNS_DIR_SOUTH, GNS_DIR_WEST}, {"s", "w", GNS_DIR_SOUTH, GNS_DIR_WEST},
        {"X", "x", 9, 9},                        {"", "", 9, 9},
    };
    for (const auto& c : cases) {
        gns = gns_type{};
        gns.lat.dir = 9;
        gns.lon.dir = 9;
        const std::string rmc = std::string("$GPRMC,,A,4807.038,") + c.lat + ",01131.000," + c.lon + ",,,,,*00";
        parse(rmc);
        EXPECT_EQ(gns.lat.dir, c.latDir) << rmc;
        EXPECT_EQ(gns.lon.dir, c.lonDir) << rmc;
    }
}

TEST(ParseRmc, WritesTwoTraceLines) {
    gns = gns_type{};
    fake::clearTrace();
    parse("$GNRMC,123456.789,A,4807.038,N,01131.000,E,,,230394,,*00");
    EXPECT_EQ(fake::traceTexts(),
              (std::vector<std::string>{"Time 12:34:56.078\n", "Date 94, 03, 23\n"}));
}

TEST(ParseGga, FieldTable) {
    runTable({
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         [](gns_type& g) { g.quality = 'F', g.numSat = 8; }},
        {"$GNGGA,,,,,,0,7,,,,,,,*00", [](gns_type& g) { g.quality = 'N', g.numSat = 7; }},
        {"$GPGGA,,,,,,2,12,,,,,,,*00", [](gns_type& g) { g.quality = 'D', g.numSat = 12; }},
        {"$GPGGA,,,,,,6,,,,,,,,*00", [](gns_type& g) { g.quality = 'P'; }},
        // A non-hex quality counts as 0; one of two characters is left, as
        // is a satellite count of three digits.
        {"$GPGGA,,,,,,G,123,,,,,,,*00", [](gns_type& g) { g.quality = 'N'; }},
        {"$GPGGA,,,,,,12,05,,,,,,,*00", [](gns_type& g) { g.numSat = 5; }},
        {"$GPGGA,,,,,,,,,,,,,,*00", [](gns_type&) {}},
        // The satellites as the last field carry the checksum with them.
        {"$GPGGA,,,,,,1,9*00", [](gns_type& g) { g.quality = 'F'; }},
    });
}

TEST(ParseGsa, FieldTable) {
    runTable({
        {"$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",
         [](gns_type& g) { g.gsaMode = 'A', g.gsaFixType = '3'; }},
        {"$GNGSA,,1,,,,,,,,,,,,,,,*00", [](gns_type& g) { g.gsaMode = 0, g.gsaFixType = '1'; }},
        {"$GNGSA,M,,*00", [](gns_type& g) { g.gsaMode = 'M', g.gsaFixType = 0; }},
        {"$GPGSA*00", [](gns_type&) {}},
    });
}

TEST(ParseNmea, OtherTagsAreIgnored) {
    runTable({
        {"$GPGSV,3,1,11,03,03,111,00*74", [](gns_type&) {}},
        {"$GPTXT,01,01,02,ANTSTATUS=OK*3B", [](gns_type&) {}},
        {"$GPRMB,A,0.66,L,003,004*0B", [](gns_type&) {}},
        {"", [](gns_type&) {}},
        {"$", [](gns_type&) {}},
        {"$GPRM", [](gns_type&) {}},
    });
}

TEST(ParseNmea, CasicRepliesGoToTheConsoleMediatekRepliesDoNot) {
    struct Case {
        const char* sentence;
        const char* console;
    };
    const Case cases[] = {
        {"$PCAS03,1,0,1,0,1,0,0,0*03", "$PCAS03,1,0,1,0,1,0,0,0*03\n"},
        {"$PCAS", "$PCAS\n"},
        {"$PMTK001,314,3*36", ""},
        {"$GPGGA,,,,,,1,08,,,,,,,*00", ""},
    };
    for (const Case& c : cases) {
        gns = sentinel();
        fake::clearTrace();
        testing::internal::CaptureStdout();
        parse(c.sentence);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.sentence;
        if (*c.console != '\0') {
            EXPECT_EQ(describe(gns), describe(sentinel()));
            EXPECT_TRUE(fake::traceTexts().empty());
        }
    }
}

TEST(ParseNmea, TooLongForTheHelpersTakesNoField) {
    // 256 characters and more: the helpers refuse the text, so no field is
    // taken, but RMC still writes its trace lines with the current values.
    const std::string rmc =
        "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394," + std::string(200, '0') + "*00";
    ASSERT_GE(rmc.size(), 256u);
    gns = sentinel();
    fake::clearTrace();
    parse(rmc);
    gns_type want = sentinel();
    want.valid = 0;  // status 9 is not 1
    EXPECT_EQ(describe(gns), describe(want));
    const std::string trace = fake::traceJoined();
    EXPECT_NE(trace.find("mstr too long"), std::string::npos);
    EXPECT_NE(trace.find("Time 01:02:03.044\nDate 06, 04, 05\n"), std::string::npos) << trace;

    gns = sentinel();
    parse("$GPGGA,,,,,,1,08," + std::string(300, ',') + "*00");
    EXPECT_EQ(describe(gns), describe(sentinel()));
}

}  // namespace
