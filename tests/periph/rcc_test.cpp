// RCC, FLASH ACR and PWR through their registers, and the clock set-up of
// the HAL against the models: the register words the reference manual
// gives for this board's clock tree.

#include <string>

#include "cmsis_os.h"
#include "hal_host.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

// Creates no thread, so the clock registers are driven by the test bodies, which play the core.
void idleFirmware() { osKernelStart(); }

// Boots an idle chip with a 10 MHz reference attached; a test then either writes the registers
// itself or calls configureClocks() for the full set-up.
class Rcc : public testsupport::SimFixture {
protected:
    Rcc() {
        board.setReference(&reference);
        boot(&idleFirmware);
    }
    // Counts messages, not occurrences: a message containing the text twice still adds one.
    int diagnosticsWith(const std::string& part) const {
        int n = 0;
        for (const std::string& d : diagnostics) n += d.find(part) != std::string::npos;
        return n;
    }
    // Changing the reference is not enough by itself; the board has to be told to look at it
    // again. The tests read the ready flags straight afterwards, with no simulated time run in
    // between.
    void losesReference(bool lost) {
        reference.setPresent(!lost);
        board.referenceChanged();
    }
    // The board's clock set-up as the firmware does it.
    void configureClocks() {
        // The PWR registers need their bus clock before the voltage scale can be written.
        __HAL_RCC_PWR_CLK_ENABLE();
        __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);
        RCC_OscInitTypeDef osc{};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
        osc.HSEState = RCC_HSE_BYPASS;
        osc.LSIState = RCC_LSI_ON;
        osc.PLL.PLLState = RCC_PLL_ON;
        osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
        // 10 MHz / 5 gives a 2 MHz PLL input, times 100 a 200 MHz VCO, and divided by 2 the 100
        // MHz system clock.
        osc.PLL.PLLM = 5;
        osc.PLL.PLLN = 100;
        osc.PLL.PLLP = RCC_PLLP_DIV2;
        osc.PLL.PLLQ = 4;
        // A failed ASSERT leaves only this method; the calling test carries on with its own
        // checks.
        ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
        RCC_ClkInitTypeDef clk{};
        clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
        clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
        clk.APB1CLKDivider = RCC_HCLK_DIV2;
        clk.APB2CLKDivider = RCC_HCLK_DIV1;
        // Three wait states go with the 100 MHz clock. The switch with none is what
        // TooFewWaitStatesForTheNewClockAreReported provokes.
        ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3), HAL_OK);
        RCC_PeriphCLKInitTypeDef periph{};
        periph.PeriphClockSelection = RCC_PERIPHCLK_I2S;
        // A divider and multiplier of its own from the same 10 MHz: 10 / 5 * 149 / 2 = 149 MHz for
        // I2S.
        periph.PLLI2S.PLLI2SM = 5;
        periph.PLLI2S.PLLI2SN = 149;
        periph.PLLI2S.PLLI2SR = 2;
        ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);
        // The HAL call also puts PA8 into its alternate function, without which mco1Hz() would
        // read 0.
        HAL_RCC_MCOConfig(RCC_MCO1, RCC_MCO1SOURCE_PLLCLK, RCC_MCODIV_1);
    }

    sim::SimpleReference reference{10e6};
};

TEST_F(Rcc, ResetValues) {
    EXPECT_EQ(RCC->CR, 0x00000083u);
    EXPECT_EQ(RCC->PLLCFGR, 0x24003010u);
    EXPECT_EQ(RCC->CFGR, 0u);
    EXPECT_EQ(RCC->AHB1ENR, 0x00100000u);
    EXPECT_EQ(RCC->PLLI2SCFGR, 0x20003000u);
    EXPECT_EQ(RCC->CSR, 0x0E000000u);  // power-on: BOR, pin and POR flags
    EXPECT_EQ(FLASH->ACR, 0u);
    EXPECT_EQ(halhost::hclkHz(), 16000000u);
}

