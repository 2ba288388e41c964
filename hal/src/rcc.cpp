// Reset and clock control: oscillators, the main PLL and PLLI2S, the
// system clock switch, the bus dividers, the MCO1 output, and the clock
// frequencies as the registers give them.
//
// Bring-up order: HSEBYP before HSEON (the bypass bit is writable only
// while the oscillator is off); the PLL is configured only while it is off
// and unlocked; the flash latency is raised before HCLK rises and lowered
// only after it has fallen; the APB dividers go to /16 while the AHB
// divider changes, so that no bus is ever over its limit.

#include "hal_wait.h"
#include "stm32f4xx_hal.h"

using hal::setField;
using hal::waitFor;

namespace {

// HPRE code (bits 7:4 of CFGR) to shift of the divider.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// PPRE code (3 bits) to shift.
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint32_t kPpre2Shift = 3;  // PPRE2 is PPRE1's field 3 bits up

bool crFlag(uint32_t flag) { return (RCC->CR & flag) != 0u; }

// SWS reports the source really in use, not the one asked for in SW. Shifting it down by 2 puts it
// in the form of the RCC_SYSCLKSOURCE_ values: with the PLL selected the field reads 0x8, and 0x8
// >> 2 is 2.
uint32_t systemSource() { return (RCC->CFGR & RCC_CFGR_SWS) >> 2; }

bool pllDrivesCore() { return systemSource() == RCC_SYSCLKSOURCE_PLLCLK; }

// The HSE counts as in use when it feeds the core directly and also when it does so through the
// main PLL.
bool hseDrivesCore() {
    return systemSource() == RCC_SYSCLKSOURCE_HSE ||
           (pllDrivesCore() && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) == RCC_PLLSOURCE_HSE);
}

// A request while the HSE clocks the core touches no register: off is refused, and a request to
// keep it running succeeds. Otherwise the oscillator is stopped first, whatever its state, and
// restarted from there if asked.
HAL_StatusTypeDef configureHse(uint32_t state) {
    if (hseDrivesCore()) {
        // The HSE clocks the core: it cannot be switched off or changed.
        return (state == RCC_HSE_OFF && crFlag(RCC_CR_HSERDY)) ? HAL_ERROR : HAL_OK;
    }
    RCC->CR &= ~RCC_CR_HSEON;
    RCC->CR &= ~RCC_CR_HSEBYP;  // writable now that the oscillator is off
    if (state == RCC_HSE_OFF) {
        const uint32_t start = HAL_GetTick();
        return waitFor([] { return !crFlag(RCC_CR_HSERDY); }, start, HSE_STARTUP_TIMEOUT) ? HAL_OK : HAL_TIMEOUT;
    }
    // Bypass is tested as a bit of the state and has to be set before HSEON, after which it can no
    // longer be written.
    if ((state & RCC_CR_HSEBYP) != 0u) RCC->CR |= RCC_CR_HSEBYP;
    RCC->CR |= RCC_CR_HSEON;
    const uint32_t start = HAL_GetTick();
    return waitFor([] { return crFlag(RCC_CR_HSERDY); }, start, HSE_STARTUP_TIMEOUT) ? HAL_OK : HAL_TIMEOUT;
}

