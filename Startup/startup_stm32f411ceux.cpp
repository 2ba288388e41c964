// Vector table of the STM32F411CEUx (and, on the host, its reset entry).
//
// On the chip the reset entry (Startup/reset_cm4f.cpp) copies the data
// section, clears the zero-initialised data, runs SystemInit and the
// static constructors and calls main, and the table lies at the start of
// flash.  On the host the chip image is loaded afresh at every reset, which
// initialises every static and runs the constructors; the reset entry
// hands the table to the core model, runs SystemInit and calls main.
#if !defined(__arm__)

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

#else  // the chip

// The table lies at the start of flash (section .isr_vector, first in the
// image): the initial stack pointer, the core's exceptions and the 86
// interrupts of the chip at their positions.  A handler the firmware does
// not define is Default_Handler.
#include <cstdint>

#include "core_cm4.h"

extern "C" {

extern uint32_t _estack;  // top of RAM (linker script)

void Reset_Handler(void);  // Startup/reset_cm4f.cpp

// Every interrupt that nothing expects stops the core; the watchdog then
// restarts the chip.
void Default_Handler(void) { coreStop(); }
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void WWDG_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PVD_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TAMP_STAMP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RTC_WKUP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FLASH_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RCC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ADC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI9_5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_BRK_TIM9_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_UP_TIM10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_TRG_COM_TIM11_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_CC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI15_10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RTC_Alarm_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void OTG_FS_WKUP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SDIO_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void OTG_FS_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FPU_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));

typedef void (*VectorHandler)(void);

__attribute__((section(".isr_vector"), used)) const VectorHandler g_pfnVectors[16 + 86] = {
    reinterpret_cast<VectorHandler>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,  // 0
    PVD_IRQHandler,  // 1
    TAMP_STAMP_IRQHandler,  // 2
    RTC_WKUP_IRQHandler,  // 3
    FLASH_IRQHandler,  // 4
    RCC_IRQHandler,  // 5
    EXTI0_IRQHandler,  // 6
    EXTI1_IRQHandler,  // 7
    EXTI2_IRQHandler,  // 8
    EXTI3_IRQHandler,  // 9
    EXTI4_IRQHandler,  // 10
    DMA1_Stream0_IRQHandler,  // 11
    DMA1_Stream1_IRQHandler,  // 12
    DMA1_Stream2_IRQHandler,  // 13
    DMA1_Stream3_IRQHandler,  // 14
    DMA1_Stream4_IRQHandler,  // 15
    DMA1_Stream5_IRQHandler,  // 16
    DMA1_Stream6_IRQHandler,  // 17
    ADC_IRQHandler,  // 18
    Default_Handler,  // 19 (reserved)
    Default_Handler,  // 20 (reserved)
    Default_Handler,  // 21 (reserved)
    Default_Handler,  // 22 (reserved)
    EXTI9_5_IRQHandler,  // 23
    TIM1_BRK_TIM9_IRQHandler,  // 24
    TIM1_UP_TIM10_IRQHandler,  // 25
    TIM1_TRG_COM_TIM11_IRQHandler,  // 26
    TIM1_CC_IRQHandler,  // 27
    TIM2_IRQHandler,  // 28
    TIM3_IRQHandler,  // 29
    TIM4_IRQHandler,  // 30
    I2C1_EV_IRQHandler,  // 31
    I2C1_ER_IRQHandler,  // 32
    I2C2_EV_IRQHandler,  // 33
    I2C2_ER_IRQHandler,  // 34
    SPI1_IRQHandler,  // 35
    SPI2_IRQHandler,  // 36
    USART1_IRQHandler,  // 37
    USART2_IRQHandler,  // 38
    Default_Handler,  // 39 (reserved)
    EXTI15_10_IRQHandler,  // 40
    RTC_Alarm_IRQHandler,  // 41
    OTG_FS_WKUP_IRQHandler,  // 42
    Default_Handler,  // 43 (reserved)
    Default_Handler,  // 44 (reserved)
    Default_Handler,  // 45 (reserved)
    Default_Handler,  // 46 (reserved)
    DMA1_Stream7_IRQHandler,  // 47
    Default_Handler,  // 48 (reserved)
    SDIO_IRQHandler,  // 49
    TIM5_IRQHandler,  // 50
    SPI3_IRQHandler,  // 51
    Default_Handler,  // 52 (reserved)
    Default_Handler,  // 53 (reserved)
    Default_Handler,  // 54 (reserved)
    Default_Handler,  // 55 (reserved)
    DMA2_Stream0_IRQHandler,  // 56
    DMA2_Stream1_IRQHandler,  // 57
    DMA2_Stream2_IRQHandler,  // 58
    DMA2_Stream3_IRQHandler,  // 59
    DMA2_Stream4_IRQHandler,  // 60
    Default_Handler,  // 61 (reserved)
    Default_Handler,  // 62 (reserved)
    Default_Handler,  // 63 (reserved)
    Default_Handler,  // 64 (reserved)
    Default_Handler,  // 65 (reserved)
    Default_Handler,  // 66 (reserved)
    OTG_FS_IRQHandler,  // 67
    DMA2_Stream5_IRQHandler,  // 68
    DMA2_Stream6_IRQHandler,  // 69
    DMA2_Stream7_IRQHandler,  // 70
    USART6_IRQHandler,  // 71
    I2C3_EV_IRQHandler,  // 72
    I2C3_ER_IRQHandler,  // 73
    Default_Handler,  // 74 (reserved)
    Default_Handler,  // 75 (reserved)
    Default_Handler,  // 76 (reserved)
    Default_Handler,  // 77 (reserved)
    Default_Handler,  // 78 (reserved)
    Default_Handler,  // 79 (reserved)
    Default_Handler,  // 80 (reserved)
    FPU_IRQHandler,  // 81
    Default_Handler,  // 82 (reserved)
    Default_Handler,  // 83 (reserved)
    SPI4_IRQHandler,  // 84
    SPI5_IRQHandler,  // 85
};

}  // extern "C"

#endif