TEST_F(Rcc, BypassIsReadyOnlyWhileTheReferenceIsPresent) {
    losesReference(true);
    RCC->CR |= RCC_CR_HSEBYP;
    // A second write, because the bypass bit has to be in place before HSEON locks it.
    RCC->CR |= RCC_CR_HSEON;
    EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
    losesReference(false);
    // CR was not written again: the ready flag follows the reference by itself, in both
    // directions.
    EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, RCC_CR_HSERDY);
    losesReference(true);
    EXPECT_EQ(RCC->CR & RCC_CR_HSERDY, 0u);
    // HSEBYP is writable only while the HSE is off.
    RCC->CR &= ~RCC_CR_HSEBYP;
    EXPECT_EQ(RCC->CR & RCC_CR_HSEBYP, RCC_CR_HSEBYP);
    // The refused write is ordinary hardware behaviour here, so it must not raise a diagnostic.
    EXPECT_EQ(diagnosticsWith("RCC CR"), 0);
}

TEST_F(Rcc, PllConfigurationIsIgnoredWhileThePllIsOn) {
    RCC->PLLCFGR = 0x24401905u;  // PLL off: taken
    EXPECT_EQ(RCC->PLLCFGR, 0x24401905u);
    RCC->CR |= RCC_CR_HSEBYP;
    RCC->CR |= RCC_CR_HSEON;
    RCC->CR |= RCC_CR_PLLON;
    EXPECT_EQ(RCC->CR & RCC_CR_PLLRDY, RCC_CR_PLLRDY);
    RCC->PLLCFGR = 0x24003010u;  // PLL on: no effect
    EXPECT_EQ(RCC->PLLCFGR, 0x24401905u);
    // Turning the PLL off works because the core still runs from the HSI;
    // ThePllThatClocksTheCoreIsNotReconfigured has the opposite case.
    RCC->CR &= ~RCC_CR_PLLON;
    EXPECT_EQ(RCC->CR & RCC_CR_PLLRDY, 0u);
    RCC->PLLCFGR = 0x24003010u;
    EXPECT_EQ(RCC->PLLCFGR, 0x24003010u);
}

TEST_F(Rcc, PllLocksOnlyOnARunningInput) {
    RCC->PLLCFGR = 0x24401905u;  // from HSE
    RCC->PLLI2SCFGR = 0x20002545u;
    losesReference(true);
    RCC->CR |= RCC_CR_HSEBYP;
    RCC->CR |= RCC_CR_HSEON;
    // Both PLLs are enabled while their input is dead and stay enabled, so they can lock later
    // without another write.
    RCC->CR |= RCC_CR_PLLON | RCC_CR_PLLI2SON;
    EXPECT_EQ(RCC->CR & (RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY), 0u);
    // The switch to an unlocked PLL does not happen.
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    // SW is the request and SWS the clock really in use, so a refused switch shows only in SWS.
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
    EXPECT_DOUBLE_EQ(engine.coreRate(), 16e6);
    losesReference(false);
    EXPECT_EQ(RCC->CR & (RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY), RCC_CR_PLLRDY | RCC_CR_PLLI2SRDY);
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
    EXPECT_DOUBLE_EQ(engine.coreRate(), 100e6);
}

TEST_F(Rcc, APllOutsideItsRangesNeverLocks) {
    RCC->CR |= RCC_CR_HSEBYP;
    RCC->CR |= RCC_CR_HSEON;
    // With the 10 MHz reference, M 1 puts 10 MHz on the PLL input, while M 5 with N 48 or N 436
    // asks for a VCO of 96 or 872 MHz. Each word therefore breaks a limit of its own.
    const uint32_t bad[] = {0x24401901u /* M 1 */, 0x24400C05u /* N 48 */, 0x24406D05u /* N 436 */};
    for (uint32_t cfg : bad) {
        // PLLCFGR ignores writes while PLLON is set, so without this the second and third words
        // would never be tried.
        RCC->CR &= ~RCC_CR_PLLON;
        RCC->PLLCFGR = cfg;
        RCC->CR |= RCC_CR_PLLON;
        EXPECT_EQ(RCC->CR & RCC_CR_PLLRDY, 0u) << std::hex << cfg;
        RCC->CFGR = RCC_CFGR_SW_PLL;
        EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
    }
    // PLLI2S with M 0 (its reset value) does not lock either.
    RCC->CR |= RCC_CR_PLLI2SON;
    EXPECT_EQ(RCC->CR & RCC_CR_PLLI2SRDY, 0u);
    EXPECT_EQ(halhost::i2sClockHz(), 0u);
}

