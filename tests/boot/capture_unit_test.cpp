// Capture arming, the capture and PPS callbacks and the phase handler, on
// a recording fake of the HAL and the kernel: the order of the register
// and stream operations, the run bookkeeping, the edge cases of the
// callbacks, and the pairing and filtering of the phase samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os.h"
#include "discipline/filter.h"
#include "discipline/interrupt.h"
#include "discipline/pll_state.h"
#include "discipline/task_pll.h"
#include "discipline/timer_ctrl.h"
#include "gnss/nmea.h"
#include "stm32f4xx_hal.h"
#include "support/trace_capture.h"
#include "task.h"

// ---------------------------------------------------------------- fakes

TIM_TypeDef hostTIM2, hostTIM3, hostTIM11;
GPIO_TypeDef hostGPIO[8];
// The timer registers the code under test writes, as plain storage.
namespace hwreg {
void timCr1Write(volatile uint32_t& reg, uint32_t value) { reg = value; }
void timDierWrite(volatile uint32_t& reg, uint32_t value) { reg = value; }
void timCcerWrite(volatile uint32_t& reg, uint32_t value) { reg = value; }
void timSmcrWrite(volatile uint32_t& reg, uint32_t value) { reg = value; }
}  // namespace hwreg
TIM_HandleTypeDef htim2, htim3;
I2S_HandleTypeDef hi2s1, hi2s2;
osThreadId clockTaskHandle, defaultTaskHandle;
gns_type gns;
struct tm gpsTime;

namespace {

struct Fake {
    // One DMA start: which stream, where to, how many.
    struct Start {
        DMA_HandleTypeDef* hdma;
        HAL_Address dst;
        uint32_t length;
        uint32_t dierAtAbort;  // the timer's DIER when the stream was aborted
    };
    std::vector<Start> starts;
    std::vector<DMA_HandleTypeDef*> aborts;
    uint32_t dierAtLastAbort = 0;
    DMA_HandleTypeDef* refuse = nullptr;  // this stream's start fails
    int baseInits = 0;
    int postInits = 0;
    HAL_StatusTypeDef baseInitResult = HAL_OK;
    int errorHandlerCalls = 0;
    std::vector<osThreadId> notified;
    bool yieldRequested = false;
    std::vector<std::pair<uint16_t, GPIO_PinState>> ledWrites;
};
Fake fake;

}  // namespace

HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma) {
    fake.aborts.push_back(hdma);
    fake.dierAtLastAbort = htim2.Instance->DIER;
    return HAL_ERROR;  // idle stream
}
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, HAL_Address, HAL_Address dst, uint32_t length) {
    fake.starts.push_back({hdma, dst, length, fake.dierAtLastAbort});
    return hdma == fake.refuse ? HAL_BUSY : HAL_OK;
}
void TIM_CCxChannelCmd(TIM_TypeDef* tim, uint32_t channel, uint32_t state) {
    tim->CCER = (tim->CCER & ~(TIM_CCER_CC1E << channel)) | (state << channel);
}
void TIM_DMACaptureCplt(DMA_HandleTypeDef*) {}
void TIM_DMACaptureHalfCplt(DMA_HandleTypeDef*) {}
void TIM_DMAError(DMA_HandleTypeDef*) {}
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    EXPECT_EQ(htim, &htim3);
    ++fake.baseInits;
    return fake.baseInitResult;
}
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    EXPECT_EQ(htim, &htim3);
    ++fake.postInits;
}
void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state) {
    if (port == GPIOC) fake.ledWrites.push_back({pin, state});
}
HAL_StatusTypeDef HAL_I2S_Transmit_DMA(I2S_HandleTypeDef*, uint16_t*, uint16_t) { return HAL_BUSY; }
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef*, uint32_t) { return HAL_OK; }
void vTaskNotifyGiveFromISR(TaskHandle_t task, BaseType_t* woken) {
    fake.notified.push_back(task);
    *woken = pdTRUE;
}
void vPortYieldFromISR(void) { fake.yieldRequested = true; }
osStatus osDelay(uint32_t) { return osOK; }
void Error_Handler(void) { ++fake.errorHandlerCalls; }
int sendStringSc1602(const char*, uint8_t, uint8_t) { return 0; }

