// The interrupt controller's registers on the core model, the system
// exception priorities in SCB, the priority encoding of the HAL, HAL_Init.

#include <string>
#include <vector>

#include "cmsis_os.h"
#include "core.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

// Starts the kernel without creating a thread. The tests on this fixture then work on the
// registers directly from the test body and do not call runFor.
void idleFirmware() { osKernelStart(); }

class CoreRegisters : public testsupport::SimFixture {
protected:
    CoreRegisters() { boot(&idleFirmware); }
};

// Each register pair is checked both through its own readback and through the core model, so a
// register that merely stores what was written would fail.
TEST_F(CoreRegisters, NvicBitRegistersActOnWrittenOnesOnly) {
    host::Core& core = host::core();
    NVIC->ISER[0] = 1u << EXTI4_IRQn;
    // Each word covers 32 interrupts: DMA1_Stream7 is number 47, hence bit 15 of word 1.
    NVIC->ISER[1] = 1u << (DMA1_Stream7_IRQn - 32);
    EXPECT_TRUE(core.enabled(EXTI4_IRQn));
    EXPECT_TRUE(core.enabled(DMA1_Stream7_IRQn));
    EXPECT_EQ(NVIC->ISER[0] & (1u << EXTI4_IRQn), 1u << EXTI4_IRQn);
    EXPECT_EQ(NVIC->ICER[1], 1u << (DMA1_Stream7_IRQn - 32));  // reads the enable state too
    NVIC->ISER[0] = 0u;  // zeros do nothing
    EXPECT_TRUE(core.enabled(EXTI4_IRQn));
    // A plain assignment is right here. ICER reads back the enabled interrupts, so using |= would
    // write those ones back and disable the whole word.
    NVIC->ICER[0] = 1u << EXTI4_IRQn;
    EXPECT_FALSE(core.enabled(EXTI4_IRQn));
    EXPECT_TRUE(core.enabled(DMA1_Stream7_IRQn));
    // Pending: set, clear, and the software trigger.
    NVIC->ISPR[0] = 1u << EXTI4_IRQn;
    EXPECT_TRUE(core.pending(EXTI4_IRQn));
    EXPECT_EQ(NVIC->ISPR[0], 1u << EXTI4_IRQn);
    NVIC->ICPR[0] = 1u << EXTI4_IRQn;
    EXPECT_FALSE(core.pending(EXTI4_IRQn));
    // STIR takes the interrupt's number, not a bit mask.
    NVIC->STIR = EXTI4_IRQn;
    EXPECT_TRUE(core.pending(EXTI4_IRQn));
    // IRQs beyond the chip's 86 do not exist.
    NVIC->ISER[2] = ~0u;
    // 86 - 64 = 22 interrupts fall in this word, so of the 32 ones written bits 0 to 21 read back.
    EXPECT_EQ(NVIC->ISER[2], (1u << (kDeviceIrqCount - 64)) - 1u);
}

TEST_F(CoreRegisters, SysTickCalibrationIsReportedAsNotModelled) {
    EXPECT_EQ(SysTick->CALIB, 0u);
    EXPECT_EQ(SysTick->CALIB, 0u);
    int calib = 0;
    // Adds 1 for each matching message. Two reads must yield one message, so the report is not
    // repeated per access.
    for (const std::string& d : diagnostics) calib += d.find("SysTick CALIB") != std::string::npos;
    EXPECT_EQ(calib, 1);
}

