// Built as for the chip (GPSDO_CHIP_REGISTERS): the blocks' addresses as
// the chip build's macros give them.  Nothing here is dereferenced.
#include <gtest/gtest.h>

#include "stm32f4xx_hal.h"

namespace {

// Takes a pointer to any block type, volatile or not, and keeps just its numeric value, so the
// host can compare chip addresses it could not access.
uintptr_t at(const volatile void* block) { return reinterpret_cast<uintptr_t>(block); }

TEST(ChipRegisterBlocks, SitAtTheChipsAddresses) {
    struct Case {
        const char* name;
        uintptr_t address, expected;
    };
    // The stream addresses test the layout inside a DMA block: a stream sits at the controller's
    // base + 0x10 + 0x18 x its number, so stream 5 of DMA1 is at 0x40026000 + 0x88.
    const Case cases[] = {
        {"GPIOA", at(GPIOA), 0x40020000u},   {"GPIOH", at(GPIOH), 0x40021C00u},
        {"RCC", at(RCC), 0x40023800u},       {"FLASH", at(FLASH), 0x40023C00u},
        {"PWR", at(PWR), 0x40007000u},       {"SYSCFG", at(SYSCFG), 0x40013800u},
        {"EXTI", at(EXTI), 0x40013C00u},     {"TIM2", at(TIM2), 0x40000000u},
        {"TIM3", at(TIM3), 0x40000400u},     {"TIM11", at(TIM11), 0x40014800u},
        {"IWDG", at(IWDG), 0x40003000u},     {"USART2", at(USART2), 0x40004400u},
        {"USART6", at(USART6), 0x40011400u}, {"SPI1", at(SPI1), 0x40013000u},
        {"SPI2", at(SPI2), 0x40003800u},     {"DMA1_Stream5", at(DMA1_Stream5), 0x40026088u},
        {"DMA2_Stream2", at(DMA2_Stream2), 0x40026440u}, {"NVIC", at(NVIC), 0xE000E100u},
        {"SysTick", at(SysTick), 0xE000E010u},
    };
    for (const Case& c : cases) EXPECT_EQ(c.address, c.expected) << c.name;
    EXPECT_EQ(GPIO_PORT_INDEX(GPIOB), 1u);
    // Port H lies 0x1C00 above port A; at 0x400 per port that is index 7.
    EXPECT_EQ(GPIO_PORT_INDEX(GPIOH), 7u);
}

}  // namespace