namespace {

DMA_HandleTypeDef streamCh1, streamCh2;
// Stand-ins for two task handles (never dereferenced).
tskTaskControlBlock* const kClockTask = reinterpret_cast<tskTaskControlBlock*>(0x1000);
tskTaskControlBlock* const kDefaultTask = reinterpret_cast<tskTaskControlBlock*>(0x2000);

class Capture : public ::testing::Test {
protected:
    Capture() {
        fake = Fake{};
        std::memset(static_cast<void*>(&hostTIM2), 0, sizeof hostTIM2);
        std::memset(static_cast<void*>(&hostTIM3), 0, sizeof hostTIM3);
        htim2 = TIM_HandleTypeDef{};
        htim2.Instance = TIM2;
        htim2.hdma[TIM_DMA_ID_CC1] = &streamCh1;
        htim2.hdma[TIM_DMA_ID_CC2] = &streamCh2;
        htim2.hdma[TIM_DMA_ID_CC4] = &streamCh2;
        htim3 = TIM_HandleTypeDef{};
        htim3.Instance = TIM3;
        gpsdoParam.refBuf = ref_capture_raw;
        gpsdoParam.genBuf = gen_capture_raw;
        gpsdoParam.refNum = gpsdoParam.genNum = 0;
        gpsdoStatus = gpsdoStatus_type{};
        refCaptureStatus = genCaptureStatus = rcnt = gcnt = 0;
        captureRemain = 0;
        resetTim3CntEnb = 0;
        clockTaskHandle = kClockTask;
        defaultTaskHandle = kDefaultTask;
        trace_capture::clear();
    }
};

TEST_F(Capture, RestartArmsBothChannelsForNumPlusOneAndResetsTheRun) {
    // A run in progress being abandoned.
    TIM2->DIER = TIM_DIER_CC1DE | TIM_DIER_CC2DE;
    refCaptureStatus = genCaptureStatus = 1;
    rcnt = gcnt = 1;
    captureRemain = 7;
    EXPECT_EQ(restartCaptureTimer(32), 0);

    EXPECT_EQ(captureRemain, 32);
    EXPECT_EQ(gpsdoParam.refNum, 32);
    EXPECT_EQ(gpsdoParam.genNum, 32);
    EXPECT_EQ(refCaptureStatus, 0);
    EXPECT_EQ(genCaptureStatus, 0);
    // The abandoned run's completion flags go with it.
    EXPECT_EQ(rcnt, 0);
    EXPECT_EQ(gcnt, 0);
    // PPS channel first, then the local pulse; each stream aborted with its
    // request bit already cleared, then started for 33 words.
    ASSERT_EQ(fake.starts.size(), 2u);
    EXPECT_EQ(fake.starts[0].hdma, &streamCh2);
    EXPECT_EQ(fake.starts[0].dst, reinterpret_cast<HAL_Address>(ref_capture_raw));
    EXPECT_EQ(fake.starts[0].length, 33u);
    EXPECT_EQ(fake.starts[0].dierAtAbort & TIM_DIER_CC2DE, 0u);
    EXPECT_EQ(fake.starts[1].hdma, &streamCh1);
    EXPECT_EQ(fake.starts[1].dst, reinterpret_cast<HAL_Address>(gen_capture_raw));
    EXPECT_EQ(fake.starts[1].length, 33u);
    EXPECT_EQ(fake.starts[1].dierAtAbort & TIM_DIER_CC1DE, 0u);
    EXPECT_EQ(streamCh1.XferCpltCallback, &TIM_DMACaptureCplt);
    EXPECT_EQ(streamCh2.XferHalfCpltCallback, &TIM_DMACaptureHalfCplt);
    EXPECT_EQ(streamCh2.XferErrorCallback, &TIM_DMAError);
    // Both requests and channels on, the counter running.
    EXPECT_EQ(TIM2->DIER & (TIM_DIER_CC1DE | TIM_DIER_CC2DE), TIM_DIER_CC1DE | TIM_DIER_CC2DE);
    EXPECT_EQ(TIM2->CCER & (TIM_CCER_CC1E | TIM_CCER_CC2E), TIM_CCER_CC1E | TIM_CCER_CC2E);
    EXPECT_NE(TIM2->CR1 & TIM_CR1_CEN, 0u);
}

TEST_F(Capture, AStreamThatRefusesLeavesItsChannelDisarmedAndIsReported) {
    fake.refuse = &streamCh2;
    EXPECT_EQ(restartCaptureTimer(4), 1);
    EXPECT_EQ(TIM2->DIER & TIM_DIER_CC2DE, 0u);
    EXPECT_NE(TIM2->DIER & TIM_DIER_CC1DE, 0u);
    // The bookkeeping is reset all the same.
    EXPECT_EQ(captureRemain, 4);
    EXPECT_EQ(gpsdoParam.refNum, 4);
}

TEST_F(Capture, InTriggerSlaveModeTheCounterIsNotStarted) {
    TIM2->SMCR = TIM_SLAVEMODE_TRIGGER;
    EXPECT_EQ(TimIc1DmaStart(&htim2, TIM_CHANNEL_1, gen_capture_raw, 3), 0);
    EXPECT_EQ(TIM2->CR1 & TIM_CR1_CEN, 0u);
}

TEST_F(Capture, CompletionRaisesTheFlagsOfItsChannelOnly) {
    gpsdoParam.refNum = gpsdoParam.genNum = 16;
    struct Case {
        TIM_HandleTypeDef* htim;
        HAL_TIM_ActiveChannel channel;
        bool ref, gen;
    };
    const Case cases[] = {
        {&htim2, HAL_TIM_ACTIVE_CHANNEL_2, true, false},
        {&htim2, HAL_TIM_ACTIVE_CHANNEL_1, false, true},
        {&htim2, HAL_TIM_ACTIVE_CHANNEL_3, false, false},
        {&htim2, HAL_TIM_ACTIVE_CHANNEL_4, false, false},
        {&htim3, HAL_TIM_ACTIVE_CHANNEL_2, false, false},
    };
    for (const Case& c : cases) {
        gpsdoStatus = gpsdoStatus_type{};
        refCaptureStatus = genCaptureStatus = rcnt = gcnt = 0;
        c.htim->Channel = c.channel;
        HAL_TIM_IC_CaptureCallback(c.htim);
        EXPECT_EQ(rcnt, c.ref ? 1 : 0);
        EXPECT_EQ(refCaptureStatus, c.ref ? 1 : 0);
        EXPECT_EQ(gpsdoStatus.refCaptureNum, c.ref ? 16 : 0);
        EXPECT_EQ(gcnt, c.gen ? 1 : 0);
        EXPECT_EQ(genCaptureStatus, c.gen ? 1 : 0);
        EXPECT_EQ(gpsdoStatus.genCaptureNum, c.gen ? 16 : 0);
    }
}

TEST_F(Capture, PpsEdgeCountsDownLightsTheLedAndWakesBothTasks) {
    captureRemain = 5;
    HAL_GPIO_EXTI_Callback(GPIO_PIN_4);
    EXPECT_EQ(captureRemain, 4);
    ASSERT_EQ(fake.ledWrites.size(), 1u);
    EXPECT_EQ(fake.ledWrites[0].first, GPIO_PIN_13);
    EXPECT_EQ(fake.ledWrites[0].second, GPIO_PIN_RESET);
    EXPECT_EQ(fake.notified, (std::vector<osThreadId>{kClockTask, kDefaultTask}));
    EXPECT_TRUE(fake.yieldRequested);
    EXPECT_EQ(fake.baseInits, 0);

    captureRemain = 0;
    HAL_GPIO_EXTI_Callback(GPIO_PIN_4);
    EXPECT_EQ(captureRemain, 0);  // never below 0
}

TEST_F(Capture, PpsEdgeBeforeTheTasksExistOnlyLightsTheLed) {
    clockTaskHandle = nullptr;
    defaultTaskHandle = nullptr;
    captureRemain = 2;
    HAL_GPIO_EXTI_Callback(GPIO_PIN_4);
    EXPECT_EQ(fake.ledWrites.size(), 1u);
    EXPECT_TRUE(fake.notified.empty());
    EXPECT_FALSE(fake.yieldRequested);
    EXPECT_EQ(captureRemain, 1);
}

TEST_F(Capture, RealignmentIsServedAtTheNextEdgeOfAnyLine) {
    resetTim3CntEnb = 1;
    captureRemain = 3;
    HAL_GPIO_EXTI_Callback(GPIO_PIN_5);  // not the PPS line
    EXPECT_EQ(fake.baseInits, 1);
    EXPECT_EQ(fake.postInits, 1);
    EXPECT_EQ(resetTim3CntEnb, 0);
    EXPECT_EQ(captureRemain, 2);
    EXPECT_TRUE(fake.ledWrites.empty());
    EXPECT_TRUE(fake.notified.empty());

    // A failing re-initialisation is reported and the edge handled on.
    resetTim3CntEnb = 1;
    fake.baseInitResult = HAL_ERROR;
    HAL_GPIO_EXTI_Callback(GPIO_PIN_4);
    EXPECT_EQ(fake.errorHandlerCalls, 1);
    EXPECT_EQ(fake.postInits, 2);
    EXPECT_EQ(resetTim3CntEnb, 0);
    EXPECT_EQ(captureRemain, 1);
}

// ---------------------------------------------------------------- phase

class Phase : public Capture {
protected:
    // A run of n intervals: PPS on whole seconds, the local pulse `offset`
    // ticks after each, drifting by `drift` ticks per interval.
    void run(uint16_t n, int32_t offset, int32_t drift, uint32_t start = 0xFFFFFF00u) {
        for (int i = 0; i <= n; ++i) {
            ref_capture[i] = start + static_cast<uint32_t>(i) * 100000000u;
            gen_capture[i] = ref_capture[i] + static_cast<uint32_t>(offset + drift * i);
        }
        gpsdoStatus.genCaptureNum = n;
        refCaptureStatus = genCaptureStatus = 1;
    }
    // Index of the last sample the fit reported.
    int lastFitted() const {
        const std::string& t = trace_capture::bytes();
        const size_t at = t.rfind("n,");
        return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + 2);
    }
};

