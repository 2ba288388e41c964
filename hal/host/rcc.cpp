// Clock controller.  HSE bypass is ready only while the board's reference
// oscillator is present; the PLL needs a ready HSE; the switch to the PLL
// moves the core onto reference x PLLN / PLLM / PLLP.  With no reference the
// HSE start-up times out (HSE_STARTUP_TIMEOUT, 100 ms of HAL ticks) and the
// core stays on the 16 MHz HSI, which the switch status (SWS) then shows.

#include <cstring>

#include "hal_host.h"
#include "runtime.h"

// Keeps the clock tree twice: as register bits in hostRCC for code that reads flags, and as plain
// numbers in clk, from which the frequency functions compute their results on each call.
// HAL_RCC_OscConfig makes the sources ready and records the PLL set-up; HAL_RCC_ClockConfig then
// selects a source, sets the bus dividers and moves the simulated core. That order matters,
// because a source whose ready flag is not set is refused. The timer and I2S models take their
// rates from here.
RCC_TypeDef hostRCC;

namespace halhost {
namespace {

constexpr uint32_t kHseStartupTimeoutMs = 100;

// The defaults describe the tree after reset: the core on HSI with undivided buses. The i2s member
// starts zeroed, which i2sClockHz reads as "not configured yet".
struct ClockState {
    uint32_t pllm = 16, plln = 192, pllp = 2, pllq = 4;
    bool pllFromHse = false;
    uint32_t ahbDiv = 1, apb1Div = 1, apb2Div = 1;
    uint32_t sysclkSource = RCC_SYSCLKSOURCE_HSI;
    uint32_t flashLatency = 0;
    RCC_PeriphCLKInitTypeDef i2s{};
};
ClockState clk;

void reset() {
    std::memset(&hostRCC, 0, sizeof hostRCC);
    hostRCC.CR = RCC_CR_HSION | RCC_CR_HSIRDY;
    hostRCC.CFGR = RCC_CFGR_SWS_HSI;
    hostRCC.PLLCFGR = 0x24003010u;     // reset values
    hostRCC.PLLI2SCFGR = 0x20003000u;
    clk = ClockState{};
    // The memset above cleared CSR, so at most one cause flag is set; a reset for another cause
    // leaves both clear.
    if (resetCause() == simport::ResetCause::Watchdog) {
        hostRCC.CSR |= RCC_CSR_IWDGRSTF;
    } else if (resetCause() == simport::ResetCause::PowerOn) {
        hostRCC.CSR |= RCC_CSR_PORRSTF;
    }
}
ModelReset rccReset{&reset};

uint32_t pllOutputHz() {
    const uint32_t in = clk.pllFromHse ? HSE_VALUE : HSI_VALUE;
    // Divides by PLLM first, which keeps the product small enough for 32 bits but drops any
    // fraction of a hertz there. With the defaults, 16 MHz / 16 * 192 / 2 gives 96 MHz.
    return in / clk.pllm * clk.plln / clk.pllp;
}

// Waits for a ready flag the way the vendor driver does: polling the HAL
// tick until the timeout.
bool waitReady(bool (*ready)(), uint32_t timeoutMs) {
    const uint32_t start = HAL_GetTick();
    while (!ready()) {
        // The unsigned difference stays right when the tick wraps. The comparison is strict: with
        // a start at 1000 and a timeout of 100, the wait fails at the first poll that sees 1101 or
        // later.
        if (HAL_GetTick() - start > timeoutMs) {
            return false;
        }
        // Lets simulated time pass between polls; without it neither the tick nor the flag could
        // move on.
        coreSpinCycles(500);
    }
    return true;
}

}  // namespace

uint32_t sysclkHz() {
    switch (clk.sysclkSource) {
        case RCC_SYSCLKSOURCE_PLLCLK:
            return pllOutputHz();
        case RCC_SYSCLKSOURCE_HSE:
            return HSE_VALUE;
        default:
            return HSI_VALUE;
    }
}
uint32_t hclkHz() { return sysclkHz() / clk.ahbDiv; }
uint32_t pclk1Hz() { return hclkHz() / clk.apb1Div; }
uint32_t pclk2Hz() { return hclkHz() / clk.apb2Div; }

uint32_t i2sClockHz() {
    // PLLI2S shares the main PLL's input; reset values M 16, N 192, R 2
    // until the firmware configures it.
    const uint32_t in = clk.pllFromHse ? HSE_VALUE : HSI_VALUE;
    // The test for 0 also protects the divisions by M and R below.
    const uint32_t m = clk.i2s.PLLI2S.PLLI2SM != 0 ? clk.i2s.PLLI2S.PLLI2SM : 16;
    const uint32_t n = clk.i2s.PLLI2S.PLLI2SN != 0 ? clk.i2s.PLLI2S.PLLI2SN : 192;
    const uint32_t r = clk.i2s.PLLI2S.PLLI2SR != 0 ? clk.i2s.PLLI2S.PLLI2SR : 2;
    return static_cast<uint32_t>(static_cast<uint64_t>(in) / m * n / r);
}

// A timer runs at its bus clock when the APB divider is 1 and at twice that otherwise. With HCLK
// at 96 MHz, a divider of 2 gives 2 * 48 = 96 MHz and a divider of 4 gives 2 * 24 = 48 MHz.
uint32_t timerClockHz(const TIM_TypeDef* tim) {
    const bool onApb2 = tim == &hostTIM11;
    const uint32_t div = onApb2 ? clk.apb2Div : clk.apb1Div;
    const uint32_t pclk = onApb2 ? pclk2Hz() : pclk1Hz();
    return div == 1 ? pclk : 2 * pclk;
}

}  // namespace halhost

