// A hostile line: megabytes of random bytes and mutated NMEA pushed through
// the receive ring, the framer and the parser.  Built with AddressSanitizer
// and UndefinedBehaviorSanitizer, so any read or write outside the ring, a
// heap block or a token fails the run; the heap blocks it uses must all
// come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes.h"
#include "gnss/nmea.h"
#include "gnss/uart.h"
#include "nmea_text.h"
#include "sim/rng.h"

namespace {

class HostileLine {
public:
    explicit HostileLine(uint64_t seed) : rng_(seed) {}

    // The next piece of the stream: a sentence, mutated or not, or junk.
    std::string next() {
        const uint64_t kind = rng_.below(100);
        if (kind < 8) {
            return junk(rng_.below(rng_.chance(0.1) ? 3000 : 60));
        }
        if (kind < 11) {
            return specialLength();
        }
        std::string s = nmea_text::sentence(body()) + lineEnd();
        if (rng_.chance(0.35)) {
            mutate(s);
        }
        return s;
    }

private:
    char anyByte() { return static_cast<char>(rng_.below(256)); }

    std::string junk(uint64_t n) {
        std::string j;
        for (uint64_t i = 0; i < n; i++) {
            // Weighted towards the bytes the framer acts on.
            j += rng_.chance(0.2) ? "\0\r\n$*,"[rng_.below(6)] : anyByte();
        }
        return j;
    }

    std::string field() {
        static const char alphabet[] = "0123456789012345678901234567890123456789....,ANSEWVMaebxyz-";
        uint64_t len = rng_.below(12);
        if (rng_.chance(0.01)) {
            len = rng_.below(1100);
        }
        std::string f;
        for (uint64_t i = 0; i < len; i++) {
            f += alphabet[rng_.below(sizeof alphabet - 1)];
        }
        return f;
    }

    std::string body() {
        static const char* const tags[] = {"GPRMC", "GNRMC", "GPGGA", "GNGGA", "GPGSA",
                                           "GNGSA", "GPGSV", "PCAS03", "PMTK001", "GPTXT"};
        std::string b = tags[rng_.below(sizeof tags / sizeof tags[0])];
        const uint64_t fields = rng_.below(22);
        for (uint64_t i = 0; i < fields; i++) {
            b += ',';
            b += field();
        }
        return b;
    }

    std::string lineEnd() {
        switch (rng_.below(10)) {
        case 0:
            return "\r";
        case 1:
            return "\n";
        case 2:
            return "";
        default:
            return "\r\n";
        }
    }

    std::string specialLength() {
        static const size_t lengths[] = {255, 256, 1023, 1024, 1025, 1500};
        return nmea_text::sentenceOfLength(lengths[rng_.below(6)], "x,"[rng_.below(2)]) + "\r\n";
    }

    void mutate(std::string& s) {
        const uint64_t edits = 1 + rng_.below(4);
        for (uint64_t e = 0; e < edits && !s.empty(); e++) {
            const size_t at = rng_.below(s.size());
            switch (rng_.below(8)) {
            case 0:
                s[at] = anyByte();
                break;
            case 1:
                s.insert(at, 1, "\0\r\n$*"[rng_.below(5)]);
                break;
            case 2:
                s.erase(at, 1);
                break;
            case 3:
                s.resize(at);  // cut short
                break;
            case 4: {  // the checksum repeated, or stray bytes after it
                const size_t star = s.rfind('*');
                if (star != std::string::npos) {
                    s.insert(std::min(s.size(), star + 3), rng_.chance(0.5) ? s.substr(star, 3) : junk(3));
                }
                break;
            }
            case 5: {  // checksum characters in lower case or not hex at all
                const size_t star = s.rfind('*');
                for (size_t i = star + 1; star != std::string::npos && i < s.size() && i <= star + 2; i++) {
                    s[i] = rng_.chance(0.5) ? static_cast<char>(std::tolower(s[i])) : "gG*$ "[rng_.below(5)];
                }
                break;
            }
            case 6:
                s.insert(at, "$");  // a second "$" mid-sentence
                break;
            default:
                s.insert(at, std::string(rng_.below(400), "x,9"[rng_.below(3)]));
                break;
            }
        }
    }

    sim::Rng rng_;
};

TEST(HostileLine, NoFaultNoLeakNoStall) {
    fake::wireUsart2();
    initUartRxBuffer(&huart2);
    const size_t heapAtStart = fake::heapFree();
    sim::Rng pace(7);
    HostileLine line(2024);

    testing::internal::CaptureStdout();  // "$PCAS" echoes
    const size_t total = 6u << 20;
    size_t fed = 0;
    size_t polls = 0;
    std::string pending;
    while (fed < total) {
        if (pending.size() < 4096) {
            pending += line.next();
        }
        // Mostly a few bytes per poll; now and then far
        // more than the ring holds, as when the task is kept from running.
        size_t n = pace.below(16);
        if (pace.chance(0.0005)) {
            n = pace.below(3000);
        }
        n = std::min(n, pending.size());
        fake::dmaReceive(pending.data(), n);
        pending.erase(0, n);
        fed += n;

        if (pace.chance(0.01)) {
            fake::failAllocations(1);
        }
        const size_t before = fake::heapAllocations();
        checkUartRxData();
        polls++;
        ASSERT_LE(fake::heapAllocations() - before, 1u) << "more than one sentence in one poll";
        ASSERT_EQ(fake::heapBlocksInUse(), 0u);
        ASSERT_LT(rd_ptr, RX_DMA_CIRC_BUF_SIZE);
        ASSERT_LE(nmeaStatus, NMEA_BAD);
        ASSERT_LE(chkSumCnt, 3);
        fake::clearTrace();
    }
    // Drain what is left.
    for (int i = 0; i < 4096; i++) {
        checkUartRxData();
    }
    testing::internal::GetCapturedStdout();
    fake::failAllocations(0);

    EXPECT_EQ(fake::heapFree(), heapAtStart);
    // The run must really have exercised the parser.
    EXPECT_GT(fake::heapAllocations(), 10000u) << polls << " polls";
    EXPECT_TRUE(gns.quality == 0 || gns.quality == 'N' || gns.quality == 'F' || gns.quality == 'D' ||
                gns.quality == 'P');
}

}  // namespace
