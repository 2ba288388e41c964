// The HAL's millisecond time base on TIM11 (the kernel owns SysTick).
#include "platform/main.h"

TIM_HandleTypeDef htim11;

// Called by HAL_Init (priority 0) and again by the HAL after every clock
// change: one update a millisecond at any APB2 clock of whole megahertz.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    HAL_NVIC_SetPriority(TIM1_TRG_COM_TIM11_IRQn, TickPriority, 0);
    HAL_NVIC_EnableIRQ(TIM1_TRG_COM_TIM11_IRQn);
    uwTickPrio = TickPriority;
    __HAL_RCC_TIM11_CLK_ENABLE();

    const uint32_t pclk2 = HAL_RCC_GetPCLK2Freq();
    htim11.Instance = TIM11;
    htim11.Init.Prescaler = pclk2 / 1000000u - 1u;
    htim11.Init.Period = 1000u - 1u;
    htim11.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim11.Init.CounterMode = TIM_COUNTERMODE_UP;
    if (HAL_TIM_Base_Init(&htim11) != HAL_OK) {
        return HAL_ERROR;
    }
    return HAL_TIM_Base_Start_IT(&htim11);
}
