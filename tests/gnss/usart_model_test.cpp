// The USART model of the host HAL: baud dividers from the bus clocks, the
// blocking transmitter's timing, refusal while busy, and reception through
// circular DMA or the data register.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmsis_os.h"
#include "chip/bench_clock.h"
#include "link_board.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

constexpr sim::TruePs kPsPerCycle = 10'000;  // 100 MHz
// Frame lengths are given in cycles of the 100 MHz clock. Converted to picoseconds they are whole
// numbers, which lets the transmit test compare times for equality.
constexpr sim::TruePs kFrame2 = linkboard::kUsart2FrameCycles * kPsPerCycle;
constexpr sim::TruePs kFrame6 = linkboard::kUsart6FrameCycles * kPsPerCycle;

// Thread functions are plain functions without access to the fixture, so they read simulated time
// through this pointer. Each fixture sets it to its own engine before its test boots any firmware.
sim::Engine* gnssEngine = nullptr;
sim::TruePs now() { return gnssEngine->now(); }

struct Sent {
    sim::TruePs time;
    uint8_t byte;
};

// Records what the chip sends on USART2 and USART6, with the arrival time of each byte. The array
// is indexed by the USART's number, hence seven slots of which two are used.
class UsartModel : public testsupport::SimFixture {
protected:
    UsartModel() {
        gnssEngine = &(this->engine);
        for (uint8_t uart : {2, 6}) {
            board.onUartTx(uart, [this, uart](sim::TruePs t, uint8_t b) { sent[uart].push_back({t, b}); });
        }
    }
    std::vector<Sent> sent[7];
};

// The order matters: uartConfig derives the baud dividers from the bus clocks in force when it
// runs, so the clock has to be switched first.
void boardUp() {
    linkboard::installVectors();
    HAL_Init();
    host::configureBenchClock();
    linkboard::uartConfig();
}

// ---- dividers

uint32_t brrAtHsi = 0, brr2 = 0, brr6 = 0;
// Configures the ports twice, once before and once after the clock change, to show that the
// divider is computed afresh from the current bus clock. The values are kept in globals for the
// test to check after the run.
void dividerMain() {
    linkboard::installVectors();
    HAL_Init();
    linkboard::uartConfig();  // still on the 16 MHz HSI, APB dividers 1
    brrAtHsi = USART2->BRR;
    host::configureBenchClock();
    linkboard::uartConfig();
    brr2 = USART2->BRR;
    brr6 = USART6->BRR;
    osKernelStart();
}

TEST_F(UsartModel, BaudDividerFollowsTheBusClock) {
    boot(&dividerMain);
    runFor(0.01);
    EXPECT_EQ(brrAtHsi, 1667u);       // 16 MHz / 9600 = 1666.7 sixteenths
    // The low four bits of BRR hold sixteenths: 0.52 x 16 = 8.3 is rounded to 8 here, and 0.25 x
    // 16 is exactly 4 for USART6.
    EXPECT_EQ(brr2, 325u * 16 + 8);   // 50 MHz / (16 x 9600) = 325.52
    EXPECT_EQ(brr6, 54u * 16 + 4);    // 100 MHz / (16 x 115200) = 54.25
    EXPECT_EQ(USART2->CR1 & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE),
              USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
}

// ---- transmission

sim::TruePs callStart[2], callEnd[2];
HAL_StatusTypeDef callStatus[2];
// Sends on USART2 and then on USART6 from one thread. The first call blocks until its text is out,
// so the second start time is the base for the USART6 frames.
void senderTask(const void*) {
    osDelay(5);
    callStart[0] = now();
    callStatus[0] = HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t*>("ABC"), 3, 1000);
    callEnd[0] = now();
    callStart[1] = now();
    callStatus[1] = HAL_UART_Transmit(&huart6, reinterpret_cast<const uint8_t*>("xyz!"), 4, 1000);
    callEnd[1] = now();
    for (;;) osDelay(1000);
}
osThreadDef(sender, senderTask, osPriorityNormal, 0, 256);
void transmitMain() {
    boardUp();
    osThreadCreate(osThread(sender), nullptr);
    osKernelStart();
}

TEST_F(UsartModel, BlockingTransmitDeliversEachByteAtItsStopBit) {
    boot(&transmitMain);
    runFor(0.1);
    // Stops the test here if bytes are missing, since the loops below index into the records.
    ASSERT_EQ(sent[2].size(), 3u);
    ASSERT_EQ(sent[6].size(), 4u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(sent[2][k].byte, "ABC"[k]);
        // Byte k is due k + 1 frames after the call, so "C" arrives after exactly three. Equality
        // rules out a gap between frames as well as a delay before the first.
        EXPECT_EQ(sent[2][k].time, callStart[0] + static_cast<sim::TruePs>(k + 1) * kFrame2) << k;
    }
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(sent[6][k].byte, "xyz!"[k]);
        EXPECT_EQ(sent[6][k].time, callStart[1] + static_cast<sim::TruePs>(k + 1) * kFrame6) << k;
    }
    // The caller is held until the last frame is out.
    EXPECT_EQ(callEnd[0], callStart[0] + 3 * kFrame2);
    EXPECT_EQ(callEnd[1], callStart[1] + 4 * kFrame6);
    EXPECT_EQ(callStatus[0], HAL_OK);
    EXPECT_EQ(callStatus[1], HAL_OK);
}

