// USART2 and USART6 as UARTs: set-up (frame format, baud divider from the
// bus clock), blocking transmission, circular reception by DMA and the
// interrupt handler.
//
// The baud divider: with 16-fold oversampling BRR holds the bus clock over
// the baud rate in sixteenths (mantissa in 15:4, fraction in 3:0), rounded
// to nearest; with 8-fold oversampling the fraction has three bits.

#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t kErrorParity = 0x01u;
constexpr uint32_t kErrorNoise = 0x02u;
constexpr uint32_t kErrorFrame = 0x04u;
constexpr uint32_t kErrorOverrun = 0x08u;
constexpr uint32_t kErrorDma = 0x10u;
constexpr uint32_t kLineErrors = USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE;

bool validInstance(const USART_TypeDef* usart) { return usart == USART2 || usart == USART6; }

// USART6 sits on APB2, USART2 on APB1.
uint32_t busClockHz(const USART_TypeDef* usart) {
    return usart == USART6 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
}

uint32_t baudDivider(uint32_t busClock, uint32_t baud, bool over8) {
    if (baud == 0u) baud = 1u;
    if (!over8) return static_cast<uint32_t>((static_cast<uint64_t>(busClock) + baud / 2u) / baud) & 0xFFFFu;
    const uint32_t eighths = static_cast<uint32_t>((2u * static_cast<uint64_t>(busClock) + baud / 2u) / baud);
    return ((eighths >> 3) << 4 | (eighths & 7u)) & 0xFFFFu;
}

// Waits until `flag` is set in SR, or until the HAL tick says the timeout
// has passed.
bool waitFlag(USART_TypeDef* usart, uint32_t flag, uint32_t startTick, uint32_t timeout) {
    while ((usart->SR & flag) == 0u) {
        if (timeout != HAL_MAX_DELAY && (timeout == 0u || HAL_GetTick() - startTick > timeout)) return false;
        if (!HW_POLL_WAIT(usart->SR)) return false;
    }
    return true;
}

// A read of SR and then of DR: clears PE, FE, NE, ORE and IDLE.
void clearReadFlags(USART_TypeDef* usart) {
    (void)static_cast<uint32_t>(usart->SR);
    (void)static_cast<uint32_t>(usart->DR);
}

UART_HandleTypeDef* parentOf(DMA_HandleTypeDef* hdma) { return static_cast<UART_HandleTypeDef*>(hdma->Parent); }

