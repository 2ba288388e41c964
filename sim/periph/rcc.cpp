// Reset and clock control.  The external clock (HSE in bypass: the 10 MHz
// reference on OSC_IN) reads ready only while the board's reference is
// present; a crystal on OSC_IN is not modelled.  The PLLs lock at once
// when switched on with a running input (their lock time is not
// modelled), and their configuration registers ignore writes while they
// are on.  The clock switch takes effect at once when the chosen source is
// ready (SWS then shows it) and moves the core onto the new clock; the
// AHB and APB dividers set the bus clocks the other models run on.  MCO1
// drives no level on PA8 (a clock of up to 100 MHz is not simulated edge
// by edge): the model tells the frequency that would be there.
//
// The clock gates (xxxENR) are stored only: the models run every
// peripheral whatever its gate.

#include <cstring>

#include "hal_host.h"
#include "stm32f4xx.h"

RCC_TypeDef hostRCC;

namespace halhost {
namespace {

const char* const kRccNames[] = {
    "CR",       "PLLCFGR",  "CFGR",    "CIR",     "AHB1RSTR", "AHB2RSTR", nullptr,    nullptr,
    "APB1RSTR", "APB2RSTR", nullptr,   nullptr,   "AHB1ENR",  "AHB2ENR",  nullptr,    nullptr,
    "APB1ENR",  "APB2ENR",  nullptr,   nullptr,   "AHB1LPENR", "AHB2LPENR", nullptr,  nullptr,
    "APB1LPENR", "APB2LPENR", nullptr, nullptr,   "BDCR",     "CSR",      nullptr,    nullptr,
    "SSCGR",    "PLLI2SCFGR", nullptr, "DCKCFGR"};
hwreg::BlockName rccName{"RCC", &hostRCC, sizeof hostRCC, kRccNames, sizeof kRccNames / sizeof kRccNames[0]};

constexpr uint32_t kCrWritable =
    RCC_CR_HSION | RCC_CR_HSITRIM | RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_PLLON | RCC_CR_PLLI2SON;
constexpr uint32_t kCrReadyBits = RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY;
constexpr uint32_t kCfgrModelled = RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_MCO1 |
                                   RCC_CFGR_I2SSRC | RCC_CFGR_MCO1PRE;
constexpr uint32_t kResetFlags = 0xFF000000u;

constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// What the core runs on, as last told to the board.
struct CoreClockState {
    simport::CoreClock source = simport::CoreClock::Hsi;
    double multiplier = 1.0;
};
CoreClockState coreClock;

bool hseReady(uint32_t cr) {
    return (cr & RCC_CR_HSEON) != 0u && (cr & RCC_CR_HSEBYP) != 0u && port().referencePresent();
}
bool hsiReady(uint32_t cr) { return (cr & RCC_CR_HSION) != 0u; }
bool pllInputReady(uint32_t cr) {
    return (hostRCC.PLLCFGR.bits & RCC_PLLCFGR_PLLSRC) != 0u ? hseReady(cr) : hsiReady(cr);
}
// A PLL outside its ranges (M 2..63, N 50..432; PLLI2S R 2..7) never locks.
bool pllValid() {
    const uint32_t cfg = hostRCC.PLLCFGR.bits;
    const uint32_t m = cfg & RCC_PLLCFGR_PLLM;
    const uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
    return m >= 2 && n >= 50 && n <= 432;
}
bool plli2sValid() {
    const uint32_t cfg = hostRCC.PLLI2SCFGR.bits;
    const uint32_t m = cfg & RCC_PLLI2SCFGR_PLLI2SM;
    const uint32_t n = (cfg & RCC_PLLI2SCFGR_PLLI2SN) >> RCC_PLLI2SCFGR_PLLI2SN_Pos;
    const uint32_t r = (cfg & RCC_PLLI2SCFGR_PLLI2SR) >> RCC_PLLI2SCFGR_PLLI2SR_Pos;
    return m >= 2 && n >= 50 && n <= 432 && r >= 2;
}
bool pllReady(uint32_t cr) { return (cr & RCC_CR_PLLON) != 0u && pllInputReady(cr) && pllValid(); }
bool plli2sReady(uint32_t cr) { return (cr & RCC_CR_PLLI2SON) != 0u && pllInputReady(cr) && plli2sValid(); }

// The ready flags as the hardware shows them now.
uint32_t crNow() {
    uint32_t cr = hostRCC.CR.bits & ~kCrReadyBits;
    if (hsiReady(cr)) cr |= RCC_CR_HSIRDY;
    if (hseReady(cr)) cr |= RCC_CR_HSERDY;
    if (pllReady(cr)) cr |= RCC_CR_PLLRDY;
    if (plli2sReady(cr)) cr |= RCC_CR_PLLI2SRDY;
    return cr;
}

uint32_t swsSource() { return (hostRCC.CFGR.bits & RCC_CFGR_SWS) >> 2; }

double pllRatio() {
    const uint32_t cfg = hostRCC.PLLCFGR.bits;
    const uint32_t m = cfg & RCC_PLLCFGR_PLLM;
    const uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
    const uint32_t p = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1u) * 2u;
    return m == 0 ? 0.0 : static_cast<double>(n) / m / p;
}

uint32_t ahbShift() { return kAhbShift[(hostRCC.CFGR.bits & RCC_CFGR_HPRE) >> 4]; }

// HCLK must not outrun the flash: wait states for 2.7-3.6 V.
void checkFlashLatency() {
    const uint32_t latency = hostFLASH.ACR.bits & FLASH_ACR_LATENCY;
    static constexpr uint32_t kMaxHz[4] = {30000000u, 64000000u, 90000000u, 100000000u};
    if (latency < 4 && hclkHz() > kMaxHz[latency]) {
        hwreg::unmodelled(&hostFLASH.ACR, "too few wait states for HCLK (the core would read wrong instructions)");
    }
}

// Tells the board what the core runs on when that changed.
void updateCoreClock() {
    CoreClockState next;
    const double ahb = static_cast<double>(1u << ahbShift());
    switch (swsSource()) {
        case RCC_CFGR_SW_PLL:
            next.source = (hostRCC.PLLCFGR.bits & RCC_PLLCFGR_PLLSRC) != 0u ? simport::CoreClock::Pll
                                                                            : simport::CoreClock::Hsi;
            next.multiplier = pllRatio() / ahb;
            break;
        case RCC_CFGR_SW_HSE:
            // The core on the bare reference: not a clock the board offers.
            hwreg::unmodelled(&hostRCC.CFGR, "HSE as the system clock");
            return;
        default:
            next.source = simport::CoreClock::Hsi;
            next.multiplier = 1.0 / ahb;
            break;
    }
    if (next.source == coreClock.source && next.multiplier == coreClock.multiplier) return;
    coreClock = next;
    port().selectCoreClock(next.source, next.multiplier);
    checkFlashLatency();
}

void reset() {
    std::memset(static_cast<void*>(&hostRCC), 0, sizeof hostRCC);
    hostRCC.CR.bits = RCC_CR_HSION | RCC_CR_HSIRDY | (16u << 3);  // 0x0000_0083
    hostRCC.PLLCFGR.bits = 0x24003010u;
    hostRCC.AHB1ENR.bits = 0x00100000u;
    hostRCC.PLLI2SCFGR.bits = 0x20003000u;
    // Reset flags of this reset (flags of earlier resets are not kept).
    switch (resetCause()) {
        case simport::ResetCause::PowerOn:
            hostRCC.CSR.bits = RCC_CSR_BORRSTF | RCC_CSR_PINRSTF | RCC_CSR_PORRSTF;
            break;
        case simport::ResetCause::Watchdog:
            hostRCC.CSR.bits = RCC_CSR_IWDGRSTF | RCC_CSR_PINRSTF;
            break;
        case simport::ResetCause::Software:
            hostRCC.CSR.bits = RCC_CSR_SFTRSTF | RCC_CSR_PINRSTF;
            break;
        case simport::ResetCause::Host:
            hostRCC.CSR.bits = RCC_CSR_PINRSTF;
            break;
    }
    coreClock = CoreClockState{};
}
ModelReset rccReset{&reset};

}  // namespace