// Switching off is refused while the HSI is the system clock itself. Switching on rewrites the
// trim as well, so a caller must supply a calibration value even if the HSI already runs.
HAL_StatusTypeDef configureHsi(uint32_t state, uint32_t calibration) {
    if (state == RCC_HSI_OFF) {
        if (systemSource() == RCC_SYSCLKSOURCE_HSI) return HAL_ERROR;
        RCC->CR &= ~RCC_CR_HSION;
        const uint32_t start = HAL_GetTick();
        return waitFor([] { return !crFlag(RCC_CR_HSIRDY); }, start, HSI_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
    }
    // HSITRIM starts at bit 3, so a calibration of 16 becomes 0x80. The mask drops bits of a
    // larger value that would spill into neighbouring fields.
    setField(RCC->CR, RCC_CR_HSITRIM, calibration << 3);
    RCC->CR |= RCC_CR_HSION;
    const uint32_t start = HAL_GetTick();
    return waitFor([] { return crFlag(RCC_CR_HSIRDY); }, start, HSI_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

// One wait serves both directions: it ends when LSIRDY equals the requested state.
HAL_StatusTypeDef configureLsi(uint32_t state) {
    const bool on = state == RCC_LSI_ON;
    if (on) {
        RCC->CSR |= RCC_CSR_LSION;
    } else {
        RCC->CSR &= ~RCC_CSR_LSION;
    }
    const uint32_t start = HAL_GetTick();
    const bool done =
        waitFor([on] { return ((RCC->CSR & RCC_CSR_LSIRDY) != 0u) == on; }, start, LSI_TIMEOUT_VALUE);
    return done ? HAL_OK : HAL_TIMEOUT;
}

// Checks each factor's range by itself; the frequencies they produce together are left to the
// caller. pllConfigWord relies on the PLLP check, since a PLLP of 0 would wrap around in its
// subtraction.
bool pllParametersValid(const RCC_PLLInitTypeDef& pll) {
    const bool pValid = pll.PLLP == 2 || pll.PLLP == 4 || pll.PLLP == 6 || pll.PLLP == 8;
    return (pll.PLLSource == RCC_PLLSOURCE_HSI || pll.PLLSource == RCC_PLLSOURCE_HSE) && pll.PLLM >= 2 &&
           pll.PLLM <= 63 && pll.PLLN >= 50 && pll.PLLN <= 432 && pValid && pll.PLLQ >= 2 && pll.PLLQ <= 15;
}

// PLLP is stored as a code, half the divider less one: 2, 4, 6 and 8 become 0, 1, 2 and 3.
// PLLSource is already in its register position.
uint32_t pllConfigWord(const RCC_PLLInitTypeDef& pll) {
    return pll.PLLSource | (pll.PLLM << RCC_PLLCFGR_PLLM_Pos) | (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) |
           (((pll.PLLP >> 1) - 1u) << RCC_PLLCFGR_PLLP_Pos) | (pll.PLLQ << RCC_PLLCFGR_PLLQ_Pos);
}

constexpr uint32_t kPllFields =
    RCC_PLLCFGR_PLLSRC | RCC_PLLCFGR_PLLM | RCC_PLLCFGR_PLLN | RCC_PLLCFGR_PLLP | RCC_PLLCFGR_PLLQ;

// Returns only after PLLRDY has followed the request, or with HAL_TIMEOUT.
HAL_StatusTypeDef configurePll(const RCC_PLLInitTypeDef& pll) {
    if (pllDrivesCore()) {
        // The PLL clocks the core: only its present configuration is fine.
        if (pll.PLLState == RCC_PLL_OFF) return HAL_ERROR;
        // Asking again for the running configuration succeeds, so the same set-up can be repeated
        // once the core is on the PLL.
        return pllParametersValid(pll) && (RCC->PLLCFGR & kPllFields) == pllConfigWord(pll) ? HAL_OK : HAL_ERROR;
    }
    // Parameters are checked before PLLON is cleared, so a bad request leaves a running PLL as it
    // was.
    if (pll.PLLState == RCC_PLL_ON && !pllParametersValid(pll)) return HAL_ERROR;
    RCC->CR &= ~RCC_CR_PLLON;
    uint32_t start = HAL_GetTick();
    if (!waitFor([] { return !crFlag(RCC_CR_PLLRDY); }, start, PLL_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    if (pll.PLLState == RCC_PLL_OFF) return HAL_OK;
    // Reserved bits keep what they read.
    setField(RCC->PLLCFGR, kPllFields, pllConfigWord(pll));
    RCC->CR |= RCC_CR_PLLON;
    start = HAL_GetTick();
    return waitFor([] { return crFlag(RCC_CR_PLLRDY); }, start, PLL_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

// The read-back confirms that the flash has taken the new wait states before the caller goes on to
// change the clock.
HAL_StatusTypeDef setFlashLatency(uint32_t latency) {
    setField(FLASH->ACR, FLASH_ACR_LATENCY, latency);
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency ? HAL_OK : HAL_ERROR;
}

bool sourceReady(uint32_t source) {
    switch (source) {
        case RCC_SYSCLKSOURCE_HSE: return crFlag(RCC_CR_HSERDY);
        case RCC_SYSCLKSOURCE_PLLCLK: return crFlag(RCC_CR_PLLRDY);
        default: return crFlag(RCC_CR_HSIRDY);
    }
}

}  // namespace

// Oscillators come before the PLL so that its input is already stable when it starts. The first
// failure ends the call, and the steps done before it stay in effect.
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* init) {
    if (init == nullptr) return HAL_ERROR;
    HAL_StatusTypeDef status = HAL_OK;
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
        status = configureHse(init->HSEState);
        if (status != HAL_OK) return status;
    }
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0u) {
        status = configureHsi(init->HSIState, init->HSICalibrationValue);
        if (status != HAL_OK) return status;
    }
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_LSI) != 0u) {
        status = configureLsi(init->LSIState);
        if (status != HAL_OK) return status;
    }
    // This board has no 32.768 kHz crystal.
    if ((init->OscillatorType & RCC_OSCILLATORTYPE_LSE) != 0u) return HAL_ERROR;
    if (init->PLL.PLLState != RCC_PLL_NONE) status = configurePll(init->PLL);
    return status;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* init, uint32_t flashLatency) {
    if (init == nullptr || flashLatency > FLASH_LATENCY_3) return HAL_ERROR;
    const uint32_t latencyBefore = FLASH->ACR & FLASH_ACR_LATENCY;
    // More wait states must be in force before the clock gets faster; the opposite case waits
    // until after the switch.
    if (flashLatency > latencyBefore && setFlashLatency(flashLatency) != HAL_OK) return HAL_ERROR;

    if ((init->ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
        if ((init->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) setField(RCC->CFGR, RCC_CFGR_PPRE1, RCC_CFGR_PPRE1_DIV16);
        if ((init->ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) setField(RCC->CFGR, RCC_CFGR_PPRE2, RCC_CFGR_PPRE2_DIV16);
        setField(RCC->CFGR, RCC_CFGR_HPRE, init->AHBCLKDivider);
    }
    if ((init->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
        const uint32_t source = init->SYSCLKSource;
        // The range check leaves HSI, HSE and PLL, so the default case of sourceReady stands for
        // the HSI alone.
        if (source > RCC_SYSCLKSOURCE_PLLCLK || !sourceReady(source)) return HAL_ERROR;
        setField(RCC->CFGR, RCC_CFGR_SW, source);
        const uint32_t start = HAL_GetTick();
        // Writing SW is only a request; the switch is complete when SWS shows the same source.
        if (!waitFor([source] { return systemSource() == source; }, start, CLOCKSWITCH_TIMEOUT_VALUE)) {
            return HAL_TIMEOUT;
        }
    }
    if (flashLatency < latencyBefore && setFlashLatency(flashLatency) != HAL_OK) return HAL_ERROR;

    if ((init->ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) setField(RCC->CFGR, RCC_CFGR_PPRE1, init->APB1CLKDivider);
    if ((init->ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
        // Both APB dividers are given in PPRE1's encoding. A divide by 2 is 0x1000 there and
        // becomes 0x8000 in PPRE2.
        setField(RCC->CFGR, RCC_CFGR_PPRE2, init->APB2CLKDivider << kPpre2Shift);
    }
    SystemCoreClockUpdate();
    // The time base is set up again at its present priority because its input clock may have
    // changed. SystemCoreClock is refreshed first, so that an HAL_InitTick that reads it gets the
    // new value.
    return HAL_InitTick(uwTickPrio);
}

// Selections without I2S succeed and change nothing. HAL_I2S_Init has to come after this call:
// until PLLI2SRDY is set it computes with a clock of 0 and rejects the divider.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* init) {
    if (init == nullptr) return HAL_ERROR;
    if ((init->PeriphClockSelection & RCC_PERIPHCLK_I2S) == 0u) return HAL_OK;
    const RCC_PLLI2SInitTypeDef& p = init->PLLI2S;
    if (p.PLLI2SM < 2 || p.PLLI2SM > 63 || p.PLLI2SN < 50 || p.PLLI2SN > 432 || p.PLLI2SR < 2 || p.PLLI2SR > 7) {
        return HAL_ERROR;
    }
    RCC->CR &= ~RCC_CR_PLLI2SON;
    uint32_t start = HAL_GetTick();
    if (!waitFor([] { return !crFlag(RCC_CR_PLLI2SRDY); }, start, PLLI2S_TIMEOUT_VALUE)) return HAL_TIMEOUT;
    RCC->CFGR &= ~RCC_CFGR_I2SSRC;  // I2S kernel clock from PLLI2S
    // The whole register is written, not single fields. M 25, N 192 and R 2 give 0x20003019.
    RCC->PLLI2SCFGR = p.PLLI2SM | (p.PLLI2SN << RCC_PLLI2SCFGR_PLLI2SN_Pos) | (p.PLLI2SR << RCC_PLLI2SCFGR_PLLI2SR_Pos);
    RCC->CR |= RCC_CR_PLLI2SON;
    start = HAL_GetTick();
    return waitFor([] { return crFlag(RCC_CR_PLLI2SRDY); }, start, PLLI2S_TIMEOUT_VALUE) ? HAL_OK : HAL_TIMEOUT;
}

// MCO1 on PA8: source and prescaler first, then the pin to its function.
void HAL_RCC_MCOConfig(uint32_t mco, uint32_t source, uint32_t divider) {
    if (mco != RCC_MCO1) return;
    setField(RCC->CFGR, RCC_CFGR_MCO1 | RCC_CFGR_MCO1PRE, source | divider);
    // The port needs its clock before HAL_GPIO_Init can write its registers.
    __HAL_RCC_GPIOA_CLK_ENABLE();
    GPIO_InitTypeDef pin{};
    pin.Pin = GPIO_PIN_8;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF0_MCO;
    HAL_GPIO_Init(GPIOA, &pin);
}

// The inverse of HAL_RCC_ClockConfig: dividers come back in the encoding it accepts, so a caller
// can read, alter one field and pass the structure on.
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* clk, uint32_t* flashLatency) {
    if (clk == nullptr || flashLatency == nullptr) return;
    const uint32_t cfgr = RCC->CFGR;
    clk->ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk->SYSCLKSource = cfgr & RCC_CFGR_SW;
    clk->AHBCLKDivider = cfgr & RCC_CFGR_HPRE;
    clk->APB1CLKDivider = cfgr & RCC_CFGR_PPRE1;
    clk->APB2CLKDivider = (cfgr & RCC_CFGR_PPRE2) >> kPpre2Shift;
    *flashLatency = FLASH->ACR & FLASH_ACR_LATENCY;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    switch (systemSource()) {
        case RCC_SYSCLKSOURCE_HSE: return HSE_VALUE;
        case RCC_SYSCLKSOURCE_PLLCLK: {
            const uint32_t cfg = RCC->PLLCFGR;
            // 64 bits are needed because the product is formed before dividing: 25 MHz times 192
            // is 4,800,000,000, beyond 32 bits. With M 25 and P 2 the result is 96 MHz.
            const uint64_t in = (cfg & RCC_PLLCFGR_PLLSRC) != 0u ? HSE_VALUE : HSI_VALUE;
            const uint32_t m = (cfg & RCC_PLLCFGR_PLLM) >> RCC_PLLCFGR_PLLM_Pos;
            const uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
            const uint32_t p = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1u) * 2u;
            return m == 0 ? 0u : static_cast<uint32_t>(in * n / m / p);
        }
        default: return HSI_VALUE;
    }
}

// Code 9 has shift 2, so 96 MHz becomes 24 MHz. The table skips shift 5 because the AHB has no
// divide by 32.
uint32_t HAL_RCC_GetHCLKFreq(void) {
    return HAL_RCC_GetSysClockFreq() >> kAhbShift[(RCC->CFGR & RCC_CFGR_HPRE) >> 4];
}

uint32_t HAL_RCC_GetPCLK1Freq(void) { return HAL_RCC_GetHCLKFreq() >> kApbShift[(RCC->CFGR & RCC_CFGR_PPRE1) >> 10]; }

uint32_t HAL_RCC_GetPCLK2Freq(void) { return HAL_RCC_GetHCLKFreq() >> kApbShift[(RCC->CFGR & RCC_CFGR_PPRE2) >> 13]; }

// SystemCoreClock holds HCLK, after the AHB divider, and is only as current as the last call made
// here.
void SystemCoreClockUpdate(void) { SystemCoreClock = HAL_RCC_GetHCLKFreq(); }
