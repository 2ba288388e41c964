// The link task on the simulated chip: the two configuration bursts byte
// for byte at their simulated times, the error interrupt enables switched
// off, and receiver sentences arriving over time reaching the fix record,
// also while the task is held by a burst.
//
// The task keeps its burst counters in statics, which an in-process chip
// does not restart: the test runs alone in a new process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmsis_os.h"
#include "gnss/nmea.h"
#include "gnss/task_uart.h"
#include "chip/bench_clock.h"
#include "fresh_process.h"
#include "link_board.h"
#include "nmea_text.h"
#include "sim_fixture.h"

namespace {

constexpr sim::TruePs kPsPerCycle = 10'000;  // 100 MHz
constexpr sim::TruePs kFrame = linkboard::kUsart2FrameCycles * kPsPerCycle;
constexpr sim::TruePs kTick = sim::kPsPerMs;
// The receiver's own line: 9600 baud, 10 bits per byte.
constexpr sim::TruePs kRxByte = sim::kPsPerSecond / 960;

const std::vector<std::string> kBurst = {
    "$PCAS03,1,0,1,0,1,0,0,0*03\r\n",
    "$PCAS04,3*1A\r\n",
    "$PMTK256,0*2F\r\n",
    "$PMTK313,0*2F\r\n",
    "$PMTK286,0*22\r\n",
    "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*28\r\n",
    "$PMTK353,1,1,1,1,1*2A\r\n",
    "$PMTK352,0*2A\r\n",
};

sim::Engine* gnssEngine = nullptr;
sim::TruePs kernelStart = -1;

osThreadDef(uartTask, TaskUart, osPriorityNormal, 0, 1024);
void linkMain() {
    linkboard::installVectors();
    HAL_Init();
    host::configureBenchClock();
    linkboard::uartConfig();
    osThreadCreate(osThread(uartTask), nullptr);
    kernelStart = gnssEngine->now();
    osKernelStart();
}

struct Sent {
    sim::TruePs time;
    uint8_t byte;
};

class LinkTask : public testsupport::SimFixture {
protected:
    LinkTask() {
        gnssEngine = &engine;
        board.onUartTx(2, [this](sim::TruePs t, uint8_t b) { sent.push_back({t, b}); });
        board.onTrace([this](sim::TruePs, uint8_t b) {
            if (b == 0) {
                traces.push_back(trace);
                trace.clear();
            } else {
                trace += static_cast<char>(b);
            }
        });
    }
    // The receiver sends text from `at` on, byte after byte on its line.
    sim::TruePs receiverSends(sim::TruePs at, const std::string& text) {
        for (size_t k = 0; k < text.size(); k++) {
            const uint8_t b = static_cast<uint8_t>(text[k]);
            engine.at(at + static_cast<sim::TruePs>(k + 1) * kRxByte, [this, b] { board.uartToChip(2, b); });
        }
        return at + static_cast<sim::TruePs>(text.size()) * kRxByte;  // stop bit of the last byte
    }

    std::vector<Sent> sent;
    std::vector<std::string> traces;
    std::string trace;
};

std::string rmcAt(int second) {
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,00%02d%02d.00,A,4807.038,N,01131.000,E,0.0,0.0,010124,,,A",
                  second / 60, second % 60);
    return nmea_text::sentence(body) + "\r\n";
}
std::string ggaWith(int satellites) {
    char body[96];
    std::snprintf(body, sizeof body, "GPGGA,000000.00,4807.038,N,01131.000,E,1,%02d,0.9,545.4,M,46.9,M,,",
                  satellites);
    return nmea_text::sentence(body) + "\r\n";
}

