// HAL core: initialisation, the millisecond tick, delays, and the NVIC
// operations by preemption priority and subpriority.

#include "stm32f4xx_hal.h"

volatile uint32_t uwTick = 0;
uint32_t uwTickPrio = 16;  // invalid until HAL_InitTick runs
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_1KHZ;

// Flash prefetch and caches on, all priority bits for preemption, the
// millisecond tick at the highest priority, then the board's own set-up.
HAL_StatusTypeDef HAL_Init(void) {
    FLASH->ACR |= FLASH_ACR_ICEN;
    FLASH->ACR |= FLASH_ACR_DCEN;
    FLASH->ACR |= FLASH_ACR_PRFTEN;
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_InitTick(0);
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

// The firmware's time base replaces this; the default ticks from nothing.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t tickPriority) {
    uwTickPrio = tickPriority;
    return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick(void) { uwTick = uwTick + static_cast<uint32_t>(uwTickFreq); }

__attribute__((weak)) uint32_t HAL_GetTick(void) { return uwTick; }

// At least `ms` whole milliseconds: one tick more, since the present one
// has partly passed.
__attribute__((weak)) void HAL_Delay(uint32_t ms) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = ms;
    if (wait < HAL_MAX_DELAY) wait += static_cast<uint32_t>(uwTickFreq);
    while (HAL_GetTick() - start < wait) {
        coreSpinCycles(1000);
    }
}

// The time base is the board's (TIM11): it has no pause here.
__attribute__((weak)) void HAL_SuspendTick(void) {}
__attribute__((weak)) void HAL_ResumeTick(void) {}

void HAL_NVIC_SetPriorityGrouping(uint32_t group) { NVIC_SetPriorityGrouping(group); }

void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preemptPriority, uint32_t subPriority) {
    NVIC_SetPriority(irq, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), preemptPriority, subPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type irq) { NVIC_EnableIRQ(irq); }
void HAL_NVIC_DisableIRQ(IRQn_Type irq) { NVIC_DisableIRQ(irq); }
