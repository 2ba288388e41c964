// Sentence building: checksums, field formats, civil dates.
#include "sim/world/nmea_out.h"

#include <gtest/gtest.h>

#include "sim/world/civil_time.h"

namespace {

using namespace sim::world;

// Pins the exact text of the generated NMEA sentences and the calendar arithmetic used for dates.
// Bodies are first checked against literal checksums; the later sentence tests pass their expected
// bodies through nmeaSentence, so they compare the fields and lean on the first test for the
// framing. The parsing helpers take sentences apart again to compare field counts.
TEST(NmeaChecksum, KnownSentences) {
    // The firmware's configuration burst and a textbook sentence.
    const std::pair<const char*, const char*> cases[] = {
        {"PCAS03,1,0,1,0,1,0,0,0", "$PCAS03,1,0,1,0,1,0,0,0*03\r\n"},
        {"PCAS04,3", "$PCAS04,3*1A\r\n"},
        {"PMTK256,0", "$PMTK256,0*2F\r\n"},
        {"PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0",
         "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n"},
        {"PMTK353,1,1,1,1,1", "$PMTK353,1,1,1,1,1*2A\r\n"},
        {"GPGSV,1,1,00", "$GPGSV,1,1,00*79\r\n"},
    };
    // The checksum is the XOR of the characters between '$' and '*', both excluded. For PCAS04,3
    // that is 50^43^41^53^30^34^2C^33 = 1A in hex.
    for (const auto& [body, sentence] : cases) EXPECT_EQ(nmeaSentence(body), sentence);
    EXPECT_TRUE(nmeaChecksumValid(
        "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44"));
}

TEST(NmeaChecksum, Validation) {
    // Exactly two hex digits must follow the '*', in either case, and the leading '$' is required;
    // a trailing CR LF is optional.
    const std::pair<const char*, bool> cases[] = {
        {"$PCAS04,3*1A", true},  {"$PCAS04,3*1a\r\n", true}, {"$PCAS04,3*1B", false},
        {"$PCAS04,3*1", false},  {"$PCAS04,3", false},       {"PCAS04,3*1A", false},
        {"$PCAS04,3*1A7", false}, {"$PCAS04,3*G1", false},   {"", false},
    };
    for (const auto& [line, ok] : cases) EXPECT_EQ(nmeaChecksumValid(line), ok) << line;
    // The body is cut out without checking the checksum, which would be 55 here.
    EXPECT_EQ(nmeaBody("$GPGGA,1,2*00"), "GPGGA,1,2");
    // Empty fields are kept, including the one after a trailing comma, so field positions stay
    // fixed.
    const auto f = nmeaFields("GPGGA,,2,");
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], "GPGGA");
    EXPECT_EQ(f[1], "");
    EXPECT_EQ(f[3], "");
}

TEST(NmeaFields, TimeDateAndAngles) {
    const UtcDateTime t{2024, 2, 29, 7, 5, 9};
    EXPECT_EQ(nmeaTime(t, 2), "070509.00");
    EXPECT_EQ(nmeaTime(t, 3), "070509.000");
    EXPECT_EQ(nmeaTime(t, 0), "070509");
    EXPECT_EQ(nmeaDate(t), "290224");
    // Degrees are followed directly by minutes: 0.1173 degrees is 7.038 minutes, so 48.1173
    // becomes 4807.03800.
    EXPECT_EQ(nmeaLatitude(48.1173), "4807.03800,N");
    EXPECT_EQ(nmeaLongitude(11.5166666667), "01131.00000,E");
    EXPECT_EQ(nmeaLatitude(-33.8688), "3352.12800,S");
    // 0.000006 minutes rounds up to 0.00001, and the sign alone selects W.
    EXPECT_EQ(nmeaLongitude(-0.0000001), "00000.00001,W");
    // Rounding carries into minutes and degrees.
    EXPECT_EQ(nmeaLatitude(10.99999999999), "1100.00000,N");
}

