// TIM2, TIM3 and TIM11 through their registers: counter, prescaler and
// auto-reload preloads, update events, input capture with the
// synchroniser delay and overcapture, PWM on its pin, interrupt and DMA
// requests; and an input capture with DMA set up through the HAL.

#include <cstring>
#include <vector>

#include "cmsis_os.h"
#include "core.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

void idleFirmware() { osKernelStart(); }

constexpr simport::PinId kPA0 = simport::pinId('A', 0);
constexpr simport::PinId kPA1 = simport::pinId('A', 1);
constexpr simport::PinId kPB5 = simport::pinId('B', 5);
constexpr double kCore = 16e6;  // HSI: the timers count core cycles

class Tim : public testsupport::SimFixture {
protected:
    Tim() { boot(&idleFirmware); }
    double now() const { return sim::toSeconds(engine.now()); }
    void alternate(GPIO_TypeDef* port, uint32_t n, uint32_t af) {
        port->AFR[n / 8] = (port->AFR[n / 8] & ~(0xFu << (4 * (n % 8)))) | (af << (4 * (n % 8)));
        port->MODER = (port->MODER & ~(3u << (2 * n))) | (2u << (2 * n));
    }
    // TIM2 counting core cycles, channel `ch` (0 or 1) capturing rising
    // edges of PA0 / PA1.
    void captureOn(int ch) {
        alternate(GPIOA, static_cast<uint32_t>(ch), 1);
        TIM2->ARR = 0xFFFFFFFFu;
        TIM2->CCMR1 = 1u << (8 * ch);  // CCxS = 01: TIx
        TIM2->CCER = TIM_CCER_CC1E << (4 * ch);
        TIM2->CR1 = TIM_CR1_CEN;
    }
    int diagnosticsWith(const std::string& part) const {
        int n = 0;
        for (const std::string& d : diagnostics) n += d.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(Tim, CaptureIsTheCounterAtTheEdgePlusTheSynchroniserDelay) {
    board.driveInput(kPA1, false);
    captureOn(1);
    runFor(1e-3);
    const uint32_t atEdge = TIM2->CNT;
    EXPECT_EQ(atEdge, 16000u);  // 1 ms of 16 MHz
    board.driveInput(kPA1, true);
    EXPECT_EQ(TIM2->CCR2, atEdge + 2u);
    EXPECT_EQ(TIM2->SR & (TIM_SR_CC2IF | (TIM_SR_CC1OF << 1)), TIM_SR_CC2IF);
    // A falling edge is not selected; the next rising edge overcaptures.
    runFor(1e-3);
    board.driveInput(kPA1, false);
    EXPECT_EQ(TIM2->CCR2, atEdge + 2u);
    runFor(1e-3);
    board.driveInput(kPA1, true);
    EXPECT_EQ(TIM2->CCR2, atEdge + 2u + 32000u);
    EXPECT_EQ(TIM2->SR & (TIM_SR_CC2IF | (TIM_SR_CC1OF << 1)), TIM_SR_CC2IF | (TIM_SR_CC1OF << 1));
    // SR: writing 1 leaves a flag, writing 0 clears it.
    TIM2->SR = ~0u;
    EXPECT_NE(TIM2->SR & TIM_SR_CC2IF, 0u);
    TIM2->SR = ~(TIM_SR_CC1OF << 1);
    EXPECT_EQ(TIM2->SR, TIM_SR_CC2IF);
}

TEST_F(Tim, CaptureNeedsThePinsFunctionAndTheChannelEnabled) {
    board.driveInput(kPA1, false);
    captureOn(1);
    TIM2->CCER = 0u;
    board.driveInput(kPA1, true);
    EXPECT_EQ(TIM2->SR, 0u);
    board.driveInput(kPA1, false);
    TIM2->CCER = TIM_CCER_CC2E;
    GPIOA->MODER &= ~(3u << 2);  // PA1 back to a plain input
    board.driveInput(kPA1, true);
    EXPECT_EQ(TIM2->SR, 0u);
}

TEST_F(Tim, PrescalerAndPreloadedReloadTakeEffectAtTheUpdateEvent) {
    struct Case {
        const char* name;
        uint32_t cr1;
        double expectUpdateAt;  // s after the start
    };
    // PSC 15: one count a microsecond; ARR 999: 1 ms; at 0.5 ms ARR is set
    // to 299.  With preload the period in progress keeps 1 ms; without it
    // the counter (at 500) is past the new value and runs on to 65535.
    const Case cases[] = {
        {"ARPE", TIM_CR1_ARPE, 1e-3},
        {"no preload", 0u, 65536e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIM3->CR1 = 0u;
        TIM3->CNT = 0u;
        TIM3->SR = 0u;
        TIM3->PSC = 15;
        TIM3->ARR = 999;
        TIM3->EGR = TIM_EGR_UG;
        TIM3->SR = 0u;
        TIM3->CR1 = c.cr1 | TIM_CR1_CEN;
        const double started = now();
        runFor(0.5e-3);
        EXPECT_EQ(TIM3->CNT, 500u);
        TIM3->ARR = 299;
        TIM3->PSC = 0;  // preloaded always: not yet
        runFor(0.2e-3);
        EXPECT_EQ(TIM3->CNT, 700u);
        double updated = -1;
        while (now() - started < 0.1 && updated < 0) {
            runFor(1e-6);
            if ((TIM3->SR & TIM_SR_UIF) != 0u) updated = now() - started;
        }
        EXPECT_NEAR(updated, c.expectUpdateAt, 1.5e-6);
        // After the update: PSC 0 (one count a cycle), ARR 299.
        const uint32_t cnt = TIM3->CNT;
        runFor(10e-6);
        EXPECT_EQ(TIM3->CNT, (cnt + 160u) % 300u);
    }
}

TEST_F(Tim, UpdateGenerationRestartsTheCounterAndFlagsUnlessSuppressed) {
    struct Case {
        const char* name;
        uint32_t cr1;
        bool flagged;
    };
    const Case cases[] = {
        {"plain", 0u, true},
        {"URS: only overflow flags", TIM_CR1_URS, false},
        {"UDIS: no update event", TIM_CR1_UDIS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIM3->CR1 = 0u;
        TIM3->PSC = 0;
        TIM3->ARR = 0xFFFF;
        TIM3->EGR = TIM_EGR_UG;
        TIM3->SR = 0u;
        TIM3->CR1 = c.cr1 | TIM_CR1_CEN;
        runFor(1e-3);
        EXPECT_EQ(TIM3->CNT, 16000u);
        TIM3->EGR = TIM_EGR_UG;
        EXPECT_EQ(TIM3->CNT, 0u);
        EXPECT_EQ((TIM3->SR & TIM_SR_UIF) != 0u, c.flagged);
        EXPECT_EQ(TIM3->EGR, 0u);  // write-only
    }
}

TEST_F(Tim, ARunningCounterGoesOnAtTheNewRateWhenItsBusClockChanges) {
    TIM3->PSC = 0;
    TIM3->ARR = 0xFFFF;
    TIM3->EGR = TIM_EGR_UG;
    TIM3->CR1 = TIM_CR1_CEN;
    runFor(1e-3);
    EXPECT_EQ(TIM3->CNT, 16000u);
    RCC->CFGR = RCC_CFGR_PPRE1_DIV4;  // APB1 4 MHz: the timer clock is twice that
    EXPECT_EQ(TIM3->CNT, 16000u);
    runFor(1e-3);
    EXPECT_EQ(TIM3->CNT, 24000u);
}

TEST_F(Tim, UpdateInterruptIsPendedWhileEnabled) {
    TIM11->PSC = 15;
    TIM11->ARR = 999;
    TIM11->EGR = TIM_EGR_UG;
    TIM11->SR = 0u;
    TIM11->CR1 = TIM_CR1_CEN;
    runFor(1.5e-3);
    EXPECT_EQ(TIM11->SR, TIM_SR_UIF);
    EXPECT_FALSE(host::core().pending(TIM1_TRG_COM_TIM11_IRQn));
    TIM11->DIER = TIM_DIER_UIE;  // a flag already set raises it
    EXPECT_TRUE(host::core().pending(TIM1_TRG_COM_TIM11_IRQn));
}

TEST_F(Tim, PwmDrivesItsPinAtTheWrapAndTheCompareValue) {
    std::vector<std::pair<double, bool>> edges;
    board.watchPin(kPB5, [&edges](sim::TruePs at, bool level) { edges.push_back({sim::toSeconds(at), level}); });
    // TIM3 channel 2, PWM mode 1: high below CCR2 = 250 us, period 1 ms.
    TIM3->PSC = 15;
    TIM3->ARR = 999;
    TIM3->CCMR1 = (6u << 12) | TIM_CCMR1_OC1PE << 8;
    TIM3->CCR2 = 250;
    TIM3->EGR = TIM_EGR_UG;
    TIM3->CCER = TIM_CCER_CC2E;
    alternate(GPIOB, 5, 2);
    const double started = now();
    TIM3->CR1 = TIM_CR1_ARPE | TIM_CR1_CEN;
    runFor(2.1e-3);
    ASSERT_GE(edges.size(), 4u);
    EXPECT_NEAR(edges[0].first - started, 0.0, 1e-7);
    EXPECT_TRUE(edges[0].second);
    EXPECT_NEAR(edges[1].first - started, 250e-6, 1e-7);
    EXPECT_FALSE(edges[1].second);
    EXPECT_NEAR(edges[2].first - started, 1e-3, 1e-7);
    EXPECT_NEAR(edges[3].first - started, 1.25e-3, 1e-7);
    // Active low (CC2P): the levels invert.
    TIM3->CCER = TIM_CCER_CC2E | (TIM_CCER_CC1P << 4);
    EXPECT_TRUE(board.levelOf(kPB5));
    // Output disabled: the pin is no longer driven.
    TIM3->CCER = 0u;
    EXPECT_FALSE(board.levelOf(kPB5));
}

TEST_F(Tim, UnmodelledModesAreReportedOnce) {
    TIM3->CR1 = TIM_CR1_OPM;
    TIM3->CR1 = TIM_CR1_OPM;
    TIM2->SMCR = TIM_SLAVEMODE_TRIGGER;
    TIM2->CCMR1 = 1u | TIM_CCMR1_IC1F;  // input filter
    TIM2->DCR = 1u;
    EXPECT_EQ(diagnosticsWith("TIM3 CR1"), 1);
    EXPECT_EQ(diagnosticsWith("TIM2 SMCR"), 1);
    EXPECT_EQ(diagnosticsWith("TIM2 CCMR1"), 1);
    EXPECT_EQ(diagnosticsWith("TIM2 DCR"), 1);
}

// ---- through the HAL

TIM_HandleTypeDef htim;
DMA_HandleTypeDef hdma;
uint32_t edgeTimes[3];
int captureCallbacks = 0;

TEST_F(Tim, HalCaptureWithDmaFillsItsBufferWithTheEdgeTimes) {
    captureCallbacks = 0;
    std::memset(edgeTimes, 0, sizeof edgeTimes);
    board.driveInput(kPA0, false);
    htim = TIM_HandleTypeDef{};
    htim.Instance = TIM2;
    htim.Init.Prescaler = 0;
    htim.Init.Period = 0xFFFFFFFFu;
    htim.Init.CounterMode = TIM_COUNTERMODE_UP;
    ASSERT_EQ(HAL_TIM_IC_Init(&htim), HAL_OK);
    TIM_IC_InitTypeDef ic{};
    ic.ICPolarity = TIM_INPUTCHANNELPOLARITY_RISING;
    ic.ICSelection = TIM_ICSELECTION_DIRECTTI;
    ASSERT_EQ(HAL_TIM_IC_ConfigChannel(&htim, &ic, TIM_CHANNEL_1), HAL_OK);
    GPIO_InitTypeDef pin{};
    pin.Pin = GPIO_PIN_0;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Alternate = GPIO_AF1_TIM2;
    HAL_GPIO_Init(GPIOA, &pin);
    hdma = DMA_HandleTypeDef{};
    hdma.Instance = DMA1_Stream5;
    hdma.Init.Channel = DMA_CHANNEL_3;
    hdma.Init.Direction = DMA_PERIPH_TO_MEMORY;
    hdma.Init.MemInc = DMA_MINC_ENABLE;
    hdma.Init.PeriphDataAlignment = DMA_PDATAALIGN_WORD;
    hdma.Init.MemDataAlignment = DMA_MDATAALIGN_WORD;
    hdma.Init.Mode = DMA_NORMAL;
    __HAL_LINKDMA(&htim, hdma[TIM_DMA_ID_CC1], hdma);
    ASSERT_EQ(HAL_DMA_Init(&hdma), HAL_OK);
    hdma.XferCpltCallback = TIM_DMACaptureCplt;
    ASSERT_EQ(HAL_DMA_Start_IT(&hdma, reinterpret_cast<HAL_Address>(&TIM2->CCR1),
                               reinterpret_cast<HAL_Address>(edgeTimes), 3),
              HAL_OK);
    TIM2->DIER |= TIM_DIER_CC1DE;
    TIM_CCxChannelCmd(TIM2, TIM_CHANNEL_1, TIM_CCx_ENABLE);
    TIM2->CR1 |= TIM_CR1_CEN;
    uint32_t expected[3];
    for (int i = 0; i < 3; ++i) {
        runFor(1e-3 * (i + 1));
        expected[i] = TIM2->CNT + 2u;
        board.driveInput(kPA0, true);
        board.driveInput(kPA0, false);
    }
    EXPECT_EQ(edgeTimes[0], expected[0]);
    EXPECT_EQ(edgeTimes[1], expected[1]);
    EXPECT_EQ(edgeTimes[2], expected[2]);
    EXPECT_EQ(edgeTimes[1] - edgeTimes[0], static_cast<uint32_t>(2e-3 * kCore));
    // Each stream read took the capture flag with it: no overcapture.
    EXPECT_EQ(TIM2->SR & (TIM_SR_CC1IF | TIM_SR_CC1OF), 0u);
    EXPECT_TRUE(host::core().pending(DMA1_Stream5_IRQn));
}

}  // namespace
