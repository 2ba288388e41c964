// Core set-up run by the reset entry before main.
#include "stm32f4xx.h"

// The core runs from HSI until SystemClock_Config switches it to the PLL.
uint32_t SystemCoreClock = 16000000u;

// Start of flash, where the vector table lies.
#define VECT_TAB_BASE 0x08000000u

void SystemInit(void) {
    // Full access to the floating-point unit (coprocessors 10 and 11).
    SCB->CPACR |= (3u << 20) | (3u << 22);
    SCB->VTOR = VECT_TAB_BASE;
}