TEST_F(CoreRegisters, PriorityBytesKeepTheirTopFourBits) {
    // EXTI4 is interrupt 10, so its priority is byte 2 of word 2, at bit 16. The write covers the
    // whole word and zeroes the three neighbours, which the last check relies on.
    NVIC->IPR[EXTI4_IRQn / 4] = 0xFFu << (8 * (EXTI4_IRQn % 4));
    EXPECT_EQ((NVIC->IPR[EXTI4_IRQn / 4] >> (8 * (EXTI4_IRQn % 4))) & 0xFFu, 0xF0u);
    // The priority is the upper half of the byte: 0xF0 is 15, and the 5 set next is stored as
    // 0x50.
    EXPECT_EQ(host::core().priority(EXTI4_IRQn), 15u);
    NVIC_SetPriority(EXTI4_IRQn, 5);
    EXPECT_EQ(host::core().priority(EXTI4_IRQn), 5u);
    EXPECT_EQ(NVIC_GetPriority(EXTI4_IRQn), 5u);
    // Its neighbours in the word are left alone.
    EXPECT_EQ(NVIC_GetPriority(EXTI3_IRQn), 0u);
}

TEST_F(CoreRegisters, SystemExceptionPrioritiesLiveInScb) {
    NVIC_SetPriority(PendSV_IRQn, 15);
    // SHP starts at exception 4. PendSV is exception 14 and so uses SHP[10]; SysTick, 15, uses
    // SHP[11].
    EXPECT_EQ(SCB->SHP[10], 0xF0u);
    EXPECT_EQ(NVIC_GetPriority(PendSV_IRQn), 15u);
    // What the kernel sets on the core shows in SHP as well.
    host::core().setPriority(SysTick_IRQn, 15);
    EXPECT_EQ(SCB->SHP[11], 0xF0u);
    EXPECT_EQ(NVIC_GetPriority(SysTick_IRQn), 15u);
}

TEST_F(CoreRegisters, HalPrioritiesFollowTheGrouping) {
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    EXPECT_EQ(SCB->AIRCR & SCB_AIRCR_PRIGROUP, 3u << 8);
    // The upper half reads as 0xFA05, although the key to be written there is 0x05FA.
    EXPECT_EQ(SCB->AIRCR & 0xFFFF0000u, 0xFA05u << 16);  // VECTKEYSTAT
    HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
    EXPECT_EQ((NVIC->IPR[EXTI4_IRQn / 4] >> (8 * (EXTI4_IRQn % 4))) & 0xFFu, 0x50u);
    struct Case {
        uint32_t group, preempt, sub, encoded;
    };
    // 4 implemented bits: groups 0-3 all preemption; 5: 2 + 2; 7: all sub.
    const Case cases[] = {{3, 5, 1, 5}, {0, 9, 0, 9}, {4, 3, 1, 7}, {5, 1, 2, 6}, {7, 3, 9, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(NVIC_EncodePriority(c.group, c.preempt, c.sub), c.encoded) << "group " << c.group;
    }
}

TEST_F(CoreRegisters, HalInitTurnsOnTheFlashAcceleratorsAndTheTick) {
    ASSERT_EQ(HAL_Init(), HAL_OK);
    EXPECT_EQ(FLASH->ACR & (FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN),
              FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN);
    EXPECT_EQ(uwTickPrio, 0u);
    EXPECT_EQ(NVIC_GetPriorityGrouping(), NVIC_PRIORITYGROUP_4);
}

}  // namespace

// ---- SCB: the pending bits of ICSR and the keyed writes of AIRCR