uint32_t sysclkHz() {
    switch (swsSource()) {
        case RCC_CFGR_SW_HSE: return HSE_VALUE;
        case RCC_CFGR_SW_PLL: {
            const uint32_t cfg = hostRCC.PLLCFGR.bits;
            const uint64_t in = (cfg & RCC_PLLCFGR_PLLSRC) != 0u ? HSE_VALUE : HSI_VALUE;
            const uint32_t m = cfg & RCC_PLLCFGR_PLLM;
            const uint32_t n = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
            const uint32_t p = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1u) * 2u;
            return m == 0 ? 0u : static_cast<uint32_t>(in * n / m / p);
        }
        default: return HSI_VALUE;
    }
}
uint32_t hclkHz() { return sysclkHz() >> ahbShift(); }
uint32_t pclk1Hz() { return hclkHz() >> kApbShift[(hostRCC.CFGR.bits & RCC_CFGR_PPRE1) >> 10]; }
uint32_t pclk2Hz() { return hclkHz() >> kApbShift[(hostRCC.CFGR.bits & RCC_CFGR_PPRE2) >> 13]; }

// PLLI2S output R, nominal (from HSE_VALUE or HSI_VALUE): with the core
// clock it forms an exact ratio, as both come from the same input.  0
// while it is not locked or not configured.
uint32_t i2sClockHz() {
    const uint32_t cfg = hostRCC.PLLI2SCFGR.bits;
    const uint32_t m = cfg & RCC_PLLI2SCFGR_PLLI2SM;
    const uint32_t n = (cfg & RCC_PLLI2SCFGR_PLLI2SN) >> RCC_PLLI2SCFGR_PLLI2SN_Pos;
    const uint32_t r = (cfg & RCC_PLLI2SCFGR_PLLI2SR) >> RCC_PLLI2SCFGR_PLLI2SR_Pos;
    if (!plli2sReady(hostRCC.CR.bits)) return 0;
    const uint64_t in = (hostRCC.PLLCFGR.bits & RCC_PLLCFGR_PLLSRC) != 0u ? HSE_VALUE : HSI_VALUE;
    return static_cast<uint32_t>(in / m * n / r);
}

