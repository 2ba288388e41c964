// The receive ring and the sentence framer, with the ring filled as the
// receive DMA fills it and the parser replaced by a recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include "gnss/nmea.h"
#include "gnss/uart.h"
#include "nmea_text.h"

using nmea_text::hex2;
using nmea_text::sentence;
using nmea_text::sentenceOfLength;
using nmea_text::xorOf;

namespace {
std::vector<std::string> delivered;
}

// The framer's consumer: records what it is handed.
void parseNmea(char* text) { delivered.emplace_back(text); }

namespace {

class Framer : public testing::Test {
protected:
    void SetUp() override {
        fake::wireUsart2();
        for (auto& cell : rx_dma_circ_buf) {
            cell = 0;
        }
        rd_ptr = 0;
        huart_cobs = nullptr;
        nmeaStatus = 0;
        nmeaCnt = 0;
        nmeaStartPtr = 0;
        chkSum = 0;
        chkSumCnt = 0;
        std::memset(ch, 0, sizeof ch);
        initUartRxBuffer(&huart2);
        delivered.clear();
        fake::clearTrace();
        heapAtStart = fake::heapFree();
    }
    void TearDown() override {
        EXPECT_EQ(fake::heapFree(), heapAtStart);
        EXPECT_EQ(fake::heapBlocksInUse(), 0u);
    }

    // One poll; returns what it delivered.
    std::vector<std::string> poll() {
        delivered.clear();
        checkUartRxData();
        return delivered;
    }
    // Polls until the ring is empty (bounded), collecting everything.
    std::vector<std::string> drain() {
        std::vector<std::string> all;
        for (int i = 0; i < 1000 && ringWriteIndex() != rd_ptr; i++) {
            for (auto& s : poll()) {
                all.push_back(s);
            }
        }
        EXPECT_EQ(ringWriteIndex(), rd_ptr);
        return all;
    }
    static uint32_t ringWriteIndex() { return (1024u - fake::rxStream.NDTR) & 1023u; }

