/*
 * Brings up both UARTs through the HAL and routes two interrupts to their handlers. uartConfig
 * fills each handle and calls HAL_UART_Init, which calls back into HAL_UART_MspInit, where USART2
 * alone gets a DMA stream. The clocks must be configured before uartConfig, since the HAL derives
 * the baud rate divider from the peripheral clock.
 */
#include "link_board.h"

#include <initializer_list>

#include "cmsis_os.h"

UART_HandleTypeDef huart2;
UART_HandleTypeDef huart6;
DMA_HandleTypeDef hdma_usart2_rx;

// The board hook the UART driver calls: the receive stream of USART2,
// byte-wide and circular.
void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart->Instance == USART2) {
        hdma_usart2_rx = DMA_HandleTypeDef{};
        hdma_usart2_rx.Instance = DMA1_Stream7;
        hdma_usart2_rx.Init.Channel = DMA_CHANNEL_6;
        hdma_usart2_rx.Init.Direction = DMA_PERIPH_TO_MEMORY;
        hdma_usart2_rx.Init.PeriphInc = DMA_PINC_DISABLE;
        hdma_usart2_rx.Init.MemInc = DMA_MINC_ENABLE;
        hdma_usart2_rx.Init.PeriphDataAlignment = DMA_PDATAALIGN_BYTE;
        hdma_usart2_rx.Init.MemDataAlignment = DMA_MDATAALIGN_BYTE;
        hdma_usart2_rx.Init.Mode = DMA_CIRCULAR;
        hdma_usart2_rx.Init.Priority = DMA_PRIORITY_LOW;
        HAL_DMA_Init(&hdma_usart2_rx);
        // Links both ways: huart->hdmarx points to the stream handle, and its Parent points back
        // to the UART.
        __HAL_LINKDMA(huart, hdmarx, hdma_usart2_rx);
    }
}

namespace linkboard {


namespace {
void dma1Stream7Handler() { HAL_DMA_IRQHandler(&hdma_usart2_rx); }
}  // namespace

void installVectors() {
    static VectorHandler table[kVectorCount] = {};
    // Exception numbers start 16 below the interrupt numbers, so SysTick_IRQn, which is -1, lands
    // in entry 15.
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + DMA1_Stream7_IRQn] = &dma1Stream7Handler;
    hostInstallVectorTable(table, kVectorCount);
    HAL_NVIC_SetPriority(DMA1_Stream7_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(DMA1_Stream7_IRQn);
}

void uartConfig() {
    for (UART_HandleTypeDef* h : {&huart2, &huart6}) {
        *h = UART_HandleTypeDef{};
        h->Instance = h == &huart2 ? USART2 : USART6;
        h->Init.BaudRate = h == &huart2 ? 9600 : 115200;
        h->Init.WordLength = UART_WORDLENGTH_8B;
        h->Init.StopBits = UART_STOPBITS_1;
        h->Init.Parity = UART_PARITY_NONE;
        h->Init.Mode = UART_MODE_TX_RX;
        h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
        h->Init.OverSampling = UART_OVERSAMPLING_16;
        // The zeroed handle reads as the HAL's reset state, which makes this call run
        // HAL_UART_MspInit; Instance must already be set, as the hook tests it.
        HAL_UART_Init(h);
    }
}

}  // namespace linkboard
