// Stopping a running DMA stream, as the chip's HAL does it, seen from a
// task: the receive stream of USART2 with bytes arriving on the line.
//
//   - HAL_DMA_Abort_IT stops the stream; its interrupt releases it and runs
//     the abort callback, pre-empting the caller, so the stream is free
//     again when the call returns and can be started at once.
//   - While that interrupt is masked the stream stays held (a start fails
//     busy) until the mask is lifted.
//   - HAL_DMA_Abort stops and releases at once, without a callback.
//   - An idle stream refuses either abort ("no transfer").
//   - A stopped stream writes nothing more to memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip/bench_clock.h"
#include "cmsis_os.h"
#include "link_board.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t kNoTransfer = 0x80;  // DMA error code: no transfer in progress

// What the task saw, step by step.
struct Seen {
    uint8_t first[8] = {}, second[8] = {}, third[8] = {};
    int aborts = 0;
    int completions = 0;
    HAL_DMA_StateTypeDef stateInAbortCallback = HAL_DMA_STATE_RESET;

    HAL_StatusTypeDef abortRunning = HAL_ERROR;
    HAL_DMA_StateTypeDef stateAfterAbort = HAL_DMA_STATE_RESET;
    int abortsAfterAbort = -1;
    HAL_StatusTypeDef restart = HAL_ERROR;

    HAL_StatusTypeDef maskedAbort = HAL_ERROR;
    HAL_DMA_StateTypeDef stateWhileMasked = HAL_DMA_STATE_RESET;
    HAL_StatusTypeDef startWhileMasked = HAL_OK;
    int abortsWhileMasked = -1;
    HAL_DMA_StateTypeDef stateUnmasked = HAL_DMA_STATE_RESET;
    int abortsUnmasked = -1;

    HAL_StatusTypeDef abortIdle = HAL_OK;
    HAL_StatusTypeDef abortItIdle = HAL_OK;
    uint32_t errorIdle = 0;

    HAL_StatusTypeDef startThird = HAL_ERROR;
    HAL_StatusTypeDef blockingAbort = HAL_ERROR;
    HAL_DMA_StateTypeDef stateAfterBlocking = HAL_DMA_STATE_RESET;
    int abortsAfterBlocking = -1;
    bool done = false;
} seen;

void onAbort(DMA_HandleTypeDef* hdma) {
    ++seen.aborts;
    seen.stateInAbortCallback = hdma->State;
}
void onComplete(DMA_HandleTypeDef*) { ++seen.completions; }

HAL_StatusTypeDef startInto(uint8_t* buffer) {
    return HAL_DMA_Start_IT(&hdma_usart2_rx, reinterpret_cast<HAL_Address>(&USART2->DR),
                            reinterpret_cast<HAL_Address>(buffer), 8);
}

void waitUntil(uint32_t tick) {
    const uint32_t now = osKernelSysTick();
    if (tick > now) osDelay(tick - now);
}

void abortTask(const void*) {
    DMA_HandleTypeDef* const hdma = &hdma_usart2_rx;
    HAL_UART_Receive_DMA(&huart2, seen.first, sizeof seen.first);
    hdma->XferAbortCallback = &onAbort;
    hdma->XferCpltCallback = &onComplete;
    hdma->XferHalfCpltCallback = &onComplete;

    // "abc" arrives from 10 ms on.
    waitUntil(20);
    seen.abortRunning = HAL_DMA_Abort_IT(hdma);
    seen.stateAfterAbort = hdma->State;
    seen.abortsAfterAbort = seen.aborts;
    // "de" arrives at 25 ms, "fg" at 35 ms.
    waitUntil(30);
    seen.restart = startInto(seen.second);

    waitUntil(40);
    taskENTER_CRITICAL();
    seen.maskedAbort = HAL_DMA_Abort_IT(hdma);
    seen.stateWhileMasked = hdma->State;
    seen.startWhileMasked = startInto(seen.third);
    seen.abortsWhileMasked = seen.aborts;
    taskEXIT_CRITICAL();
    seen.stateUnmasked = hdma->State;
    seen.abortsUnmasked = seen.aborts;

    seen.abortIdle = HAL_DMA_Abort(hdma);
    seen.abortItIdle = HAL_DMA_Abort_IT(hdma);
    seen.errorIdle = hdma->ErrorCode;

    // "hi" at 55 ms; then "jk" at 65 ms, after the blocking abort.
    seen.startThird = startInto(seen.third);
    waitUntil(60);
    seen.blockingAbort = HAL_DMA_Abort(hdma);
    seen.stateAfterBlocking = hdma->State;
    seen.abortsAfterBlocking = seen.aborts;
    waitUntil(70);
    seen.done = true;
    for (;;) osDelay(1000);
}
osThreadDef(aborter, abortTask, osPriorityNormal, 0, 256);

