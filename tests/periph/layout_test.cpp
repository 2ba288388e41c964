// The register blocks' offsets against the reference manual.  Built twice:
// for the host (hooked registers) and as for the chip (plain words), which
// must give the same layout.

#include <gtest/gtest.h>

#include <cstddef>

#include "stm32f4xx_hal.h"

#if defined(GPSDO_CHIP_REGISTERS)
// TEST hands its arguments on to an inner macro, so this name is expanded before the test is
// named: this build registers ChipRegisterLayout.OffsetsAreTheReferenceManuals, and results of the
// two builds stay apart.
#define LAYOUT_SUITE ChipRegisterLayout
#else
#define LAYOUT_SUITE HostRegisterLayout
#endif

namespace {


// Only offsetof is used, so no register is read or written and neither a board nor a fixture is
// needed.
TEST(LAYOUT_SUITE, OffsetsAreTheReferenceManuals) {
    struct Case {
        const char* name;
        size_t offset, expected;
    };
    // Entries well inside a block also check what lies before them. CCR1 at 0x34 and CCR4 at 0x40
    // are 12 bytes apart, which holds only if the three registers from CCR1 to CCR3 take four
    // bytes each. The [1] elements check the element size of their arrays in the same way.
    const Case cases[] = {
        {"GPIO IDR", offsetof(GPIO_TypeDef, IDR), 0x10},
        {"GPIO BSRR", offsetof(GPIO_TypeDef, BSRR), 0x18},
        {"GPIO AFRH", offsetof(GPIO_TypeDef, AFR[1]), 0x24},
        {"SYSCFG EXTICR2", offsetof(SYSCFG_TypeDef, EXTICR[1]), 0x0C},
        {"SYSCFG CMPCR", offsetof(SYSCFG_TypeDef, CMPCR), 0x20},
        {"EXTI PR", offsetof(EXTI_TypeDef, PR), 0x14},
        {"RCC CFGR", offsetof(RCC_TypeDef, CFGR), 0x08},
        {"RCC AHB1ENR", offsetof(RCC_TypeDef, AHB1ENR), 0x30},
        {"RCC APB1ENR", offsetof(RCC_TypeDef, APB1ENR), 0x40},
        {"RCC APB2ENR", offsetof(RCC_TypeDef, APB2ENR), 0x44},
        {"RCC CSR", offsetof(RCC_TypeDef, CSR), 0x74},
        {"RCC PLLI2SCFGR", offsetof(RCC_TypeDef, PLLI2SCFGR), 0x84},
        {"RCC DCKCFGR", offsetof(RCC_TypeDef, DCKCFGR), 0x8C},
        {"TIM EGR", offsetof(TIM_TypeDef, EGR), 0x14},
        {"TIM CNT", offsetof(TIM_TypeDef, CNT), 0x24},
        {"TIM ARR", offsetof(TIM_TypeDef, ARR), 0x2C},
        {"TIM CCR1", offsetof(TIM_TypeDef, CCR1), 0x34},
        {"TIM CCR4", offsetof(TIM_TypeDef, CCR4), 0x40},
        {"TIM OR", offsetof(TIM_TypeDef, OR), 0x50},
        {"IWDG SR", offsetof(IWDG_TypeDef, SR), 0x0C},
        {"DMA SxNDTR", offsetof(DMA_Stream_TypeDef, NDTR), 0x04},
        {"DMA SxFCR", offsetof(DMA_Stream_TypeDef, FCR), 0x14},
        {"USART CR3", offsetof(USART_TypeDef, CR3), 0x14},
        {"SPI I2SPR", offsetof(SPI_TypeDef, I2SPR), 0x20},
        {"NVIC ICER", offsetof(NVIC_Type, ICER), 0x080},
        {"NVIC ISPR", offsetof(NVIC_Type, ISPR), 0x100},
        {"NVIC IABR", offsetof(NVIC_Type, IABR), 0x200},
        {"NVIC IPR", offsetof(NVIC_Type, IPR), 0x300},
        {"NVIC STIR", offsetof(NVIC_Type, STIR), 0xE00},
    };
    // EXPECT rather than ASSERT, so one run lists every wrong offset by name.
    for (const Case& c : cases) EXPECT_EQ(c.offset, c.expected) << c.name;
}

}  // namespace
