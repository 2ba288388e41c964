// DMA1/DMA2 streams through their registers, as the reference manual
// describes them, and the HAL's DMA operations against the model.  The
// requests come from a real peripheral model: USART2's receiver, whose
// RX request reaches DMA1 Stream5 on channel 4 or Stream7 on channel 6.

#include <cstring>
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

constexpr uint32_t kChannel6 = 6u << DMA_SxCR_CHSEL_Pos;
constexpr uint32_t kChannel4 = 4u << DMA_SxCR_CHSEL_Pos;
// DMA1 Stream7's flags sit at bit 22 of HISR, Stream5's at bit 6.
constexpr uint32_t kS7 = 22u;
constexpr uint32_t kS5 = 6u;

class Dma : public testsupport::SimFixture {
protected:
    Dma() { boot(&clockedFirmware); }
    // USART2 receiving at 9600 Bd with its DMA request on.
    void receiverOn() {
        USART2->BRR = 5208u;
        USART2->CR1 = USART_CR1_UE | USART_CR1_RE;
        USART2->CR3 = USART_CR3_DMAR;
    }
    // A byte-wide peripheral-to-memory stream from USART2's DR.
    void program(DMA_Stream_TypeDef* s, uint32_t channel, uint8_t* memory, uint32_t items, bool circular) {
        s->PAR = reinterpret_cast<uintptr_t>(&USART2->DR);
        s->M0AR = reinterpret_cast<uintptr_t>(memory);
        s->NDTR = items;
        s->CR = channel | DMA_SxCR_MINC | (circular ? DMA_SxCR_CIRC : 0u);
    }
    void send(const std::string& bytes) {
        for (char c : bytes) board.uartToChip(2, static_cast<uint8_t>(c));
    }
    uint32_t flags7() const { return (DMA1->HISR >> kS7) & DMA_FLAG_ALL; }
};

TEST_F(Dma, CircularStreamCountsDownWithHalfAndCompleteFlagsAndReloads) {
    uint8_t ring[8] = {};
    receiverOn();
    program(DMA1_Stream7, kChannel6, ring, 8, true);
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_EN;
    struct Step {
        char byte;
        uint32_t ndtr;   // what is left after it
        uint32_t flags;  // HISR flags of the stream after it
    };
    const Step steps[] = {
        {'a', 7, 0},
        {'b', 6, 0},
        {'c', 5, 0},
        {'d', 4, DMA_FLAG_HTIF},  // half: four of eight left
        {'e', 3, DMA_FLAG_HTIF},
        {'f', 2, DMA_FLAG_HTIF},
        {'g', 1, DMA_FLAG_HTIF},
        {'h', 8, DMA_FLAG_HTIF | DMA_FLAG_TCIF},  // end: reloaded, still enabled
        {'i', 7, DMA_FLAG_HTIF | DMA_FLAG_TCIF},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.byte);
        send(std::string(1, s.byte));
        EXPECT_EQ(DMA1_Stream7->NDTR, s.ndtr);
        EXPECT_EQ(flags7(), s.flags);
    }
    EXPECT_EQ(DMA1_Stream7->CR & DMA_SxCR_EN, DMA_SxCR_EN);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ring), 8), "ibcdefgh");
    // Each byte was taken from DR by the stream: nothing waits there.
    EXPECT_EQ(USART2->SR & (USART_SR_RXNE | USART_SR_ORE), 0u);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(Dma, NormalStreamStopsAtTheEndAndStartsOverWhenEnabledAgain) {
    uint8_t buf[4] = {};
    receiverOn();
    program(DMA1_Stream7, kChannel6, buf, 3, false);
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_EN;
    send("xyz");
    EXPECT_EQ(DMA1_Stream7->CR & DMA_SxCR_EN, 0u);  // cleared by the hardware
    EXPECT_EQ(DMA1_Stream7->NDTR, 0u);
    EXPECT_EQ(flags7() & DMA_FLAG_TCIF, DMA_FLAG_TCIF);
    // The next byte finds no stream: it waits in DR.
    send("w");
    EXPECT_EQ(USART2->SR & USART_SR_RXNE, USART_SR_RXNE);
    (void)static_cast<uint32_t>(USART2->DR);
    // Enabled again without a new count: the programmed count again.
    DMA1->HIFCR = DMA_FLAG_ALL << kS7;
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_EN;
    EXPECT_EQ(DMA1_Stream7->NDTR, 3u);
    send("Q");
    EXPECT_EQ(DMA1_Stream7->NDTR, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "Qyz");
}

