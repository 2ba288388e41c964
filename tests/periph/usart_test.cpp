// USART2 and USART6 through their registers, as the reference manual
// describes them (bit time from BRR and the bus clock, the status flags and
// their clearing sequences), and the HAL's UART operations against the
// model.  The clock tree is the firmware's: PCLK1 50 MHz, PCLK2 100 MHz.

#include <string>
#include <vector>

#include "chip/bench_clock.h"
#include "cmsis_os.h"
#include "core.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

void clockedFirmware() {
    HAL_Init();
    host::configureBenchClock();
    osKernelStart();
}

struct Sent {
    sim::TruePs time;
    uint8_t byte;
};

class Usart : public testsupport::SimFixture {
protected:
    Usart() {
        boot(&clockedFirmware);
        for (uint8_t uart : {2, 6}) {
            board.onUartTx(uart, [this, uart](sim::TruePs t, uint8_t b) { sent[uart].push_back({t, b}); });
        }
    }
    std::vector<Sent> sent[7];
};

TEST_F(Usart, FrameTimeIsTheBitTimeFromBrrAndTheBusClockTimesTheFrameBits) {
    struct Case {
        const char* name;
        USART_TypeDef* usart;
        uint8_t line;
        uint32_t brr, cr1, cr2;
        sim::TruePs frame;  // start, data and stop bits
    };
    const Case cases[] = {
        // 50 MHz / 5208 = 9600.6 Bd: 104.16 us a bit, ten bits.
        {"USART2 9600", USART2, 2, 0x1458u, 0u, 0u, 10 * sim::TruePs{104'160'000}},
        // 100 MHz / 868 = 115207 Bd: 8.68 us a bit.
        {"USART6 115200", USART6, 6, 0x364u, 0u, 0u, 10 * sim::TruePs{8'680'000}},
        // Nine data bits and two stop bits: twelve bits.
        {"USART6 9 data, 2 stop", USART6, 6, 0x364u, USART_CR1_M, 2u << 12, 12 * sim::TruePs{8'680'000}},
        // Eight-fold oversampling: 54 + 2/8 eighths of 50 MHz a bit.
        {"USART2 OVER8 115200", USART2, 2, (54u << 4) | 2u, USART_CR1_OVER8, 0u, 10 * sim::TruePs{8'680'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent[c.line].clear();
        c.usart->CR1 = 0u;
        c.usart->BRR = c.brr;
        c.usart->CR2 = c.cr2;
        c.usart->CR1 = USART_CR1_UE | USART_CR1_TE | c.cr1;
        const sim::TruePs start = engine.now();
        c.usart->DR = 'U';
        runFor(0.01);
        ASSERT_EQ(sent[c.line].size(), 1u);
        EXPECT_EQ(sent[c.line][0].byte, 'U');
        EXPECT_EQ(sent[c.line][0].time - start, c.frame);
    }
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(Usart, TransmitterFlagsFollowTheDataAndShiftRegisters) {
    USART6->BRR = 0x364u;
    USART6->CR1 = USART_CR1_UE | USART_CR1_TE;
    const double frame = 10 * 8.68e-6;
    // After reset both set.
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE | USART_SR_TC);
    // SR read, then DR written: TC clears; the byte goes straight into the
    // shift register, so TXE stays set.
    USART6->DR = '1';
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE);
    USART6->DR = '2';  // waits in DR
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), 0u);
    runFor(1.5 * frame);
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE);  // '2' shifting
    runFor(frame);
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE | USART_SR_TC);
    ASSERT_EQ(sent[6].size(), 2u);
    EXPECT_EQ(sent[6][1].time - sent[6][0].time, 10 * sim::TruePs{8'680'000});  // back to back
    // '3' (after that SR read) clears TC, which rises again when it is
    // out; '4', written with no SR read since, leaves TC set.
    USART6->DR = '3';
    runFor(1.5 * frame);
    USART6->DR = '4';
    EXPECT_EQ(USART6->SR & (USART_SR_TXE | USART_SR_TC), USART_SR_TXE | USART_SR_TC);
    // Writing 0 clears it.
    USART6->SR = ~USART_SR_TC;
    EXPECT_EQ(USART6->SR & USART_SR_TC, 0u);
    runFor(2 * frame);
    ASSERT_EQ(sent[6].size(), 4u);
    // The transmitter off: DR writes go nowhere.
    USART6->CR1 = USART_CR1_UE;
    USART6->DR = '5';
    runFor(0.001);
    EXPECT_EQ(sent[6].size(), 4u);
}

