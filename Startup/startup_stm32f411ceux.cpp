// Reset entry and vector table of the STM32F411CEUx, for a build that runs
// on the host's simulated core.
//
// On the chip the reset entry loads the stack pointer, copies the data
// section, clears the zero-initialised data, runs SystemInit and the
// static constructors and calls main, and the table lies at the start of
// flash.  Here the chip image is loaded afresh at every reset, which
// initialises every static and runs the constructors; the reset entry
// hands the table to the core model, runs SystemInit and calls main.
#include "platform/stm32f4xx_it.h"
#include "stm32f4xx.h"

int main(void);

extern "C" {

void Reset_Handler(void);
void Default_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);

// Every interrupt that nothing expects stops the core; the watchdog then
// restarts the chip.
void Default_Handler(void) { coreStop(); }

}  // extern "C"

namespace {

constexpr int irq(IRQn_Type n) { return 16 + static_cast<int>(n); }

struct VectorTable {
    VectorHandler entry[kVectorCount];
    constexpr VectorTable() : entry() {
        // Entry 0 is the initial stack pointer on the chip: unused here.
        for (int i = 1; i < kVectorCount; ++i) {
            entry[i] = &Default_Handler;
        }
        entry[1] = &Reset_Handler;
        entry[irq(NonMaskableInt_IRQn)] = &NMI_Handler;
        entry[irq(HardFault_IRQn)] = &HardFault_Handler;
        entry[irq(MemoryManagement_IRQn)] = &MemManage_Handler;
        entry[irq(BusFault_IRQn)] = &BusFault_Handler;
        entry[irq(UsageFault_IRQn)] = &UsageFault_Handler;
        entry[irq(SVCall_IRQn)] = &SVC_Handler;
        entry[irq(DebugMonitor_IRQn)] = &DebugMon_Handler;
        entry[irq(PendSV_IRQn)] = &PendSV_Handler;
        entry[irq(SysTick_IRQn)] = &SysTick_Handler;
        entry[irq(EXTI4_IRQn)] = &EXTI4_IRQHandler;
        entry[irq(DMA1_Stream4_IRQn)] = &DMA1_Stream4_IRQHandler;
        entry[irq(DMA1_Stream5_IRQn)] = &DMA1_Stream5_IRQHandler;
        entry[irq(DMA1_Stream6_IRQn)] = &DMA1_Stream6_IRQHandler;
        entry[irq(TIM1_TRG_COM_TIM11_IRQn)] = &TIM1_TRG_COM_TIM11_IRQHandler;
        entry[irq(DMA1_Stream7_IRQn)] = &DMA1_Stream7_IRQHandler;
        entry[irq(DMA2_Stream1_IRQn)] = &DMA2_Stream1_IRQHandler;
        entry[irq(DMA2_Stream2_IRQn)] = &DMA2_Stream2_IRQHandler;
        entry[irq(DMA2_Stream6_IRQn)] = &DMA2_Stream6_IRQHandler;
    }
};

}  // namespace

// The table as constant data, as it lies in flash.
extern "C" const VectorTable g_pfnVectors;
const VectorTable g_pfnVectors;

void Reset_Handler(void) {
    hostInstallVectorTable(g_pfnVectors.entry, kVectorCount);
    SystemInit();
    main();
    // main never returns; if it did, the core would spin here.
    coreStop();
}