void abortMain() {
    linkboard::installVectors();
    HAL_Init();
    host::configureBenchClock();
    linkboard::uartConfig();
    osThreadCreate(osThread(aborter), nullptr);
    osKernelStart();
}

class DmaAbort : public testsupport::SimFixture {
protected:
    // Kernel ticks are milliseconds from the start of the kernel, which
    // starts at power-up here, within the first millisecond.
    void lineSends(double ms, const std::string& text) {
        const sim::TruePs byte = sim::kPsPerSecond / 960;  // 9600 baud, 10 bits
        for (size_t k = 0; k < text.size(); ++k) {
            const uint8_t b = static_cast<uint8_t>(text[k]);
            engine.at(sim::seconds(ms / 1000.0) + static_cast<sim::TruePs>(k + 1) * byte,
                      [this, b] { board.uartToChip(2, b); });
        }
    }
};

std::string text(const uint8_t* bytes) { return std::string(reinterpret_cast<const char*>(bytes), 8); }
std::string padded(const char* s) {
    std::string t(s);
    t.resize(8, '\0');
    return t;
}

TEST_F(DmaAbort, StopsTheStreamAndReleasesItThroughItsInterrupt) {
    seen = Seen{};
    lineSends(10, "abc");
    lineSends(25, "de");
    lineSends(35, "fg");
    lineSends(55, "hi");
    lineSends(65, "jk");
    boot(&abortMain);
    runFor(0.08);
    ASSERT_TRUE(seen.done);

    // A running stream: stopped, and released by its interrupt before the
    // call returned; a new start at once.  Of the bytes that came while it
    // was stopped, the first waited in the receiver's data register (the
    // second was lost to the overrun) with its request up, and the new
    // start serves it first; nothing of them reached the old buffer.
    EXPECT_EQ(seen.abortRunning, HAL_OK);
    EXPECT_EQ(seen.abortsAfterAbort, 1);
    EXPECT_EQ(seen.stateInAbortCallback, HAL_DMA_STATE_READY);
    EXPECT_EQ(seen.stateAfterAbort, HAL_DMA_STATE_READY);
    EXPECT_EQ(text(seen.first), padded("abc"));
    EXPECT_EQ(seen.restart, HAL_OK);
    EXPECT_EQ(text(seen.second), padded("dfg"));

    // With its interrupt masked the stream stays held until the mask goes.
    EXPECT_EQ(seen.maskedAbort, HAL_OK);
    EXPECT_EQ(seen.stateWhileMasked, HAL_DMA_STATE_ABORT);
    EXPECT_EQ(seen.startWhileMasked, HAL_BUSY);
    EXPECT_EQ(seen.abortsWhileMasked, 1);
    EXPECT_EQ(seen.stateUnmasked, HAL_DMA_STATE_READY);
    EXPECT_EQ(seen.abortsUnmasked, 2);

    // An idle stream refuses both.
    EXPECT_EQ(seen.abortIdle, HAL_ERROR);
    EXPECT_EQ(seen.abortItIdle, HAL_ERROR);
    EXPECT_EQ(seen.errorIdle, kNoTransfer);

    // The blocking abort releases at once, without the callback.
    EXPECT_EQ(seen.startThird, HAL_OK);
    EXPECT_EQ(seen.blockingAbort, HAL_OK);
    EXPECT_EQ(seen.stateAfterBlocking, HAL_DMA_STATE_READY);
    EXPECT_EQ(seen.abortsAfterBlocking, 2);
    EXPECT_EQ(text(seen.third), padded("hi"));

    EXPECT_EQ(seen.completions, 0);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

}  // namespace