TEST_F(Usart, ReceiverFlagsAndTheirClearingSequences) {
    USART6->BRR = 0x364u;
    USART6->CR1 = USART_CR1_UE | USART_CR1_RE;
    board.uartToChip(6, 'a');
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE);
    board.uartToChip(6, 'b');  // DR not read: overrun, 'b' is lost
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE | USART_SR_ORE);
    // Writing 0 to ORE does not clear it; SR then DR clears it and RXNE.
    USART6->SR = ~USART_SR_ORE;
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE | USART_SR_ORE);
    board.uartToChip(6, 'c');  // still overrun
    EXPECT_EQ(USART6->SR & USART_SR_ORE, USART_SR_ORE);
    EXPECT_EQ(USART6->DR, static_cast<uint32_t>('a'));
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), 0u);
    // A DR read with no SR read before it clears RXNE but not ORE.
    (void)static_cast<uint32_t>(USART6->DR);
    board.uartToChip(6, 'd');
    board.uartToChip(6, 'e');
    (void)static_cast<uint32_t>(USART6->DR);
    EXPECT_EQ(USART6->SR & (USART_SR_RXNE | USART_SR_ORE), USART_SR_ORE);
    (void)static_cast<uint32_t>(USART6->DR);
    // IDLE: a frame's time after the last byte, with no byte following.
    board.uartToChip(6, 'f');
    EXPECT_EQ(USART6->SR & USART_SR_IDLE, 0u);
    runFor(0.001);
    EXPECT_EQ(USART6->SR & USART_SR_IDLE, USART_SR_IDLE);
    EXPECT_EQ(USART6->DR, static_cast<uint32_t>('f'));  // after the SR read: clears IDLE
    EXPECT_EQ(USART6->SR & (USART_SR_IDLE | USART_SR_RXNE), 0u);
    // Writing 0 clears RXNE.
    board.uartToChip(6, 'g');
    USART6->SR = ~USART_SR_RXNE;
    EXPECT_EQ(USART6->SR & USART_SR_RXNE, 0u);
    // The receiver off: frames are not seen.
    USART6->CR1 = USART_CR1_UE;
    board.uartToChip(6, 'h');
    EXPECT_EQ(USART6->SR & USART_SR_RXNE, 0u);
}

// ---- the HAL's UART operations on the model

UART_HandleTypeDef huart;
DMA_HandleTypeDef hdmaRx;
uint8_t ring[1024];
uint32_t brrAtInit[2];

void halReceiveMain() {
    HAL_Init();
    host::configureBenchClock();
    hdmaRx = DMA_HandleTypeDef{};
    hdmaRx.Instance = DMA1_Stream7;
    hdmaRx.Init.Channel = DMA_CHANNEL_6;
    hdmaRx.Init.Direction = DMA_PERIPH_TO_MEMORY;
    hdmaRx.Init.MemInc = DMA_MINC_ENABLE;
    hdmaRx.Init.Mode = DMA_CIRCULAR;
    HAL_DMA_Init(&hdmaRx);
    huart = UART_HandleTypeDef{};
    huart.Instance = USART6;
    huart.Init.BaudRate = 115200;
    huart.Init.Mode = UART_MODE_TX_RX;
    HAL_UART_Init(&huart);
    brrAtInit[1] = USART6->BRR;
    huart = UART_HandleTypeDef{};
    huart.Instance = USART2;
    huart.Init.BaudRate = 9600;
    huart.Init.Mode = UART_MODE_TX_RX;
    HAL_UART_Init(&huart);
    brrAtInit[0] = USART2->BRR;
    __HAL_LINKDMA(&huart, hdmarx, hdmaRx);
    HAL_UART_Receive_DMA(&huart, ring, sizeof ring);
    osKernelStart();
}

TEST_F(Usart, HalInitSetsTheDividerFromTheBusClockAndCircularReceiveFillsTheRing) {
    boot(&halReceiveMain);
    EXPECT_EQ(brrAtInit[0], 325u * 16 + 8);  // 50 MHz / (16 x 9600) = 325.52
    EXPECT_EQ(brrAtInit[1], 54u * 16 + 4);   // 100 MHz / (16 x 115200) = 54.25
    EXPECT_EQ(USART2->CR3 & USART_CR3_DMAR, USART_CR3_DMAR);
    // 1500 bytes on the line at 9600 Bd: the ring wraps once.
    const sim::TruePs byteTime = sim::kPsPerSecond / 960;
    const sim::TruePs first = engine.now() + sim::seconds(0.001);
    auto byteAt = [](int k) { return static_cast<uint8_t>((k * 7 + k / 256) & 0xFF); };
    for (int k = 0; k < 1500; k++) {
        engine.at(first + k * byteTime, [this, k, byteAt] { board.uartToChip(2, byteAt(k)); });
    }
    runFor(1.6);
    EXPECT_EQ(DMA1_Stream7->NDTR, 1024u - (1500u - 1024u));
    for (int i = 0; i < 1024; i++) {
        const int k = i < 1500 - 1024 ? 1024 + i : i;  // the later byte where the ring wrapped
        ASSERT_EQ(ring[i], byteAt(k)) << i;
    }
    EXPECT_EQ(USART2->SR & (USART_SR_RXNE | USART_SR_ORE), 0u);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

}  // namespace
