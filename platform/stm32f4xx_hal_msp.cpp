// Board hooks called by the HAL's init functions: clocks, pins and DMA
// streams of each peripheral.  Each hook acts only on the instances it
// names.
#include "platform/main.h"

void HAL_MspInit(void) {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
    HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);
}

// One DMA stream: peripheral address fixed, memory incrementing, single
// transfers.
static void initStream(DMA_HandleTypeDef* hdma, DMA_Stream_TypeDef* stream, uint32_t channel,
                       uint32_t direction, uint32_t periphAlign, uint32_t memAlign, uint32_t mode,
                       uint32_t priority, uint32_t fifo, uint32_t threshold) {
    hdma->Instance = stream;
    hdma->Init.Channel = channel;
    hdma->Init.Direction = direction;
    hdma->Init.PeriphInc = DMA_PINC_DISABLE;
    hdma->Init.MemInc = DMA_MINC_ENABLE;
    hdma->Init.PeriphDataAlignment = periphAlign;
    hdma->Init.MemDataAlignment = memAlign;
    hdma->Init.Mode = mode;
    hdma->Init.Priority = priority;
    hdma->Init.FIFOMode = fifo;
    hdma->Init.FIFOThreshold = threshold;
    hdma->Init.MemBurst = DMA_MBURST_SINGLE;
    hdma->Init.PeriphBurst = DMA_PBURST_SINGLE;
    if (HAL_DMA_Init(hdma) != HAL_OK) {
        Error_Handler();
    }
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM2) {
        GPIO_InitTypeDef pin = {};
        __HAL_RCC_TIM2_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA0: the local pulse (wired from PB5), PA1: the PPS.
        pin.Pin = GPIO_PIN_0 | GPIO_PIN_1;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_NOPULL;
        pin.Speed = GPIO_SPEED_FREQ_LOW;
        pin.Alternate = GPIO_AF1_TIM2;
        HAL_GPIO_Init(GPIOA, &pin);

        initStream(&hdma_tim2_ch1, DMA1_Stream5, DMA_CHANNEL_3, DMA_PERIPH_TO_MEMORY, DMA_PDATAALIGN_WORD,
                   DMA_MDATAALIGN_WORD, DMA_NORMAL, DMA_PRIORITY_HIGH, DMA_FIFOMODE_DISABLE, 0);
        __HAL_LINKDMA(htim, hdma[TIM_DMA_ID_CC1], hdma_tim2_ch1);

        // One stream serves the requests of channels 2 and 4.
        initStream(&hdma_tim2_ch2_ch4, DMA1_Stream6, DMA_CHANNEL_3, DMA_PERIPH_TO_MEMORY, DMA_PDATAALIGN_WORD,
                   DMA_MDATAALIGN_WORD, DMA_NORMAL, DMA_PRIORITY_VERY_HIGH, DMA_FIFOMODE_DISABLE, 0);
        __HAL_LINKDMA(htim, hdma[TIM_DMA_ID_CC2], hdma_tim2_ch2_ch4);
        __HAL_LINKDMA(htim, hdma[TIM_DMA_ID_CC4], hdma_tim2_ch2_ch4);
    } else if (htim->Instance == TIM3) {
        __HAL_RCC_TIM3_CLK_ENABLE();
    }
}

void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM3) {
        GPIO_InitTypeDef pin = {};
        __HAL_RCC_GPIOB_CLK_ENABLE();
        // PB5: the 1 Hz pulse, wired on the board to PA0.
        pin.Pin = GPIO_PIN_5;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_PULLUP;
        pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
        pin.Alternate = GPIO_AF2_TIM3;
        HAL_GPIO_Init(GPIOB, &pin);
    }
}