// The DMA events of a reception reach only the HAL's empty receive
// callbacks; a normal-mode transfer ends the reception.
void rxHalfDone(DMA_HandleTypeDef*) {}
void rxDone(DMA_HandleTypeDef* hdma) {
    UART_HandleTypeDef* huart = parentOf(hdma);
    if (huart == nullptr || (hdma->Instance->CR & DMA_SxCR_CIRC) != 0u) return;
    USART_TypeDef* usart = huart->Instance;
    usart->CR1 = usart->CR1 & ~USART_CR1_PEIE;
    usart->CR3 = usart->CR3 & ~(USART_CR3_EIE | USART_CR3_DMAR);
    huart->RxXferCount = 0;
    huart->RxState = HAL_UART_STATE_READY;
}
void rxError(DMA_HandleTypeDef* hdma) {
    UART_HandleTypeDef* huart = parentOf(hdma);
    if (huart != nullptr) huart->ErrorCode |= kErrorDma;
}

}  // namespace

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr || !validInstance(huart->Instance)) return HAL_ERROR;
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);  // pins, DMA links
    }
    huart->gState = HAL_UART_STATE_BUSY;
    USART_TypeDef* usart = huart->Instance;
    const UART_InitTypeDef& init = huart->Init;
    // The frame format and the divider are set while the USART is off.
    usart->CR1 = usart->CR1 & ~USART_CR1_UE;
    usart->CR2 = (usart->CR2 & ~USART_CR2_STOP) | init.StopBits;
    usart->CR1 = (usart->CR1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE |
                                 USART_CR1_OVER8)) |
                 init.WordLength | init.Parity | init.Mode | init.OverSampling;
    usart->CR3 = (usart->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | init.HwFlowCtl;
    usart->BRR = baudDivider(busClockHz(usart), init.BaudRate, init.OverSampling != UART_OVERSAMPLING_16);
    // Asynchronous mode: no LIN, no synchronous clock, no smartcard,
    // half-duplex or IrDA.
    usart->CR2 = usart->CR2 & ~(USART_CR2_LINEN | USART_CR2_CLKEN);
    usart->CR3 = usart->CR3 & ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
    usart->CR1 = usart->CR1 | USART_CR1_UE;
    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout) {
    if (huart == nullptr || !validInstance(huart->Instance)) return HAL_ERROR;
    if (huart->gState != HAL_UART_STATE_READY) return HAL_BUSY;  // another transmission is in progress
    if (data == nullptr || size == 0u) return HAL_ERROR;
    USART_TypeDef* usart = huart->Instance;
    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const uint32_t startTick = HAL_GetTick();
    huart->pTxBuffPtr = data;
    huart->TxXferSize = size;
    huart->TxXferCount = size;
    while (huart->TxXferCount > 0u) {
        if (!waitFlag(usart, USART_SR_TXE, startTick, timeout)) {
            huart->gState = HAL_UART_STATE_READY;
            return HAL_TIMEOUT;
        }
        usart->DR = *huart->pTxBuffPtr;
        huart->pTxBuffPtr++;
        huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1u);
    }
    // Done when the last frame has left the shift register.
    if (!waitFlag(usart, USART_SR_TC, startTick, timeout)) {
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size) {
    if (huart == nullptr || !validInstance(huart->Instance)) return HAL_ERROR;
    if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
    if (data == nullptr || size == 0u || huart->hdmarx == nullptr) return HAL_ERROR;
    USART_TypeDef* usart = huart->Instance;
    huart->pRxBuffPtr = data;
    huart->RxXferSize = size;
    huart->ErrorCode = 0;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    DMA_HandleTypeDef* hdma = huart->hdmarx;
    hdma->XferCpltCallback = &rxDone;
    hdma->XferHalfCpltCallback = &rxHalfDone;
    hdma->XferErrorCallback = &rxError;
    hdma->XferAbortCallback = nullptr;
    const HAL_StatusTypeDef started = HAL_DMA_Start_IT(hdma, reinterpret_cast<HAL_Address>(&usart->DR),
                                                       reinterpret_cast<HAL_Address>(data), size);
    if (started != HAL_OK) {
        huart->RxState = HAL_UART_STATE_READY;
        return started;
    }
    // A stale overrun (and the byte behind it) goes; then the parity and
    // the framing, noise and overrun error interrupts, and last the
    // receive DMA request.
    clearReadFlags(usart);
    usart->CR1 = usart->CR1 | USART_CR1_PEIE;
    usart->CR3 = usart->CR3 | USART_CR3_EIE;
    usart->CR3 = usart->CR3 | USART_CR3_DMAR;
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    if (huart == nullptr || !validInstance(huart->Instance)) return;
    USART_TypeDef* usart = huart->Instance;
    const uint32_t sr = usart->SR;
    const uint32_t errors = sr & kLineErrors;
    if (errors != 0u) {
        // SR has been read; reading DR clears the error flags.  A DMA
        // reception hit by an error is ended (this is why the link task
        // switches the error interrupts off).
        (void)static_cast<uint32_t>(usart->DR);
        if ((errors & USART_SR_PE) != 0u) huart->ErrorCode |= kErrorParity;
        if ((errors & USART_SR_NE) != 0u) huart->ErrorCode |= kErrorNoise;
        if ((errors & USART_SR_FE) != 0u) huart->ErrorCode |= kErrorFrame;
        if ((errors & USART_SR_ORE) != 0u) huart->ErrorCode |= kErrorOverrun;
        if ((usart->CR3 & USART_CR3_DMAR) != 0u) {
            usart->CR3 = usart->CR3 & ~(USART_CR3_DMAR | USART_CR3_EIE);
            usart->CR1 = usart->CR1 & ~USART_CR1_PEIE;
            if (huart->hdmarx != nullptr) HAL_DMA_Abort(huart->hdmarx);
            huart->RxState = HAL_UART_STATE_READY;
        }
        return;
    }
    if ((sr & USART_SR_RXNE) != 0u && (usart->CR1 & USART_CR1_RXNEIE) != 0u) {
        // No interrupt-driven reception here: the byte is read and dropped.
        (void)static_cast<uint32_t>(usart->DR);
    }
}
