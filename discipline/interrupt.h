// Interrupt-side callbacks of the disciplining loop: capture transfer
// complete (DMA) and the PPS edge (EXTI line 4).
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

// Both are the HAL's callbacks, implemented here under its names:
//   HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef*)
//   HAL_GPIO_EXTI_Callback(uint16_t pin)

// EXTI pin mask of the PPS input (PB4).
#define PPS_EXTI_PIN GPIO_PIN_4