// TIMPRE = 0: the APB clock when its divider is 1, else twice it.
// TIMPRE = 1: HCLK when the divider is 1, 2 or 4, else four times it.
uint32_t timerClockHz(const TIM_TypeDef* tim) {
    const bool onApb2 = tim == &hostTIM11;
    const uint32_t code = onApb2 ? (hostRCC.CFGR.bits & RCC_CFGR_PPRE2) >> 13 : (hostRCC.CFGR.bits & RCC_CFGR_PPRE1) >> 10;
    const uint32_t pclk = onApb2 ? pclk2Hz() : pclk1Hz();
    if ((hostRCC.DCKCFGR.bits & RCC_DCKCFGR_TIMPRE) != 0u) return kApbShift[code] <= 2 ? hclkHz() : 4 * pclk;
    return kApbShift[code] == 0 ? pclk : 2 * pclk;
}

// The frequency MCO1 puts out on PA8 (0 while PA8 is not in its MCO
// function).
uint32_t mco1Hz() {
    if (!pinHasFunction(simport::pinId('A', 8), 0)) return 0;
    const uint32_t cfgr = hostRCC.CFGR.bits;
    uint32_t hz = 0;
    switch ((cfgr & RCC_CFGR_MCO1) >> 21) {
        case 0: hz = HSI_VALUE; break;
        case 1: hz = 0; break;  // no LSE on this board
        case 2: hz = hseReady(hostRCC.CR.bits) ? HSE_VALUE : 0; break;
        default: {
            const uint32_t cfg = hostRCC.PLLCFGR.bits;
            const uint64_t in = (cfg & RCC_PLLCFGR_PLLSRC) != 0u ? HSE_VALUE : HSI_VALUE;
            hz = pllReady(hostRCC.CR.bits) ? static_cast<uint32_t>(in * pllRatio() + 0.5) : 0;
            break;
        }
    }
    const uint32_t pre = (cfgr & RCC_CFGR_MCO1PRE) >> 24;
    return pre < 4 ? hz : hz / (pre - 2);  // 100 /2, 101 /3, 110 /4, 111 /5
}

}  // namespace halhost

