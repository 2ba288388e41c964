// Command senders and their checksums, and a sentence going from the ring
// through the framer into the fix record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "gnss/nmea.h"
#include "gnss/uart.h"
#include "nmea_text.h"

namespace {

// The same sentence with an independently computed checksum.
std::string withChecksum(const std::string& sent) {
    // Cuts the sentence at its "*" and rebuilds it. For "$PCAS04,3*1A\r\n" star is 9, so
    // "PCAS04,3" goes to nmea_text::sentence and the "\r\n" from index 12 is put back behind the
    // new digits. The argument needs a "*" with at least two characters after it, whatever they
    // are.
    const size_t star = sent.find('*');
    return nmea_text::sentence(sent.substr(1, star - 1)) + sent.substr(star + 3);
}

TEST(Senders, SendEachSentenceByteForByteAndEchoItToTheTrace) {
    struct Case {
        std::function<void()> send;
        std::string sent;
    };
    // Rows ending in *00 carry dummy digits that withChecksum replaces; the others spell out the
    // expected bytes in full. The PCAS04 number adds 1, 2 and 4 for its three arguments, so (2, 1,
    // 1) gives 2 + 4 = 6. The PMTK256 and PMTK353 senders differ: there a 7 or a 9 is sent as 1.
    const Case cases[] = {
        {sendPCAS03_SetNMEA, "$PCAS03,1,0,1,0,1,0,0,0*03\r\n"},
        {[] { sendPCAS04_SetSatellites(1, 1, 0); }, "$PCAS04,3*1A\r\n"},
        {[] { sendPCAS04_SetSatellites(1, 1, 1); }, "$PCAS04,7*1E\r\n"},
        // Only the value 1 counts as on.
        {[] { sendPCAS04_SetSatellites(2, 1, 1); }, withChecksum("$PCAS04,6*00\r\n")},
        {[] { sendPCAS04_SetSatellites(0, -1, 3); }, withChecksum("$PCAS04,0*00\r\n")},
        {[] { sendPMTK256_SetTimingProductMode(0); }, "$PMTK256,0*2F\r\n"},
        {[] { sendPMTK256_SetTimingProductMode(1); }, "$PMTK256,1*2E\r\n"},
        {[] { sendPMTK256_SetTimingProductMode(7); }, "$PMTK256,1*2E\r\n"},
        {[] { sendPMTK313_SetSBAS(0); }, "$PMTK313,0*2F\r\n"},
        {[] { sendPMTK313_SetSBAS(1); }, withChecksum("$PMTK313,1*00\r\n")},
        {[] { sendPMTK286_SetAIC(0); }, "$PMTK286,0*22\r\n"},
        {[] { sendPMTK286_SetAIC(1); }, "$PMTK286,1*23\r\n"},
        {sendPMTK314_SetNMEA, "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n"},
        {[] { sendPMTK353_SetGNSS(1, 1, 1, 1, 1); }, "$PMTK353,1,1,1,1,1*2A\r\n"},
        {[] { sendPMTK353_SetGNSS(1, 0, 9, 0, 0); }, withChecksum("$PMTK353,1,0,1,0,0*00\r\n")},
        {[] { sendPMTK352_SetStopQZSS(0); }, "$PMTK352,0*2A\r\n"},
        {[] { sendPMTK352_SetStopQZSS(1); }, "$PMTK352,1*2B\r\n"},
    };
    fake::wireUsart2();
    for (const Case& c : cases) {
        // Checks the table itself first, so that a mistyped literal is not taken for a wrong
        // sender.
        ASSERT_EQ(c.sent, withChecksum(c.sent));
        fake::usart2Tx.clear();
        fake::usart2TxTimeouts.clear();
        fake::clearTrace();
        c.send();
        EXPECT_EQ(fake::usart2Tx, c.sent);
        EXPECT_EQ(fake::usart2TxTimeouts, std::vector<uint32_t>{1000});
        EXPECT_EQ(fake::traceTexts(), std::vector<std::string>{c.sent});
    }
}

TEST(Checksum, FillsThePlaceholdersOfTheTemplates) {
    struct Case {
        std::string text;
        std::string want;
    };
    // 'A' is 0x41 and the sum over a single character is that character, hence *41. The "$" stays
    // out of the sum, so both GPGGA rows get the same digits.
    const Case cases[] = {
        {"$PCAS03,1,0,1,0,1,0,0,0*CA\r\n", "$PCAS03,1,0,1,0,1,0,0,0*03\r\n"},
        {"$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*2C\r\n",
         "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n"},
        {"$PMTK313,1*2E\r\n", withChecksum("$PMTK313,1*00\r\n")},
        // Without a line end, and with the sum covering "$"-less text.
        {"$GPGGA,1*zz", nmea_text::sentence("GPGGA,1")},
        {"GPGGA,1*zz", nmea_text::sentence("GPGGA,1").substr(1)},
        // Only the first "*" counts.
        {"$A*zz*yy", "$A*41*yy"},
        // Nowhere to put the characters: left as it is.
        {"", ""},
        {"$PMTK000", "$PMTK000"},
        {"$A*", "$A*"},
        {"$A*4", "$A*4"},
    };
    for (const Case& c : cases) {
        // The checksum is written in place, so the function needs a mutable, terminated copy.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        setNmeaChecksum(buf.data());
        EXPECT_EQ(std::string(buf.data(), c.text.size()), c.want) << '"' << c.text << '"';
        // For "$A*4" a second digit would land on the terminator at index 4.
        EXPECT_EQ(buf.back(), '\0');
    }
}

TEST(Link, SentenceFromTheRingReachesTheFixRecord) {
    fake::wireUsart2();
    for (auto& cell : rx_dma_circ_buf) {
        cell = 0;
    }
    // The ring, its read position and the framer state are globals that outlive a test, so they go
    // back to zero before reception is set up.
    rd_ptr = 0;
    nmeaStatus = 0;
    initUartRxBuffer(&huart2);
    gns = gns_type{};
    // Taken after the set-up, so the comparison at the end covers just what framing and parsing
    // borrow and must give back.
    const size_t heapAtStart = fake::heapFree();

    // RMC supplies time, date, position and validity, GGA the quality and satellite count, GSA the
    // last two fields, so losing any one sentence fails its own group of checks.
    const std::string stream =
        "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*44\r\n"
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
        "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n";
    fake::dmaReceive(stream);
    // More calls than sentences: the surplus must leave the record as it is.
    for (int i = 0; i < 5; i++) {
        checkUartRxData();
    }
    EXPECT_EQ(gns.hour, 12);
    EXPECT_EQ(gns.min, 35);
    EXPECT_EQ(gns.sec, 19);
    EXPECT_EQ(gns.day, 23);
    EXPECT_EQ(gns.month, 3);
    EXPECT_EQ(gns.year, 94);
    EXPECT_EQ(gns.valid, 1);
    EXPECT_EQ(gns.lat.deg, 48);
    EXPECT_EQ(gns.lon.dir, GNS_DIR_EAST);
    EXPECT_EQ(gns.quality, 'F');
    EXPECT_EQ(gns.numSat, 8);
    EXPECT_EQ(gns.gsaMode, 'A');
    EXPECT_EQ(gns.gsaFixType, '3');
    EXPECT_EQ(fake::heapFree(), heapAtStart);
}

}  // namespace