using namespace halhost;

namespace {
uint32_t apbDivider(uint32_t code) { return code == RCC_HCLK_DIV2 ? 2 : code == RCC_HCLK_DIV4 ? 4 : 1; }
}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* init) {
    if (init == nullptr) return HAL_ERROR;
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u && init->HSEState != RCC_HSE_OFF) {
        hostRCC.CR |= RCC_CR_HSEON | (init->HSEState == RCC_HSE_BYPASS ? RCC_CR_HSEBYP : 0u);
        const bool ok = waitReady([] { return port().referencePresent(); }, kHseStartupTimeoutMs);
        // Returning here leaves HSERDY clear and the PLL untouched, so a later request for either
        // source is refused.
        if (!ok) {
            return HAL_TIMEOUT;
        }
        hostRCC.CR |= RCC_CR_HSERDY;
    }
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0u && init->LSIState == RCC_LSI_ON) {
        hostRCC.CSR |= RCC_CSR_LSION | RCC_CSR_LSIRDY;
    }
    if (init->PLL.PLLState == RCC_PLL_ON) {
        // Both checks come before clk is written, so a refused PLL set-up leaves the earlier
        // factors in force.
        if (init->PLL.PLLSource == RCC_PLLSOURCE_HSE && (hostRCC.CR & RCC_CR_HSERDY) == 0u) {
            return HAL_ERROR;
        }
        if (init->PLL.PLLM < 2 || init->PLL.PLLN < 50 || init->PLL.PLLP == 0) {
            return HAL_ERROR;
        }
        clk.pllm = init->PLL.PLLM;
        clk.plln = init->PLL.PLLN;
        clk.pllp = init->PLL.PLLP;
        clk.pllq = init->PLL.PLLQ;
        clk.pllFromHse = init->PLL.PLLSource == RCC_PLLSOURCE_HSE;
        // The set-up as the register holds it (read by the I2S clock).
        hostRCC.PLLCFGR = (hostRCC.PLLCFGR & (1u << 29)) | (init->PLL.PLLM & 0x3Fu) | ((init->PLL.PLLN & 0x1FFu) << 6) |
                          (((init->PLL.PLLP / 2u - 1u) & 3u) << 16) | init->PLL.PLLSource |
                          ((init->PLL.PLLQ & 0xFu) << 24);
        hostRCC.CR |= RCC_CR_PLLON | RCC_CR_PLLRDY;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* init, uint32_t flashLatency) {
    if (init == nullptr) return HAL_ERROR;
    clk.flashLatency = flashLatency;
    if ((init->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        if (init->SYSCLKSource == RCC_SYSCLKSOURCE_PLLCLK && (hostRCC.CR & RCC_CR_PLLRDY) == 0u) {
            return HAL_ERROR;
        }
        if (init->SYSCLKSource == RCC_SYSCLKSOURCE_HSE && (hostRCC.CR & RCC_CR_HSERDY) == 0u) {
            return HAL_ERROR;
        }
        clk.sysclkSource = init->SYSCLKSource;
    }
    if ((init->ClockType & RCC_CLOCKTYPE_HCLK) != 0u) clk.ahbDiv = 1;
    if ((init->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) clk.apb1Div = apbDivider(init->APB1CLKDivider);
    if ((init->ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) clk.apb2Div = apbDivider(init->APB2CLKDivider);
    // Worked out from clk rather than from the request, so a call that changes only the bus
    // dividers keeps reporting the source already in use.
    uint32_t sws = RCC_CFGR_SWS_HSI;
    if (clk.sysclkSource == RCC_SYSCLKSOURCE_PLLCLK) {
        sws = RCC_CFGR_SWS_PLL;
        // The ratio of core clock to PLL input, in floating point so that no fraction is lost: 192
        // / 16 / 2 gives 6.
        const double ratio = static_cast<double>(clk.plln) / clk.pllm / clk.pllp / clk.ahbDiv;
        port().selectCoreClock(clk.pllFromHse ? simport::CoreClock::Pll : simport::CoreClock::Hsi, ratio);
    } else if (clk.sysclkSource == RCC_SYSCLKSOURCE_HSE) {
        sws = RCC_CFGR_SWS_HSE;
    }
    hostRCC.CFGR = (hostRCC.CFGR & ~RCC_CFGR_SWS) | sws;
    // Stored before HAL_InitTick, so that a tick set-up based on SystemCoreClock sees the new
    // rate.
    SystemCoreClock = hclkHz();
    return HAL_InitTick(uwTickPrio);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* init) {
    if (init == nullptr) return HAL_ERROR;
    // The I2S driver reads the rate when it initialises and when it starts a transfer; a transfer
    // already running keeps the half length it computed then.
    clk.i2s = *init;
    hostRCC.PLLI2SCFGR = (init->PLLI2S.PLLI2SM & 0x3Fu) | ((init->PLLI2S.PLLI2SN & 0x1FFu) << 6) |
                         ((init->PLLI2S.PLLI2SR & 7u) << 28);
    return HAL_OK;
}

void HAL_RCC_MCOConfig(uint32_t, uint32_t, uint32_t) {}

// Turns the stored dividers back into HAL codes, the reverse of apbDivider. Both pointers are
// written without a check and must be valid.
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* c, uint32_t* latency) {
    c->ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    c->SYSCLKSource = clk.sysclkSource;
    c->AHBCLKDivider = RCC_SYSCLK_DIV1;
    c->APB1CLKDivider = clk.apb1Div == 2 ? RCC_HCLK_DIV2 : clk.apb1Div == 4 ? RCC_HCLK_DIV4 : RCC_HCLK_DIV1;
    c->APB2CLKDivider = clk.apb2Div == 2 ? RCC_HCLK_DIV2 : clk.apb2Div == 4 ? RCC_HCLK_DIV4 : RCC_HCLK_DIV1;
    *latency = clk.flashLatency;
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return sysclkHz(); }
uint32_t HAL_RCC_GetHCLKFreq(void) { return hclkHz(); }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return pclk1Hz(); }
uint32_t HAL_RCC_GetPCLK2Freq(void) { return pclk2Hz(); }