TEST_F(Dma, SetUpIsProtectedWhileEnabledAndDisablingStopsAtOnceWithTransferComplete) {
    uint8_t buf[8] = {};
    uint8_t other[8] = {};
    receiverOn();
    program(DMA1_Stream7, kChannel6, buf, 8, false);
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_EN;
    send("ab");
    // None of these take while the stream runs...
    DMA1_Stream7->NDTR = 100u;
    DMA1_Stream7->M0AR = reinterpret_cast<uintptr_t>(other);
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_CIRC | DMA_SxCR_TCIE;
    EXPECT_EQ(DMA1_Stream7->NDTR, 6u);
    EXPECT_EQ(DMA1_Stream7->CR & DMA_SxCR_CIRC, 0u);
    // ...but an interrupt enable does.
    EXPECT_EQ(DMA1_Stream7->CR & DMA_SxCR_TCIE, DMA_SxCR_TCIE);
    send("c");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(other[0], 0u);
    // Disabled by software: EN reads 0 once the stream has stopped, which
    // is at once here, and TCIF says so (and pends its interrupt).
    host::core().clearPending(DMA1_Stream7_IRQn);
    DMA1_Stream7->CR = DMA1_Stream7->CR & ~DMA_SxCR_EN;
    EXPECT_EQ(DMA1_Stream7->CR & DMA_SxCR_EN, 0u);
    EXPECT_EQ(flags7(), DMA_FLAG_TCIF);
    EXPECT_TRUE(host::core().pending(DMA1_Stream7_IRQn));
    EXPECT_EQ(DMA1_Stream7->NDTR, 5u);  // what was left
    // Disabled, the set-up takes.
    DMA1_Stream7->NDTR = 4u;
    EXPECT_EQ(DMA1_Stream7->NDTR, 4u);
}

TEST_F(Dma, ARequestIsServedOnlyOnAStreamWithItsChannelSelected) {
    uint8_t on5[4] = {}, on7[4] = {};
    receiverOn();
    // Stream7 with channel 4 (USART2_RX is channel 6 there): no service.
    program(DMA1_Stream7, kChannel4, on7, 4, true);
    DMA1_Stream7->CR = DMA1_Stream7->CR | DMA_SxCR_EN;
    send("k");
    EXPECT_EQ(DMA1_Stream7->NDTR, 4u);
    EXPECT_EQ(USART2->SR & USART_SR_RXNE, USART_SR_RXNE);
    (void)static_cast<uint32_t>(USART2->DR);
    // Stream5 with channel 4 is USART2_RX's other route.
    program(DMA1_Stream5, kChannel4, on5, 4, true);
    DMA1_Stream5->CR = DMA1_Stream5->CR | DMA_SxCR_EN;
    send("m");
    EXPECT_EQ(DMA1_Stream5->NDTR, 3u);
    EXPECT_EQ(on5[0], 'm');
    EXPECT_EQ(on7[0], 0u);
    EXPECT_EQ((DMA1->HISR >> kS5) & DMA_FLAG_ALL, 0u);
}

TEST_F(Dma, FlagClearRegistersClearOnlyTheFlagsWrittenWithOne) {
    // DMA2 Stream1 and Stream2 both report in LISR (bits 6.. and 16..):
    // enabling and disabling each leaves its TCIF.
    uint8_t buf[2];
    for (DMA_Stream_TypeDef* s : {DMA2_Stream1, DMA2_Stream2}) {
        s->M0AR = reinterpret_cast<uintptr_t>(buf);
        s->NDTR = 2u;
        s->CR = DMA_SxCR_EN;
        s->CR = 0u;
    }
    const uint32_t tc1 = DMA_FLAG_TCIF << 6, tc2 = DMA_FLAG_TCIF << 16;
    EXPECT_EQ(DMA2->LISR, tc1 | tc2);
    EXPECT_EQ(DMA2->LISR & (1u << 11), 1u << 11);  // Stream1 TCIF is bit 11
    EXPECT_EQ(DMA2->LISR & (1u << 21), 1u << 21);  // Stream2 TCIF is bit 21
    DMA2->LIFCR = 0u;             // zeros change nothing
    DMA2->LISR = 0u;              // LISR is read-only
    DMA2->HIFCR = tc1 | tc2;      // the other half's register
    EXPECT_EQ(DMA2->LISR, tc1 | tc2);
    DMA2->LIFCR = tc1 | (DMA_FLAG_HTIF << 16);  // Stream2 HTIF was not set
    EXPECT_EQ(DMA2->LISR, tc2);
    EXPECT_EQ(DMA2->LIFCR, 0u);  // write-only
    DMA2->LIFCR = tc2;
    EXPECT_EQ(DMA2->LISR, 0u);
}

TEST_F(Dma, UnmodelledSetUpIsReportedOncePerRegister) {
    DMA1_Stream0->CR = DMA_SxCR_DBM;
    DMA1_Stream0->CR = DMA_SxCR_DBM | DMA_SxCR_CT;
    int reports = 0;
    for (const std::string& d : diagnostics) reports += d.find("DMA1 S0CR") != std::string::npos;
    EXPECT_EQ(reports, 1);
}

// ---- the HAL's DMA operations on the model

DMA_HandleTypeDef hdma;
uint8_t halRing[16];
int abortCallbacks = 0;
HAL_DMA_StateTypeDef stateAfterAbort = HAL_DMA_STATE_RESET;
HAL_StatusTypeDef restartStatus = HAL_ERROR;
bool aborted = false;