TEST_F(Phase, NothingToDoWithoutACompletedPair) {
    run(32, 100, 0);
    genCaptureStatus = 0;
    gpsdoStatus.mode = 5;
    EXPECT_EQ(pllHandler(), 0);
    EXPECT_EQ(refCaptureStatus, 1);
}

TEST_F(Phase, PairsWithTheNearerPulseAndATieKeepsSampleZero) {
    gpsdoStatus.mode = 5;
    // Half a second either way: a tie, so sample 0 pairs with sample 0.
    run(32, -50000000, 0);
    pllHandler();
    EXPECT_EQ(measuredPhase[0], -50000000);
    // A pulse 0.7 s before the PPS is 0.3 s after the previous PPS: the
    // next pulse pairs with it.
    run(32, -70000000, 0);
    pllHandler();
    EXPECT_EQ(measuredPhase[0], 30000000);
    EXPECT_EQ(resetTim3CntEnb, 1);  // far off: realign
    EXPECT_EQ(refCaptureStatus, 0);
    EXPECT_EQ(genCaptureStatus, 0);
}

TEST_F(Phase, StepExtremesComeFromTheLow16BitsAndStartAtZero) {
    gpsdoStatus.mode = 5;
    run(32, 1000, 3);  // rising phase: steps of +3 only
    pllHandler();
    EXPECT_EQ(gpsdoStatus.phaseStepMax, 3);
    EXPECT_EQ(gpsdoStatus.phaseStepMin, 0);
    // Across the timer's wrap the differences stay those of the phase.
    run(32, 1000, -2, 0xFFFFFFF0u);
    pllHandler();
    EXPECT_EQ(gpsdoStatus.phaseStepMax, 0);
    EXPECT_EQ(gpsdoStatus.phaseStepMin, -2);
    EXPECT_LT(std::fabs(gpsdoStatus.reg.a + 2.0f), 1e-3f);
}

