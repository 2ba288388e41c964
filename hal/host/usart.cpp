// USART2 and USART6: baud rate generator, the transmitter with its data
// register and shift register, the receiver with its DMA request, and the
// HAL's blocking transmit and circular DMA receive on top.
//
// Time on the line is chip time: a bit lasts BRR cycles of the USART's bus
// clock (16-fold oversampling), so the byte time follows the core clock and
// with it the disciplined oscillator.  A frame is 10 bits (start, 8 data,
// stop).  The transmitter runs on its own once a byte is in the shift
// register: each byte reaches the board (HostPort::uartTx) at the end of
// its stop bit, whatever the sending task does meanwhile.  Its flags (TXE,
// TC) are brought up to date from the cycle count whenever they are looked
// at, so a busy-waiting sender that resumes at the very cycle a frame ends
// sees it ended, whichever of the two events the engine fires first.
//
// A received byte (ChipPort::uartRx, at its stop bit) goes to the receive
// DMA stream when reception by DMA is on (CR3 DMAR), else into DR with
// RXNE, or sets ORE when DR is still full.  Line errors are not modelled:
// the board hands over bytes only.

#include <cstring>

#include "core.h"
#include "dma_model.h"
#include "hal_host.h"
#include "kernel.h"
#include "runtime.h"

USART_TypeDef hostUSART2, hostUSART6;