// TIM2 hangs on APB1 and TIM11 on APB2. Without TIMPRE a timer gets its bus clock if the bus is
// undivided, otherwise twice that: APB1 / 4 gives 4 MHz and TIM2 8 MHz. With TIMPRE it gets HCLK
// up to a divider of 4 and four times the bus clock beyond: APB1 / 16 gives 1 MHz and TIM2 4 MHz.
TEST_F(Rcc, BusPrescalersAndTimerClocks) {
    struct Case {
        const char* name;
        uint32_t cfgr, dckcfgr;
        uint32_t hclk, pclk1, pclk2, tim2, tim11;
    };
    const Case cases[] = {
        {"reset", 0u, 0u, 16000000, 16000000, 16000000, 16000000, 16000000},
        {"APB1 /2", RCC_CFGR_PPRE1_DIV2, 0u, 16000000, 8000000, 16000000, 16000000, 16000000},
        {"APB1 /4, APB2 /2", RCC_CFGR_PPRE1_DIV4 | (4u << 13), 0u, 16000000, 4000000, 8000000, 8000000,
         16000000},
        {"AHB /2", 8u << 4, 0u, 8000000, 8000000, 8000000, 8000000, 8000000},
        {"TIMPRE, APB1 /4", RCC_CFGR_PPRE1_DIV4, RCC_DCKCFGR_TIMPRE, 16000000, 4000000, 16000000, 16000000,
         16000000},
        {"TIMPRE, APB1 /16", RCC_CFGR_PPRE1_DIV16, RCC_DCKCFGR_TIMPRE, 16000000, 1000000, 16000000, 4000000,
         16000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both registers are written whole, so no setting carries over from the case before.
        RCC->DCKCFGR = c.dckcfgr;
        RCC->CFGR = c.cfgr;
        EXPECT_EQ(halhost::hclkHz(), c.hclk);
        EXPECT_EQ(HAL_RCC_GetHCLKFreq(), c.hclk);
        EXPECT_EQ(halhost::pclk1Hz(), c.pclk1);
        EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), c.pclk1);
        EXPECT_EQ(halhost::pclk2Hz(), c.pclk2);
        EXPECT_EQ(halhost::timerClockHz(TIM2), c.tim2);
        EXPECT_EQ(halhost::timerClockHz(TIM11), c.tim11);
    }
}