// ---- two writers on one port

HAL_StatusTypeDef longStatus, shortStatus;
// Set after the refused call has returned, so the test can tell a refusal from a thread that did
// not get to run.
bool shortTried = false;
// At 115200 baud and ten bits a frame, 40 characters take about 3.5 ms, long enough for the other
// thread's one-tick delay to end in the middle.
const std::string longText(40, 'L');
void longWriter(const void*) {
    longStatus = HAL_UART_Transmit(&huart6, reinterpret_cast<const uint8_t*>(longText.data()), 40, 1000);
    for (;;) osDelay(1000);
}
void shortWriter(const void*) {
    osDelay(1);  // wakes while the long transmission is under way
    // The HAL returns HAL_BUSY at once when a transmission is under way; the timeout of 1000 does
    // not make it wait for the port.
    shortStatus = HAL_UART_Transmit(&huart6, reinterpret_cast<const uint8_t*>("S"), 1, 1000);
    shortTried = true;
    for (;;) osDelay(1000);
}
osThreadDef(longW, longWriter, osPriorityNormal, 0, 256);
osThreadDef(shortW, shortWriter, osPriorityNormal, 0, 256);
// The short writer sleeps first, so the result does not depend on which of the two equal-priority
// threads starts first.
void busyMain() {
    boardUp();
    osThreadCreate(osThread(longW), nullptr);
    osThreadCreate(osThread(shortW), nullptr);
    osKernelStart();
}

TEST_F(UsartModel, SecondWriterIsRefusedWhileTheFirstTransmits) {
    boot(&busyMain);
    runFor(0.05);
    ASSERT_TRUE(shortTried);
    EXPECT_EQ(shortStatus, HAL_BUSY);
    EXPECT_EQ(longStatus, HAL_OK);
    std::string line;
    for (const Sent& s : sent[6]) line += static_cast<char>(s.byte);
    EXPECT_EQ(line, longText);
    // A minimum, not an equality: frames may have gaps between them but must not overlap.
    for (size_t k = 1; k < sent[6].size(); k++) {
        EXPECT_GE(sent[6][k].time - sent[6][k - 1].time, kFrame6) << k;
    }
}

// ---- reception

uint8_t ring16[16];
uint32_t ndtrSamples[3];
uint32_t cr1AfterStart, cr3AfterStart;
// Starts reception once and does not rearm it, so what arrives after the 16th byte depends on the
// DMA stream reloading itself. The control registers are sampled right after the call.
void receiverTask(const void*) {
    HAL_UART_Receive_DMA(&huart2, ring16, sizeof ring16);
    cr1AfterStart = USART2->CR1;
    cr3AfterStart = USART2->CR3;
    for (;;) osDelay(1000);
}
osThreadDef(receiver, receiverTask, osPriorityNormal, 0, 256);
void receiveMain() {
    boardUp();
    osThreadCreate(osThread(receiver), nullptr);
    osKernelStart();
}

TEST_F(UsartModel, CircularDmaReceptionCountsDownAndReloads) {
    boot(&receiveMain);
    const sim::TruePs byteTime = sim::kPsPerSecond / 960;  // 9600 baud, 10 bits
    const sim::TruePs first = sim::seconds(0.01);
    for (int k = 0; k < 20; k++) {
        // Sends 'a' to 't', four bytes more than the ring holds.
        engine.at(first + k * byteTime, [this, k] { board.uartToChip(2, static_cast<uint8_t>('a' + k)); });
    }
    // Samples after 10, 16 and 20 bytes.
    const int after[3] = {10, 16, 20};
    for (int i = 0; i < 3; i++) {
        // The n-th byte arrives at first + (n - 1) * byteTime; the sample is taken 1 ps later,
        // when it has been counted. NDTR counts down from 16, so 10 bytes leave 6 and 20 bytes
        // leave 16 - 4 = 12.
        engine.at(first + (after[i] - 1) * byteTime + 1, [i] { ndtrSamples[i] = DMA1_Stream7->NDTR; });
    }
    // USART6 receives without DMA: the first byte waits in DR, the second
    // finds it unread.
    engine.at(first, [this] { board.uartToChip(6, 'p'); });
    engine.at(first + byteTime, [this] { board.uartToChip(6, 'q'); });
    runFor(0.1);

    EXPECT_EQ(ndtrSamples[0], 6u);
    EXPECT_EQ(ndtrSamples[1], 16u);  // reloaded after the 16th byte
    EXPECT_EQ(ndtrSamples[2], 12u);
    // Bytes 17 to 20, "qrst", have overwritten "abcd"; the rest of the first round is still there.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ring16), 16), "qrstefghijklmnop");
    EXPECT_EQ(cr1AfterStart & USART_CR1_PEIE, USART_CR1_PEIE);
    EXPECT_EQ(cr3AfterStart & (USART_CR3_EIE | USART_CR3_DMAR), USART_CR3_EIE | USART_CR3_DMAR);

    // Reading SR and then DR gives the first byte and clears both flags.
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE | USART_SR_ORE);
    // The SR read in the check above is the first half of the clearing sequence, so these checks
    // must keep their order.
    EXPECT_EQ(USART6->DR, static_cast<uint32_t>('p'));
    // With RXNE clear nothing is left to read: the overrun cost the second byte, 'q'.
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), 0u);
    // The message is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

}  // namespace