TEST_F(Phase, LongRunsAreFilteredAndLoseTheFilterLength) {
    gpsdoStatus.mode = 6;
    init_filter();
    run(126, 1000, 0);
    pllHandler();
    EXPECT_EQ(lastFitted(), 125);  // 126 samples, unfiltered
    EXPECT_FLOAT_EQ(gpsdoStatus.reg.ave, 1000.0f);

    trace_capture::clear();
    gpsdoStatus.mode = 7;
    run(127, 1000, 0);
    pllHandler();
    EXPECT_EQ(lastFitted(), 127 - FIR_TAPS - 1);  // 64 filtered samples
    EXPECT_NEAR(gpsdoStatus.reg.ave, 1000.0f, 1.0f);
}

TEST_F(Phase, ModeThatLeftThePhaseModesGivesNoStepAndNoFit) {
    gpsdoStatus.mode = 4;  // the run was measured in mode 5, then fell back
    gpsdoStatus.reg = reg_type{1, 2, 3, 4, 5};
    run(32, 1000, 7);
    EXPECT_EQ(pllHandler(), 0);
    EXPECT_FLOAT_EQ(gpsdoStatus.reg.ave, 4.0f);  // last fit left in place
    EXPECT_EQ(gpsdoStatus.phaseStepMax, 7);      // the samples were taken
    EXPECT_EQ(refCaptureStatus, 0);
    EXPECT_EQ(genCaptureStatus, 0);
}

}  // namespace