    size_t heapAtStart = 0;
};

using Texts = std::vector<std::string>;

TEST_F(Framer, StartsCircularReceptionIntoTheRing) {
    EXPECT_EQ(huart_cobs, &huart2);
    EXPECT_EQ(huart2.pRxBuffPtr, const_cast<uint8_t*>(rx_dma_circ_buf));
    EXPECT_EQ(huart2.RxXferSize, 1024u);
    EXPECT_EQ(rd_ptr, 0u);
}

TEST_F(Framer, EmptyRingReturnsWithoutTouchingTheState) {
    fake::dmaReceive("$GPGGA,1");
    poll();
    const uint32_t rd = rd_ptr;
    const uint8_t status = nmeaStatus;
    const uint16_t count = nmeaCnt;
    const uint8_t sum = chkSum;
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(rd_ptr, rd);
    EXPECT_EQ(nmeaStatus, status);
    EXPECT_EQ(nmeaCnt, count);
    EXPECT_EQ(chkSum, sum);
}

TEST_F(Framer, DeliversTheSentenceWithoutItsLineEnd) {
    const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    ASSERT_EQ(gga, sentence(gga.substr(1, gga.size() - 4)));
    fake::dmaReceive(gga + "\r\n");
    EXPECT_EQ(poll(), Texts{gga});
    // The end mark replaced the CR and ended that poll; the LF follows.
    EXPECT_EQ(nmeaCnt, gga.size());
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(nmeaStatus, NMEA_LINE_END);
    EXPECT_TRUE(fake::traceTexts().empty());
}

TEST_F(Framer, OneSentencePerPoll) {
    const std::string a = sentence("GPRMC,1,A"), b = sentence("GPGGA,2"), c = sentence("GPGSA,A,3");
    fake::dmaReceive(a + "\r\n" + b + "\r\n" + c + "\r\n");
    EXPECT_EQ(poll(), Texts{a});
    EXPECT_EQ(poll(), Texts{b});
    EXPECT_EQ(poll(), Texts{c});
    EXPECT_TRUE(drain().empty());
}

TEST_F(Framer, SentenceArrivingInPiecesAndMarkBeforeTheLineEnd) {
    const std::string a = sentence("GNRMC,235959.00,V,,,,,,,,,,N");
    for (size_t i = 0; i < a.size(); i += 7) {
        fake::dmaReceive(a.substr(i, 7));
        const Texts got = poll();
        EXPECT_EQ(got, i + 7 >= a.size() ? Texts{a} : Texts{}) << i;
    }
    // The end mark went into a cell the receiver had not reached; its CR
    // overwrites it and is seen as a line end.
    const std::string b = sentence("GNGGA,,,,,,0,00");
    fake::dmaReceive("\r\n" + b + "\r\n");
    EXPECT_EQ(poll(), Texts{b});
    EXPECT_TRUE(drain().empty());
}

TEST_F(Framer, SentenceStraddlingTheRingsEnd) {
    fake::dmaReceive(std::string(1000, 'z'));
    EXPECT_TRUE(poll().empty());
    const std::string s = sentence("GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
    fake::dmaReceive("\r\n" + s + "\r\n");
    ASSERT_GT(rd_ptr + 2 + s.size(), 1024u);
    EXPECT_EQ(drain(), Texts{s});
    EXPECT_LT(rd_ptr, 1000u);  // wrapped
}

// A body starting "GPGGA,1," whose checksum is `sum` (below 0x80: the
// sum of ASCII text never sets bit 7).
std::string bodyWithSum(uint8_t sum) {
    std::string body = "GPGGA,1,";
    for (;;) {
        const char c = static_cast<char>(xorOf(body) ^ sum);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            return body + c;
        }
        body += body.size() % 2 ? 'x' : 'Q';
    }
}

TEST_F(Framer, ChecksumCharacters) {
    // Lower case is accepted; a non-hex character counts as 0.
    const std::string letters = bodyWithSum(0x3B), zero = bodyWithSum(0x30);
    const std::string accepted[] = {"$" + letters + "*3B", "$" + letters + "*3b",
                                    "$" + zero + "*30", "$" + zero + "*3G"};
    for (const std::string& s : accepted) {
        fake::dmaReceive(s + "\r\n");
        EXPECT_EQ(drain(), Texts{s});
    }
    EXPECT_TRUE(fake::traceTexts().empty());
}

TEST_F(Framer, BadChecksumIsDroppedWithATraceLine) {
    std::string bad = sentence("GPGGA,1,2");
    bad.back() = bad.back() == '0' ? '1' : '0';
    const std::string good = sentence("GPGGA,3,4");
    fake::dmaReceive(bad + "\r\n" + good + "\r\n");
    EXPECT_EQ(drain(), Texts{good});
    EXPECT_EQ(fake::traceTexts(), Texts{"check sum ng\n"});
}

TEST_F(Framer, DamagedFramingTable) {
    const std::string good = sentence("GPGGA,5,6");
    struct Case {
        std::string stream;
        Texts want;
        const char* what;
    };
    const Case cases[] = {
        {"$GPGGA,1*4\r\n" + good + "\r\n", {good}, "line end inside the checksum"},
        {"$GPGGA,1,2\n" + good + "\n", {good}, "line end inside the body, LF only"},
        {good + "\r" + sentence("GPGSA,A,1") + "\r", {good, sentence("GPGSA,A,1")}, "CR only"},
        {"$GPRMC,12" + good + "\r\n", {good}, "a second $ restarts the sentence"},
        {"garbage*00\r\n" + good, {good}, "bytes before the first $"},
        {std::string("\0\0", 2) + good + "\r\n", {good}, "NUL bytes between sentences"},
        // The end mark after a bad checksum lands on the "$" that follows
        // without a line end, so that sentence is lost.
        {"$GPGGA,*00" + good + "\r\n", {}, "bad checksum glued to a sentence"},
    };
    for (const Case& c : cases) {
        SetUp();
        fake::dmaReceive(c.stream);
        EXPECT_EQ(drain(), c.want) << c.what;
    }
}

TEST_F(Framer, NulByteEndsThePoll) {
    fake::dmaReceive(std::string("ab\0cd", 5));
    poll();
    EXPECT_EQ(rd_ptr, 3u);
    poll();
    EXPECT_EQ(rd_ptr, 5u);
}

TEST_F(Framer, BytesAfterTheChecksumDoNotDeliverTheSentenceAgain) {
    const std::string s = sentence("GPRMC,1,A");
    // Already in the ring: the end mark replaces the first stray byte.
    fake::dmaReceive(s + "XYZ\r\n");
    EXPECT_EQ(drain(), Texts{s});
    // Arriving after the poll that delivered the sentence.
    fake::dmaReceive(s);
    EXPECT_EQ(poll(), Texts{s});
    fake::dmaReceive("XYZ");
    EXPECT_TRUE(drain().empty());
    fake::dmaReceive("\r\n");
    EXPECT_TRUE(drain().empty());
}

TEST_F(Framer, StarOutsideASentenceOpensNoChecksum) {
    const std::string s = sentence("GPRMC,1,A");
    const std::string tail = "*" + hex2(xorOf("GPRMC,1,A"));
    // A repeated checksum must not hand the sentence over twice.
    fake::dmaReceive(s + tail + "\r\n");
    EXPECT_EQ(drain(), Texts{s});
    fake::dmaReceive(s);
    drain();
    fake::dmaReceive(tail + "\r\n");
    EXPECT_TRUE(drain().empty());
    // After a line end the running sum is 0: "*00" there checks nothing,
    // and the cells from the old "$" are no sentence.
    fake::dmaReceive(s + "\r\nabc*00\r\n*00\r\n");
    EXPECT_EQ(drain(), Texts{s});
    EXPECT_TRUE(fake::traceTexts().empty());
}

TEST_F(Framer, SentenceLengthsAroundTheRingSize) {
    struct Case {
        size_t length;
        bool deliveredIntact;
        bool deliveredEmpty;
    };
    // Up to 1023 characters fit; at 1024 the end mark lands on the
    // sentence's own "$" cell, so the text handed over is empty; longer
    // ones are dropped.
    const Case cases[] = {{82, true, false},   {255, true, false},  {256, true, false},
                          {1023, true, false}, {1024, false, true}, {1025, false, false},
                          {1500, false, false}};
    for (const Case& c : cases) {
        SetUp();
        const std::string s = sentenceOfLength(c.length);
        ASSERT_EQ(s.size(), c.length);
        const std::string next = sentence("GPGGA,7");
        // Polled as the sentence arrives: by its last character at the
        // latest, before the line end could overwrite its "$".
        Texts got;
        for (size_t i = 0; i < s.size(); i += 500) {
            fake::dmaReceive(s.substr(i, 500));
            for (auto& t : drain()) {
                got.push_back(t);
            }
        }
        fake::dmaReceive("\r\n" + next + "\r\n");
        for (auto& t : drain()) {
            got.push_back(t);
        }
        Texts want;
        if (c.deliveredIntact) want.push_back(s);
        if (c.deliveredEmpty) want.push_back("");
        want.push_back(next);
        EXPECT_EQ(got, want) << c.length;
    }
}

TEST_F(Framer, OverLongSentenceEndsThePoll) {
    const std::string s = sentenceOfLength(1025);
    fake::dmaReceive(s.substr(0, 600));
    poll();
    fake::dmaReceive(s.substr(600) + "\r\n" + sentence("GPGGA,8") + "\r\n");
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(nmeaStatus, NMEA_IDLE);
    EXPECT_NE(ringWriteIndex(), rd_ptr);  // the rest waits for the next poll
    EXPECT_EQ(drain(), Texts{sentence("GPGGA,8")});
}

TEST_F(Framer, EndlessSentenceStaysOverLong) {
    // A body long enough for a 16-bit count to come round to 100: the
    // count must stick at its top, not wrap into a deliverable length.
    const size_t bodyLength = 65536 - 4 + 100;
    const std::string chunk(1000, 'A');  // an even number of 'A's XORs to 0
    fake::dmaReceive("$");
    for (size_t n = 0; n < bodyLength; n += chunk.size()) {
        fake::dmaReceive(chunk.substr(0, std::min(chunk.size(), bodyLength - n)));
        poll();
    }
    fake::dmaReceive("*00\r\n" + sentence("GPGGA,9") + "\r\n");
    EXPECT_EQ(drain(), Texts{sentence("GPGGA,9")});
}

TEST_F(Framer, ExhaustedHeapLosesTheSentence) {
    const std::string a = sentence("GPGGA,1"), b = sentence("GPGGA,2");
    fake::failAllocations(1);
    fake::dmaReceive(a + "\r\n" + b + "\r\n");
    EXPECT_EQ(drain(), Texts{b});
    fake::failAllocations(0);
}

}  // namespace