TEST_F(LinkTask, ConfiguresTheReceiverTwiceAndParsesWhatItSends) {
    if (!testsupport::inFreshProcess()) return;
    boot(&linkMain);
    ASSERT_GE(kernelStart, 0);
    const sim::TruePs t0 = kernelStart;

    // The first burst goes out at the check after the 10001st poll, which
    // runs one tick after the 10001st, and takes 180 frames.
    const sim::TruePs burst1 = t0 + 10001 * kTick;
    const sim::TruePs burst1End = burst1 + 180 * kFrame;
    // The poll of that round runs right after the burst; the next round
    // wakes at the following tick, and 10000 rounds later comes the second.
    const sim::TruePs afterBurst1 = t0 + ((burst1End - t0) / kTick + 1) * kTick;
    const sim::TruePs burst2 = afterBurst1 + 10000 * kTick;

    // The receiver talks every second: RMC (the second as its time), then
    // GGA (the second mod 13 as its satellites).  What the record shows is
    // sampled just before the next second.
    std::vector<std::pair<int, int>> seen;  // (sec, numSat) per second
    sim::TruePs rmc10End = 0;
    for (int s = 1; s <= 34; s++) {
        const sim::TruePs at = t0 + s * sim::kPsPerSecond + sim::kPsPerMs * 60;
        const sim::TruePs rmcEnd = receiverSends(at, rmcAt(s));
        receiverSends(rmcEnd, ggaWith(s % 13));
        if (s == 10) rmc10End = rmcEnd;
        engine.at(t0 + s * sim::kPsPerSecond + sim::kPsPerMs * 950,
                  [&seen] { seen.emplace_back(gns.sec, gns.numSat); });
    }
    // The second's RMC is complete in the ring during the first burst, but
    // the task is held by the transmission: it is parsed right after.
    ASSERT_LT(rmc10End, burst1End);
    int secDuringBurst = -1, secAfterBurst = -1;
    engine.at(burst1End - kTick / 2, [&] { secDuringBurst = gns.sec; });
    engine.at(burst1End + kTick / 2, [&] { secAfterBurst = gns.sec; });

    uint32_t cr1[2] = {}, cr3[2] = {};
    engine.at(t0 + sim::kPsPerSecond / 2, [&] {
        cr1[0] = USART2->CR1, cr1[1] = USART6->CR1, cr3[0] = USART2->CR3, cr3[1] = USART6->CR3;
    });

    runFor(70.0);  // past the wrap of the 16-bit poll counter

    // The error interrupt enables are off on both ports, all else kept.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(cr1[i] & USART_CR1_PEIE, 0u) << i;
        EXPECT_EQ(cr3[i] & USART_CR3_EIE, 0u) << i;
        EXPECT_EQ(cr1[i] & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE),
                  USART_CR1_UE | USART_CR1_TE | USART_CR1_RE) << i;
    }
    EXPECT_NE(cr3[0] & USART_CR3_DMAR, 0u);

    // Two bursts, byte for byte, each byte at the end of its frame; none
    // after them.
    std::string burstText;
    for (const std::string& s : kBurst) burstText += s;
    ASSERT_EQ(burstText.size(), 180u);
    std::string line;
    for (const Sent& s : sent) line += static_cast<char>(s.byte);
    EXPECT_EQ(line, burstText + burstText);
    ASSERT_EQ(sent.size(), 360u);
    for (size_t j = 0; j < 180; j++) {
        EXPECT_EQ(sent[j].time, burst1 + static_cast<sim::TruePs>(j + 1) * kFrame) << j;
        EXPECT_EQ(sent[180 + j].time, burst2 + static_cast<sim::TruePs>(j + 1) * kFrame) << j;
    }

    // Each sentence is echoed to the trace port before it is sent.
    std::vector<std::string> echoes;
    for (const std::string& t : traces) {
        if (t.rfind("$PCAS", 0) == 0 || t.rfind("$PMTK", 0) == 0) echoes.push_back(t);
    }
    std::vector<std::string> twice = kBurst;
    twice.insert(twice.end(), kBurst.begin(), kBurst.end());
    EXPECT_EQ(echoes, twice);

    // Every second's sentences reached the record, bursts or not.
    ASSERT_EQ(seen.size(), 34u);
    for (int s = 1; s <= 34; s++) {
        EXPECT_EQ(seen[s - 1].first, s % 60) << s;
        EXPECT_EQ(seen[s - 1].second, s % 13) << s;
    }
    EXPECT_EQ(secDuringBurst, 9);
    EXPECT_EQ(secAfterBurst, 10);
    EXPECT_EQ(gns.valid, 1);
    EXPECT_EQ(gns.quality, 'F');
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

}  // namespace