void HAL_I2S_MspInit(I2S_HandleTypeDef* hi2s) {
    GPIO_InitTypeDef pin = {};
    if (hi2s->Instance == SPI1) {
        __HAL_RCC_SPI1_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA4 WS, PA5 CK, PA7 SD.
        pin.Pin = GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_7;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_NOPULL;
        pin.Speed = GPIO_SPEED_FREQ_LOW;
        pin.Alternate = GPIO_AF5_SPI1;
        HAL_GPIO_Init(GPIOA, &pin);

        initStream(&hdma_spi1_tx, DMA2_Stream2, DMA_CHANNEL_2, DMA_MEMORY_TO_PERIPH, DMA_PDATAALIGN_HALFWORD,
                   DMA_MDATAALIGN_HALFWORD, DMA_CIRCULAR, DMA_PRIORITY_HIGH, DMA_FIFOMODE_ENABLE,
                   DMA_FIFO_THRESHOLD_FULL);
        __HAL_LINKDMA(hi2s, hdmatx, hdma_spi1_tx);
    } else if (hi2s->Instance == SPI2) {
        __HAL_RCC_SPI2_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        __HAL_RCC_GPIOB_CLK_ENABLE();
        // PA6 master clock.
        pin.Pin = GPIO_PIN_6;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_NOPULL;
        pin.Speed = GPIO_SPEED_FREQ_LOW;
        pin.Alternate = GPIO_AF6_SPI2;
        HAL_GPIO_Init(GPIOA, &pin);
        // PB10 CK, PB12 WS, PB15 SD.
        pin.Pin = GPIO_PIN_10 | GPIO_PIN_12 | GPIO_PIN_15;
        pin.Alternate = GPIO_AF5_SPI2;
        HAL_GPIO_Init(GPIOB, &pin);
        // PB14: receive side of the full-duplex extension, never enabled.
        pin.Pin = GPIO_PIN_14;
        pin.Alternate = GPIO_AF6_I2S2ext;
        HAL_GPIO_Init(GPIOB, &pin);

        initStream(&hdma_spi2_tx, DMA1_Stream4, DMA_CHANNEL_0, DMA_MEMORY_TO_PERIPH, DMA_PDATAALIGN_HALFWORD,
                   DMA_MDATAALIGN_HALFWORD, DMA_CIRCULAR, DMA_PRIORITY_HIGH, DMA_FIFOMODE_ENABLE,
                   DMA_FIFO_THRESHOLD_HALFFULL);
        __HAL_LINKDMA(hi2s, hdmatx, hdma_spi2_tx);
    }
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    GPIO_InitTypeDef pin = {};
    if (huart->Instance == USART2) {
        __HAL_RCC_USART2_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA2 TX to the receiver, PA3 RX from it.
        pin.Pin = GPIO_PIN_2 | GPIO_PIN_3;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_NOPULL;
        pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
        pin.Alternate = GPIO_AF7_USART2;
        HAL_GPIO_Init(GPIOA, &pin);

        initStream(&hdma_usart2_rx, DMA1_Stream7, DMA_CHANNEL_6, DMA_PERIPH_TO_MEMORY, DMA_PDATAALIGN_BYTE,
                   DMA_MDATAALIGN_BYTE, DMA_CIRCULAR, DMA_PRIORITY_LOW, DMA_FIFOMODE_DISABLE, 0);
        __HAL_LINKDMA(huart, hdmarx, hdma_usart2_rx);
    } else if (huart->Instance == USART6) {
        __HAL_RCC_USART6_CLK_ENABLE();
        __HAL_RCC_GPIOA_CLK_ENABLE();
        // PA11 TX console out, PA12 RX (not used).
        pin.Pin = GPIO_PIN_11 | GPIO_PIN_12;
        pin.Mode = GPIO_MODE_AF_PP;
        pin.Pull = GPIO_NOPULL;
        pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
        pin.Alternate = GPIO_AF8_USART6;
        HAL_GPIO_Init(GPIOA, &pin);

        // Both console streams are set up as on the board and never started.
        initStream(&hdma_usart6_rx, DMA2_Stream1, DMA_CHANNEL_5, DMA_PERIPH_TO_MEMORY, DMA_PDATAALIGN_BYTE,
                   DMA_MDATAALIGN_BYTE, DMA_CIRCULAR, DMA_PRIORITY_LOW, DMA_FIFOMODE_DISABLE, 0);
        __HAL_LINKDMA(huart, hdmarx, hdma_usart6_rx);
        initStream(&hdma_usart6_tx, DMA2_Stream6, DMA_CHANNEL_5, DMA_MEMORY_TO_PERIPH, DMA_PDATAALIGN_BYTE,
                   DMA_MDATAALIGN_BYTE, DMA_NORMAL, DMA_PRIORITY_LOW, DMA_FIFOMODE_DISABLE, 0);
        __HAL_LINKDMA(huart, hdmatx, hdma_usart6_tx);
    }
}
