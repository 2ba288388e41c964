// Board start-up: peripheral handles, task handles and the hooks shared by
// the platform files.
#pragma once

#include "cmsis_os.h"
#include "stm32f4xx_hal.h"

// Peripheral and DMA handles, configured once at start (main.cpp and the
// board hooks in stm32f4xx_hal_msp.cpp).
extern TIM_HandleTypeDef htim2;   // 32-bit capture timer
extern TIM_HandleTypeDef htim3;   // 1 Hz pulse generator
extern TIM_HandleTypeDef htim11;  // HAL time base
extern I2S_HandleTypeDef hi2s1;   // 16-bit DAC
extern I2S_HandleTypeDef hi2s2;   // 24-bit DAC
extern UART_HandleTypeDef huart2;  // GNSS receiver
extern UART_HandleTypeDef huart6;  // console
extern IWDG_HandleTypeDef hiwdg;
extern DMA_HandleTypeDef hdma_tim2_ch1;
extern DMA_HandleTypeDef hdma_tim2_ch2_ch4;
extern DMA_HandleTypeDef hdma_spi1_tx;
extern DMA_HandleTypeDef hdma_spi2_tx;
extern DMA_HandleTypeDef hdma_usart2_rx;
extern DMA_HandleTypeDef hdma_usart6_rx;
extern DMA_HandleTypeDef hdma_usart6_tx;

// Task handles; empty until the thread is created.
extern osThreadId defaultTaskHandle;
extern osThreadId uartTaskHandle;
extern osThreadId clockTaskHandle;
extern osThreadId sc1602TaskHandle;
extern osThreadId pllTaskHandle;
extern osThreadId bme280TaskHandle;

// Called by the board hooks when a DMA stream cannot be initialised;
// returns at once, start-up goes on.
void Error_Handler(void);

void SystemClock_Config(void);

// The heartbeat task: watchdog refresh, PPS presence flag, status LED.
void StartDefaultTask(void const* argument);