namespace hwreg {

using halhost::crNow;

uint32_t rccCrRead(const volatile uint32_t&, uint32_t mask) { return crNow() & mask; }

void rccCrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value & ~halhost::kCrReadyBits & ~RCC_CR_HSICAL, halhost::kCrWritable);
    const uint32_t before = reg;
    uint32_t next = (before & ~halhost::kCrWritable) | (value & halhost::kCrWritable);
    // HSEBYP is written only while the HSE is off.
    if ((before & RCC_CR_HSEON) != 0u) next = (next & ~RCC_CR_HSEBYP) | (before & RCC_CR_HSEBYP);
    // A clock that drives the core is not switched off.
    const uint32_t source = halhost::swsSource();
    if (source == RCC_CFGR_SW_HSI) next |= RCC_CR_HSION;
    if (source == RCC_CFGR_SW_HSE) next |= RCC_CR_HSEON;
    if (source == RCC_CFGR_SW_PLL) {
        next |= RCC_CR_PLLON;
        next |= (hostRCC.PLLCFGR.bits & RCC_PLLCFGR_PLLSRC) != 0u ? RCC_CR_HSEON : RCC_CR_HSION;
    }
    if ((next & RCC_CR_HSEON) != 0u && (next & RCC_CR_HSEBYP) == 0u) {
        unmodelled(&reg, "HSE with a crystal (only the bypass is modelled)");
    }
    reg = next;
}

void rccPllcfgrWrite(volatile uint32_t& reg, uint32_t value) {
    // Writable only while the PLL is off and unlocked (PLLI2S shares its
    // source bit).
    const uint32_t cr = crNow();
    if ((cr & (RCC_CR_PLLON | RCC_CR_PLLRDY)) != 0u) return;
    if ((value & RCC_PLLCFGR_PLLSRC) != (reg & RCC_PLLCFGR_PLLSRC) && (cr & RCC_CR_PLLI2SON) != 0u) {
        value = (value & ~RCC_PLLCFGR_PLLSRC) | (reg & RCC_PLLCFGR_PLLSRC);
    }
    reg = value;
}

void rccCfgrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value & ~RCC_CFGR_SWS, halhost::kCfgrModelled);
    uint32_t next = (value & ~RCC_CFGR_SWS) | (reg & RCC_CFGR_SWS);
    // The switch takes effect when the chosen clock is ready.
    const uint32_t sw = value & RCC_CFGR_SW;
    const uint32_t cr = crNow();
    const bool ready = sw == RCC_CFGR_SW_HSI   ? (cr & RCC_CR_HSIRDY) != 0u
                       : sw == RCC_CFGR_SW_HSE ? (cr & RCC_CR_HSERDY) != 0u
                       : sw == RCC_CFGR_SW_PLL ? (cr & RCC_CR_PLLRDY) != 0u
                                               : false;
    if (ready) next = (next & ~RCC_CFGR_SWS) | (sw << 2);
    const uint32_t before = reg;
    reg = next;
    halhost::updateCoreClock();
    constexpr uint32_t kClockFields = RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2;
    if (((before ^ next) & kClockFields) != 0u) halhost::timerClocksChanged();
}

void rccEnableWrite(volatile uint32_t& reg, uint32_t value) { reg = value; }

void rccCsrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, RCC_CSR_LSION | RCC_CSR_RMVF | halhost::kResetFlags);
    uint32_t next = reg & halhost::kResetFlags;
    if ((value & RCC_CSR_RMVF) != 0u) next = 0;  // clears every reset flag
    // The LSI is ready as soon as it runs (start-up time not modelled).
    if ((value & RCC_CSR_LSION) != 0u) next |= RCC_CSR_LSION | RCC_CSR_LSIRDY;
    reg = next;
}

void rccPlli2scfgrWrite(volatile uint32_t& reg, uint32_t value) {
    if ((crNow() & (RCC_CR_PLLI2SON | RCC_CR_PLLI2SRDY)) != 0u) return;  // only while off
    reg = value;
}

void rccDckcfgrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, RCC_DCKCFGR_TIMPRE);
    const uint32_t before = reg;
    reg = value;
    if (((before ^ value) & RCC_DCKCFGR_TIMPRE) != 0u) halhost::timerClocksChanged();
}

}  // namespace hwreg