TEST(NmeaSentences, FixAndNoFix) {
    FixReport f;
    f.timeKnown = true;
    f.utc = {2024, 2, 28, 14, 59, 31};
    f.fix = true;
    f.latitude = 48.1173;
    f.longitude = 11.5166666667;
    f.altitude = 520.0;
    f.geoid = 47.0;
    f.satsInUse = 8;
    f.hdop = 1.0;
    f.pdop = 1.7;
    f.vdop = 1.4;
    EXPECT_EQ(rmcSentence("GN", f),
              nmeaSentence("GNRMC,145931.00,A,4807.03800,N,01131.00000,E,0.00,0.00,280224,,,A"));
    EXPECT_EQ(ggaSentence("GP", f),
              nmeaSentence("GPGGA,145931.00,4807.03800,N,01131.00000,E,1,08,1.00,520.0,M,47.0,M,,"));
    const int ids[] = {3, 17};
    // The satellite list has twelve slots, so two ids leave ten empty fields before PDOP, HDOP and
    // VDOP. The last argument becomes the final field.
    EXPECT_EQ(gsaSentence("GN", f, ids, 1), nmeaSentence("GNGSA,A,3,03,17,,,,,,,,,,,1.70,1.00,1.40,1"));
    EXPECT_EQ(zdaSentence("GN", f), nmeaSentence("GNZDA,145931.00,28,02,2024,00,00"));

    // A default report has neither time nor fix: unknown fields stay empty, while the status
    // fields and GGA's count and HDOP are still filled.
    FixReport none;
    EXPECT_EQ(rmcSentence("GN", none), nmeaSentence("GNRMC,,V,,,,,,,,,,N"));
    EXPECT_EQ(ggaSentence("GN", none), nmeaSentence("GNGGA,,,,,,0,00,99.99,,,,,,"));
    EXPECT_EQ(gllSentence("GN", none), nmeaSentence("GNGLL,,,,,,V,N"));
    // Same field count with and without a fix.
    EXPECT_EQ(nmeaFields(nmeaBody(rmcSentence("GN", none))).size(),
              nmeaFields(nmeaBody(rmcSentence("GN", f))).size());
    EXPECT_EQ(nmeaFields(nmeaBody(ggaSentence("GN", none))).size(),
              nmeaFields(nmeaBody(ggaSentence("GN", f))).size());
    EXPECT_EQ(nmeaFields(nmeaBody(gllSentence("GN", none))).size(),
              nmeaFields(nmeaBody(gllSentence("GN", f))).size());
}

TEST(NmeaSentences, GsvSplitsIntoGroupsOfFour) {
    std::vector<SatelliteView> sats;
    // Satellite 9 gets signal strength 0, which is sent as an empty field.
    for (int i = 1; i <= 9; ++i) sats.push_back({i, 10 * i, 40 * i, i == 9 ? 0 : 30 + i});
    const auto msgs = gsvSentences("GP", sats);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], nmeaSentence("GPGSV,3,1,09,01,10,040,31,02,20,080,32,03,30,120,33,04,40,160,34"));
    EXPECT_EQ(msgs[2], nmeaSentence("GPGSV,3,3,09,09,90,360,"));
    // An empty list still yields one message, reporting zero satellites.
    EXPECT_EQ(gsvSentences("BD", {}), std::vector<std::string>{nmeaSentence("BDGSV,1,1,00")});
    EXPECT_EQ(pmtkAck(314, 3), nmeaSentence("PMTK001,314,3"));
}

TEST(CivilTime, DaysAndLeapYears) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    // 30 * 365 + 7 leap days + 31 + 29 = 11017, which counts 29 February 2000.
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    const UtcDateTime leap{2024, 2, 28, 14, 59, 0};
    // 14:59 plus 9 h 1 min lands exactly on midnight.
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds(leap) + 9 * 3600 + 60),
              (UtcDateTime{2024, 2, 29, 0, 0, 0}));
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds(leap) + 86400), (UtcDateTime{2024, 2, 29, 14, 59, 0}));
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds({2023, 2, 28, 12, 0, 0}) + 86400),
              (UtcDateTime{2023, 3, 1, 12, 0, 0}));
    // 2100 is divisible by 100 but not by 400, so it has no 29 February.
    EXPECT_EQ(fromUnixSeconds(toUnixSeconds({2100, 2, 28, 0, 0, 0}) + 86400),
              (UtcDateTime{2100, 3, 1, 0, 0, 0}));
    // Times before 1970 must round down to the earlier day, not towards zero.
    EXPECT_EQ(fromUnixSeconds(-1), (UtcDateTime{1969, 12, 31, 23, 59, 59}));
    EXPECT_TRUE(isValid({2024, 2, 29, 0, 0, 0}));
    EXPECT_FALSE(isValid({2023, 2, 29, 0, 0, 0}));
    EXPECT_FALSE(isValid({2000, 13, 1, 0, 0, 0}));
    EXPECT_EQ(formatIso(leap), "2024-02-28T14:59:00Z");
}

}  // namespace