namespace halhost {

namespace {

constexpr uint32_t kFrameBits = 10;  // 8N1

struct UsartModel {
    USART_TypeDef* regs = nullptr;
    uint8_t number = 0;  // 2 or 6: the board's name of the line
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    UART_HandleTypeDef* handle = nullptr;  // last handle initialised on it
    // Transmitter: the frame in the shift register ends at shiftEnd; the
    // data register may hold the next byte.
    bool shifting = false;
    uint8_t shiftByte = 0;
    Cycles shiftEnd = 0;
    bool tdrFull = false;
    uint8_t tdr = 0;
    simport::EventId frameEvent = 0;
};

UsartModel usarts[2];

void reset() {
    std::memset(&hostUSART2, 0, sizeof hostUSART2);
    std::memset(&hostUSART6, 0, sizeof hostUSART6);
    // Reset value of SR: transmitter empty and complete.
    hostUSART2.SR = USART_SR_TXE | USART_SR_TC;
    hostUSART6.SR = USART_SR_TXE | USART_SR_TC;
    usarts[0] = UsartModel{};
    usarts[0].regs = &hostUSART2;
    usarts[0].number = 2;
    usarts[0].irq = USART2_IRQn;
    usarts[1] = UsartModel{};
    usarts[1].regs = &hostUSART6;
    usarts[1].number = 6;
    usarts[1].irq = USART6_IRQn;
}
ModelReset usartReset{&reset};

UsartModel* modelOf(const USART_TypeDef* regs) {
    for (UsartModel& u : usarts) {
        if (u.regs == regs) return &u;
    }
    return nullptr;
}

UsartModel* modelOf(uint8_t number) {
    for (UsartModel& u : usarts) {
        if (u.number == number) return &u;
    }
    return nullptr;
}

// USART2 sits on APB1, USART6 on APB2.
uint32_t busClockHz(const UsartModel& u) { return u.number == 2 ? pclk1Hz() : pclk2Hz(); }

// Core cycles of one frame at the present clock settings.
Cycles frameCycles(const UsartModel& u) {
    const uint32_t pclk = busClockHz(u);
    const Cycles corePerBus = pclk == 0 ? 1 : hclkHz() / pclk;
    const Cycles brr = u.regs->BRR == 0 ? 1 : u.regs->BRR;
    return kFrameBits * brr * (corePerBus == 0 ? 1 : corePerBus);
}

void updateInterrupt(UsartModel& u) {
    const uint32_t sr = u.regs->SR;
    const uint32_t cr1 = u.regs->CR1;
    const bool rx = (sr & USART_SR_RXNE) != 0u && (cr1 & USART_CR1_RXNEIE) != 0u;
    const bool ore = (sr & USART_SR_ORE) != 0u &&
                     ((cr1 & USART_CR1_RXNEIE) != 0u || (u.regs->CR3 & USART_CR3_EIE) != 0u);
    const bool pe = (sr & USART_SR_PE) != 0u && (cr1 & USART_CR1_PEIE) != 0u;
    if (rx || ore || pe) {
        host::core().setPending(u.irq);
    }
}

void startFrame(UsartModel& u, uint8_t byte, Cycles start);
void frameEnded(void* ctx);

// Brings the transmitter up to the present cycle: every frame that has
// ended is handed to the board, the data register moves on into the shift
// register, and TXE/TC follow.
void catchUp(UsartModel& u) {
    const Cycles now = cycles();
    while (u.shifting && u.shiftEnd <= now) {
        const Cycles end = u.shiftEnd;
        u.shifting = false;
        port().uartTx(u.number, u.shiftByte);
        if (u.tdrFull) {
            u.tdrFull = false;
            startFrame(u, u.tdr, end);
        }
    }
    uint32_t sr = u.regs->SR & ~(USART_SR_TXE | USART_SR_TC);
    if (!u.tdrFull) sr |= USART_SR_TXE;
    if (!u.shifting && !u.tdrFull) sr |= USART_SR_TC;
    u.regs->SR = sr;
}

void startFrame(UsartModel& u, uint8_t byte, Cycles start) {
    u.shifting = true;
    u.shiftByte = byte;
    u.shiftEnd = start + frameCycles(u);
    if (u.frameEvent != 0) {
        port().cancel(u.frameEvent);
    }
    u.frameEvent = port().atCycle(u.shiftEnd, &frameEnded, &u);
}

void frameEnded(void* ctx) {
    UsartModel& u = *static_cast<UsartModel*>(ctx);
    u.frameEvent = 0;
    catchUp(u);
}

// A write to DR: the transmitter takes the byte when it is enabled.
void writeData(UsartModel& u, uint8_t byte) {
    catchUp(u);
    if ((u.regs->CR1 & (USART_CR1_UE | USART_CR1_TE)) != (USART_CR1_UE | USART_CR1_TE)) {
        return;
    }
    if (!u.shifting) {
        startFrame(u, byte, cycles());
    } else if (!u.tdrFull) {
        u.tdrFull = true;
        u.tdr = byte;
    }  // else: written while TXE was clear, the byte is lost as on the chip
    catchUp(u);
}

// Busy-waits until `flag` is set in SR or the HAL tick says the timeout has
// passed.  A task pre-empted inside the wait serves the rest of its busy
// time afterwards, so it may come back up to one frame late; the bytes
// themselves still leave at the transmitter's times.
bool waitFlag(UsartModel& u, uint32_t flag, uint32_t startTick, uint32_t timeout) {
    for (;;) {
        catchUp(u);
        if ((u.regs->SR & flag) != 0u) {
            return true;
        }
        if (timeout != HAL_MAX_DELAY && (timeout == 0 || HAL_GetTick() - startTick > timeout)) {
            return false;
        }
        const Cycles before = cycles();
        // Until the frame in progress ends; with no frame in progress the
        // flag can only come from a timeout, checked every millisecond.
        const Cycles wait = u.shifting ? u.shiftEnd - before : hclkHz() / 1000u;
        coreSpinCycles(static_cast<uint32_t>(wait == 0 ? 1 : wait));
        if (cycles() == before) {
            // No time passes here (a busy wait inside an interrupt handler
            // is skipped by the kernel model): give up rather than hang.
            return false;
        }
    }
}

// The DMA events of a UART reception reach only the HAL's empty receive
// callbacks; a normal-mode transfer ends the reception.
void rxHalfDone(DMA_HandleTypeDef*) {}
void rxDone(DMA_HandleTypeDef* hdma) {
    auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
    if (huart == nullptr || hdma->Init.Mode == DMA_CIRCULAR) return;
    huart->Instance->CR3 = huart->Instance->CR3 & ~USART_CR3_DMAR;
    huart->RxState = HAL_UART_STATE_READY;
}
void rxError(DMA_HandleTypeDef* hdma) {
    auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
    if (huart != nullptr) huart->ErrorCode |= 0x10u;  // DMA transfer error
}

}  // namespace

void usartReceive(uint8_t uart, uint8_t byte) {
    UsartModel* u = modelOf(uart);
    if (u == nullptr) return;
    USART_TypeDef& r = *u->regs;
    if ((r.CR1 & (USART_CR1_UE | USART_CR1_RE)) != (USART_CR1_UE | USART_CR1_RE)) {
        return;  // receiver off: the frame is not seen
    }
    if ((r.CR3 & USART_CR3_DMAR) != 0u && u->handle != nullptr && u->handle->hdmarx != nullptr) {
        DmaStreamModel* s = dmaStream(u->handle->hdmarx->Instance);
        if (s != nullptr && dmaToMemory(s, byte)) {
            return;
        }
    }
    if ((r.SR & USART_SR_RXNE) != 0u) {
        r.SR = r.SR | USART_SR_ORE;  // DR still unread: this byte is lost
    } else {
        r.DR = byte;
        r.SR = r.SR | USART_SR_RXNE;
    }
    updateInterrupt(*u);
}

}  // namespace halhost