TEST_F(Rcc, HalClockSetUpWritesTheBoardsRegisterWords) {
    configureClocks();
    // The word packs what configureClocks() asked for: M 5 in the low six bits, N 100 from bit 6
    // (0x1900), P / 2 as zero, the HSE source in bit 22 and Q 4 from bit 24.
    EXPECT_EQ(RCC->PLLCFGR, 0x24401905u);
    // SWS is masked out because it is status set by the hardware; the rest is SW for the PLL, APB1
    // / 2 and the MCO1 source.
    EXPECT_EQ(RCC->CFGR & ~RCC_CFGR_SWS, 0x00601002u);
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
    EXPECT_EQ(RCC->PLLI2SCFGR, 0x20002545u);
    EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 3u);
    EXPECT_EQ(PWR->CR & PWR_CR_VOS, 0xC000u);
    EXPECT_EQ(RCC->CSR & (RCC_CSR_LSION | RCC_CSR_LSIRDY), RCC_CSR_LSION | RCC_CSR_LSIRDY);
    EXPECT_EQ(RCC->APB1ENR & RCC_APB1ENR_PWREN, RCC_APB1ENR_PWREN);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 100000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 50000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 100000000u);
    EXPECT_EQ(SystemCoreClock, 100000000u);
    EXPECT_EQ(halhost::i2sClockHz(), 149000000u);
    EXPECT_EQ(halhost::timerClockHz(TIM2), 100000000u);
    EXPECT_DOUBLE_EQ(engine.coreRate(), 100e6);
    EXPECT_EQ(halhost::mco1Hz(), 100000000u);
    RCC_ClkInitTypeDef clk{};
    uint32_t latency = 0;
    HAL_RCC_GetClockConfig(&clk, &latency);
    EXPECT_EQ(clk.SYSCLKSource, RCC_SYSCLKSOURCE_PLLCLK);
    EXPECT_EQ(clk.APB1CLKDivider, RCC_HCLK_DIV2);
    EXPECT_EQ(clk.APB2CLKDivider, RCC_HCLK_DIV1);
    EXPECT_EQ(latency, FLASH_LATENCY_3);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(Rcc, ThePllThatClocksTheCoreIsNotReconfigured) {
    configureClocks();
    RCC_OscInitTypeDef osc{};
    // OscillatorType stays zero, so the call concerns the PLL alone. N 96 differs from the running
    // 100, which makes it a real change that the HAL must refuse.
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLM = 5;
    osc.PLL.PLLN = 96;
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = 4;
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR);
    RCC->CR &= ~RCC_CR_PLLON;  // the hardware keeps it on
    EXPECT_EQ(RCC->CR & RCC_CR_PLLRDY, RCC_CR_PLLRDY);
    EXPECT_EQ(RCC->PLLCFGR, 0x24401905u);
}

TEST_F(Rcc, Mco1FollowsItsPrescalerAndItsPin) {
    configureClocks();
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_MCO1PRE) | RCC_MCODIV_4;
    EXPECT_EQ(halhost::mco1Hz(), 25000000u);
    // Source and prescaler are cleared together; with the divide by 4 left in place the output
    // would be 2.5 MHz instead of 10.
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_MCO1 | RCC_CFGR_MCO1PRE)) | RCC_MCO1SOURCE_HSE;
    EXPECT_EQ(halhost::mco1Hz(), 10000000u);
    GPIOA->MODER &= ~(3u << 16);  // PA8 back to an input
    EXPECT_EQ(halhost::mco1Hz(), 0u);
}

TEST_F(Rcc, ResetFlagsClearWithRmvf) {
    RCC->CSR |= RCC_CSR_RMVF;
    // The mask also covers RMVF itself, so the bit must not read back as set.
    EXPECT_EQ(RCC->CSR & 0xFF000000u, 0u);
}

TEST_F(Rcc, TooFewWaitStatesForTheNewClockAreReported) {
    RCC->CR |= RCC_CR_HSEBYP;
    RCC->CR |= RCC_CR_HSEON;
    RCC->PLLCFGR = 0x24401905u;
    RCC->CR |= RCC_CR_PLLON;
    // FLASH ACR still has its reset value of 0, as nothing raised the latency first.
    RCC->CFGR = RCC_CFGR_SW_PLL;  // 100 MHz on 0 wait states
    EXPECT_EQ(diagnosticsWith("FLASH ACR"), 1);
}

TEST_F(Rcc, UnmodelledRegistersAndBitsAreReportedOnce) {
    RCC->CIR = 0u;
    RCC->CIR = 0u;
    // Repeating the same write shows that the report is made once, not per write.
    RCC->CFGR = RCC->CFGR | (3u << 30);  // MCO2 from the PLL: not modelled
    RCC->CFGR = RCC->CFGR | (3u << 30);
    EXPECT_EQ(diagnosticsWith("RCC CIR"), 1);
    EXPECT_EQ(diagnosticsWith("RCC CFGR"), 1);
}

}  // namespace
