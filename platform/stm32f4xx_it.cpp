// Exception and interrupt handlers: each peripheral interrupt goes to the
// HAL's handler with the handle that owns it; the HAL calls back into the
// firmware.  The fault handlers stop the core; the watchdog then restarts
// the chip, since the heartbeat task can no longer run.
#include "platform/stm32f4xx_it.h"

#include "cmsis_os.h"
#include "platform/main.h"

void NMI_Handler(void) {}

void HardFault_Handler(void) { coreStop(); }

void MemManage_Handler(void) { coreStop(); }

void BusFault_Handler(void) { coreStop(); }

void UsageFault_Handler(void) { coreStop(); }

void DebugMon_Handler(void) {}

// SVC_Handler and PendSV_Handler belong to the kernel.

void SysTick_Handler(void) { osSystickHandler(); }

// The PPS edge on PB4.
void EXTI4_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4); }

// I2S2 (24-bit DAC) transmit.
void DMA1_Stream4_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_spi2_tx); }

// TIM2 channel 1 capture: the local pulse.
void DMA1_Stream5_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_tim2_ch1); }

// TIM2 channel 2 capture: the PPS (the stream also serves channel 4).
void DMA1_Stream6_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_tim2_ch2_ch4); }

// The HAL's millisecond tick.
void TIM1_TRG_COM_TIM11_IRQHandler(void) { HAL_TIM_IRQHandler(&htim11); }

// USART2 receive ring; the ring is polled, the callbacks stay empty.
void DMA1_Stream7_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart2_rx); }

// Console receive and transmit streams, never started.
void DMA2_Stream1_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart6_rx); }

// I2S1 (16-bit DAC) transmit.
void DMA2_Stream2_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_spi1_tx); }

void DMA2_Stream6_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart6_tx); }