void onAbort(DMA_HandleTypeDef*) { ++abortCallbacks; }

void stream7Handler() { HAL_DMA_IRQHandler(&hdma); }

void initReceiveStream() {
    hdma = DMA_HandleTypeDef{};
    hdma.Instance = DMA1_Stream7;
    hdma.Init.Channel = DMA_CHANNEL_6;
    hdma.Init.Direction = DMA_PERIPH_TO_MEMORY;
    hdma.Init.MemInc = DMA_MINC_ENABLE;
    hdma.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
    hdma.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
    hdma.Init.Mode = DMA_CIRCULAR;
    hdma.XferAbortCallback = &onAbort;
}

void aborterTask(const void*) {
    osDelay(10);
    HAL_DMA_Abort_IT(&hdma);
    // The stop's interrupt has pre-empted us and released the stream.
    stateAfterAbort = hdma.State;
    restartStatus = HAL_DMA_Start_IT(&hdma, reinterpret_cast<HAL_Address>(&USART2->DR),
                                     reinterpret_cast<HAL_Address>(halRing), sizeof halRing);
    aborted = true;
    for (;;) osDelay(1000);
}
osThreadDef(aborter, aborterTask, osPriorityNormal, 0, 256);

void abortMain() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + DMA1_Stream7_IRQn] = &stream7Handler;
    hostInstallVectorTable(table, kVectorCount);
    HAL_Init();
    host::configureBenchClock();
    HAL_NVIC_SetPriority(DMA1_Stream7_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(DMA1_Stream7_IRQn);
    abortCallbacks = 0;
    aborted = false;
    initReceiveStream();
    HAL_DMA_Init(&hdma);
    USART2->BRR = 5208u;
    USART2->CR1 = USART_CR1_UE | USART_CR1_RE;
    USART2->CR3 = USART_CR3_DMAR;
    HAL_DMA_Start_IT(&hdma, reinterpret_cast<HAL_Address>(&USART2->DR), reinterpret_cast<HAL_Address>(halRing),
                     sizeof halRing);
    osThreadCreate(osThread(aborter), nullptr);
    osKernelStart();
}

class DmaHal : public testsupport::SimFixture {};

TEST_F(DmaHal, InitWritesTheSetUpTheStreamRunsBy) {
    boot(&clockedFirmware);
    initReceiveStream();
    ASSERT_EQ(HAL_DMA_Init(&hdma), HAL_OK);
    EXPECT_EQ(DMA1_Stream7->CR, kChannel6 | DMA_SxCR_MINC | DMA_SxCR_CIRC);
    EXPECT_EQ(DMA1_Stream7->FCR & DMA_SxFCR_DMDIS, 0u);  // direct mode
    EXPECT_EQ(hdma.State, HAL_DMA_STATE_READY);
    // Not a stream of either controller.
    DMA_HandleTypeDef bad{};
    bad.Instance = reinterpret_cast<DMA_Stream_TypeDef*>(&hdma);
    EXPECT_EQ(HAL_DMA_Init(&bad), HAL_ERROR);
}

TEST_F(DmaHal, AbortByInterruptStopsTheStreamAndCallsBackBeforeTheCallerGoesOn) {
    boot(&abortMain);
    runFor(0.005);
    board.uartToChip(2, 'A');
    board.uartToChip(2, 'B');
    EXPECT_EQ(DMA1_Stream7->NDTR, 14u);
    runFor(0.01);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(abortCallbacks, 1);
    EXPECT_EQ(stateAfterAbort, HAL_DMA_STATE_READY);
    EXPECT_EQ(restartStatus, HAL_OK);
    // The restart begins the ring again.
    EXPECT_EQ(DMA1_Stream7->NDTR, 16u);
    board.uartToChip(2, 'C');
    EXPECT_EQ(halRing[0], 'C');
    EXPECT_EQ(halRing[1], 'B');
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(DmaHal, WaitingAbortStopsTheStreamWithoutACallback) {
    boot(&abortMain);
    HAL_DMA_Abort(&hdma);
    EXPECT_EQ(hdma.State, HAL_DMA_STATE_READY);
    EXPECT_EQ(DMA1_Stream7->CR & (DMA_SxCR_EN | DMA_SxCR_TCIE), 0u);
    EXPECT_EQ((DMA1->HISR >> kS7) & DMA_FLAG_ALL, 0u);  // the stop's TCIF cleared
    EXPECT_FALSE(host::core().pending(DMA1_Stream7_IRQn));
    EXPECT_EQ(abortCallbacks, 0);
    // Nothing to abort any more.
    EXPECT_EQ(HAL_DMA_Abort(&hdma), HAL_ERROR);
    EXPECT_EQ(hdma.ErrorCode, HAL_DMA_ERROR_NO_XFER);
    // Bytes now wait in the data register.
    board.uartToChip(2, 'z');
    EXPECT_EQ(USART2->SR & USART_SR_RXNE, USART_SR_RXNE);
}

}  // namespace