namespace {

uint32_t icsrMasked = 0, icsrCleared = 0, icsrAfter = 0;
// Counted by the handlers and sampled by the firmware. They outlive a test, so the test zeroes
// them before booting.
int pendSvRuns = 0, sysTickRuns = 0, pendSvRunsMasked = 0, sysTickRunsAfterSet = 0;

void spinForever() {
    // 2^30 cycles are about 67 s at 16 MHz, far longer than these tests run.
    for (;;) coreSpinCycles(1u << 30);
}

// Pends both exceptions under PRIMASK, withdraws SysTick, then unmasks, taking a copy of ICSR
// after each step for the test to check. The handlers must be installed before anything is pended.
void icsrFirmware() {
    static VectorHandler table[kVectorCount] = {};
    // System exceptions have negative numbers: PendSV is -2 and lands in slot 14, SysTick is -1
    // and lands in slot 15.
    table[16 + PendSV_IRQn] = [] { ++pendSvRuns; };
    table[16 + SysTick_IRQn] = [] { ++sysTickRuns; };
    hostInstallVectorTable(table, kVectorCount);
    // Without the mask both handlers would run at once and the pending bits would be gone before
    // they could be read.
    __disable_irq();
    SCB->ICSR = SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET;
    icsrMasked = SCB->ICSR;
    pendSvRunsMasked = pendSvRuns + sysTickRuns;
    // Written without PENDSVSET, yet PendSV stays pending, because zeros in these bits have no
    // effect.
    SCB->ICSR = SCB_ICSR_PENDSTCLR;
    icsrCleared = SCB->ICSR;
    __enable_irq();  // PendSV is taken here, the cleared SysTick not
    icsrAfter = SCB->ICSR;
    SCB->ICSR = SCB_ICSR_PENDSTSET;  // unmasked: taken at once
    sysTickRunsAfterSet = sysTickRuns;
    spinForever();
}

class ScbSideEffects : public testsupport::SimFixture {};

TEST_F(ScbSideEffects, IcsrPendsAndClearsPendSvAndSysTick) {
    pendSvRuns = sysTickRuns = pendSvRunsMasked = sysTickRunsAfterSet = 0;
    icsrMasked = icsrCleared = icsrAfter = 0;
    boot(&icsrFirmware);
    runFor(1e-3);
    EXPECT_EQ(icsrMasked & (SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET), SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET);
    EXPECT_EQ(pendSvRunsMasked, 0);  // PRIMASK holds them
    EXPECT_EQ(icsrCleared & (SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET), SCB_ICSR_PENDSVSET);
    EXPECT_EQ(icsrAfter & (SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET), 0u);
    EXPECT_EQ(pendSvRuns, 1);
    // Would be 2 if the SysTick cleared under the mask had run after all.
    EXPECT_EQ(sysTickRunsAfterSet, 1);
}

// A host global that keeps its value across the simulated reset, which is how the firmware
// recognises its second start.
int boots = 0;
uint32_t aircrUnkeyed = 0, aircrAfterBoot = 0;
bool survivedUnkeyed = false;

// The first pass makes one keyed write and two that must be ignored, then asks for a real reset.
// The second pass records AIRCR as the reset left it and stays there.
void resetFirmware() {
    if (++boots > 1) {
        aircrAfterBoot = SCB->AIRCR;
        spinForever();
    }
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (5u << 8);                         // keyed: PRIGROUP 5
    SCB->AIRCR = (3u << 8) | SCB_AIRCR_SYSRESETREQ;                     // no key
    SCB->AIRCR = (0x1234u << 16) | (3u << 8) | SCB_AIRCR_SYSRESETREQ;   // a wrong key
    aircrUnkeyed = SCB->AIRCR;
    // About 1 ms at 16 MHz, time for a wrongly accepted reset request to take effect before the
    // flag is set.
    coreSpinCycles(16000);
    survivedUnkeyed = true;
    NVIC_SystemReset();
}

TEST_F(ScbSideEffects, AircrTakesOnlyKeyedWritesAndSysResetReqResetsTheChip) {
    boots = 0;
    survivedUnkeyed = false;
    std::vector<simport::ResetCause> causes;
    board.onReset([&](sim::TruePs, simport::ResetCause cause) { causes.push_back(cause); });
    boot(&resetFirmware);
    runFor(0.01);
    EXPECT_EQ(aircrUnkeyed, (0xFA05u << 16) | (5u << 8));  // VECTKEYSTAT, PRIGROUP of the keyed write
    EXPECT_TRUE(survivedUnkeyed);
    // One reset, from NVIC_SystemReset; a reset caused by either unkeyed write would also have
    // left survivedUnkeyed false.
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_EQ(causes, std::vector<simport::ResetCause>{simport::ResetCause::Software});
    EXPECT_EQ(boots, 2);
    EXPECT_EQ(aircrAfterBoot, 0xFA05u << 16);  // the reset value again
}

}  // namespace