using namespace halhost;

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    if (huart == nullptr) return HAL_ERROR;
    UsartModel* u = modelOf(huart->Instance);
    if (u == nullptr) return HAL_ERROR;
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);  // pins, DMA links
    }
    huart->gState = HAL_UART_STATE_BUSY;
    USART_TypeDef& r = *huart->Instance;
    r.CR1 = r.CR1 & ~USART_CR1_UE;
    r.CR2 = huart->Init.StopBits;
    r.CR3 = huart->Init.HwFlowCtl;
    // 16-fold oversampling: BRR holds bus clock / baud, that is the divider
    // in sixteenths, rounded to nearest (325 + 8/16 for 50 MHz and 9600).
    const uint32_t baud = huart->Init.BaudRate == 0 ? 1 : huart->Init.BaudRate;
    r.BRR = (busClockHz(*u) + baud / 2) / baud;
    r.CR1 = huart->Init.WordLength | huart->Init.Parity | huart->Init.Mode | huart->Init.OverSampling;
    r.CR1 = r.CR1 | USART_CR1_UE;
    u->handle = huart;
    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout) {
    if (huart == nullptr) return HAL_ERROR;
    UsartModel* u = modelOf(huart->Instance);
    if (u == nullptr) return HAL_ERROR;
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;  // another transmission on this port is in progress
    }
    if (data == nullptr || size == 0) {
        return HAL_ERROR;
    }
    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const uint32_t startTick = HAL_GetTick();
    huart->pTxBuffPtr = data;
    huart->TxXferSize = size;
    huart->TxXferCount = size;
    while (huart->TxXferCount > 0) {
        if (!waitFlag(*u, USART_SR_TXE, startTick, timeout)) {
            huart->gState = HAL_UART_STATE_READY;
            return HAL_TIMEOUT;
        }
        writeData(*u, *huart->pTxBuffPtr);
        huart->pTxBuffPtr++;
        huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1);
    }
    if (!waitFlag(*u, USART_SR_TC, startTick, timeout)) {
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
    }
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size) {
    if (huart == nullptr) return HAL_ERROR;
    if (huart->RxState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (data == nullptr || size == 0 || huart->hdmarx == nullptr) {
        return HAL_ERROR;
    }
    if (UsartModel* u = modelOf(huart->Instance)) {
        u->handle = huart;
    }
    huart->pRxBuffPtr = data;
    huart->RxXferSize = size;
    huart->ErrorCode = 0;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    DMA_HandleTypeDef* hdma = huart->hdmarx;
    hdma->XferCpltCallback = &rxDone;
    hdma->XferHalfCpltCallback = &rxHalfDone;
    hdma->XferErrorCallback = &rxError;
    const HAL_StatusTypeDef started =
        HAL_DMA_Start_IT(hdma, reinterpret_cast<HAL_Address>(&huart->Instance->DR),
                         reinterpret_cast<HAL_Address>(data), size);
    if (started != HAL_OK) {
        huart->RxState = HAL_UART_STATE_READY;
        return started;
    }
    USART_TypeDef& r = *huart->Instance;
    // As the vendor driver does: clear a pending overrun, then enable the
    // parity and the framing/noise/overrun error interrupts, then the
    // receive DMA request.
    r.SR = r.SR & ~USART_SR_ORE;
    r.CR1 = r.CR1 | USART_CR1_PEIE;
    r.CR3 = r.CR3 | USART_CR3_EIE;
    r.CR3 = r.CR3 | USART_CR3_DMAR;
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
    if (huart == nullptr) return;
    UsartModel* u = modelOf(huart->Instance);
    if (u == nullptr) return;
    USART_TypeDef& r = *huart->Instance;
    const uint32_t sr = r.SR;
    const uint32_t errors = sr & (USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE);
    if (errors != 0u) {
        // Reading SR then DR clears the error flags.  A DMA reception hit by
        // an error is ended, as the vendor driver ends it; this is why the
        // link task switches the error interrupts off.
        r.SR = r.SR & ~(errors | USART_SR_RXNE);
        huart->ErrorCode |= errors;
        if ((r.CR3 & USART_CR3_DMAR) != 0u) {
            r.CR3 = r.CR3 & ~(USART_CR3_DMAR | USART_CR3_EIE);
            r.CR1 = r.CR1 & ~USART_CR1_PEIE;
            if (huart->hdmarx != nullptr) {
                HAL_DMA_Abort(huart->hdmarx);
            }
            huart->RxState = HAL_UART_STATE_READY;
        }
        return;
    }
    if ((sr & USART_SR_RXNE) != 0u && (r.CR1 & USART_CR1_RXNEIE) != 0u) {
        // No interrupt-driven reception here: the byte is read and dropped.
        r.SR = r.SR & ~USART_SR_RXNE;
    }
}
