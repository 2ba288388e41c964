// The parts of the board set-up the receiver link needs, for tests that run
// it on the simulated chip before the platform code exists: the clock tree
// at 100 MHz from the 10 MHz reference, the two UART handles with the
// USART2 receive DMA linked, and a vector table with the kernel tick and
// the receive stream's interrupt.
#pragma once

#include "stm32f4xx_hal.h"

extern UART_HandleTypeDef huart2;
extern UART_HandleTypeDef huart6;
extern DMA_HandleTypeDef hdma_usart2_rx;

namespace linkboard {

void installVectors();
// USART2 9600 and USART6 115200, 8N1, transmitter and receiver on.
void uartConfig();

// Core cycles of one 10-bit frame on each port at 100 MHz.
constexpr uint64_t kUsart2FrameCycles = 10ull * 5208 * 2;  // BRR 325 + 8/16, APB1 at half the core clock
constexpr uint64_t kUsart6FrameCycles = 10ull * 868;       // BRR 54 + 4/16

}  // namespace linkboard
